#pragma once
// The pair_scores table as the regroup pass reads it: p by ordered key pair.
// The core keeps one in memory, in step with the table, so a pass never
// reads the rows back.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace vantry_core {

// Keys are held in byte order, and the pairs of each key with the keys after
// it as one row of floats, so a fully scored library costs 4 bytes a pair
// and its pairs are walked in key order without a sort.
class KeyPairScores {
 public:
  // Adds a row as stored (asset_a, asset_b, p). Not visible to lookups until
  // finish().
  void add(std::string_view a, std::string_view b, float p);
  // Applies the added rows in the order they were added: a later row of a
  // pair replaces the earlier, as INSERT OR REPLACE does. A row whose first
  // key is not the smaller can never be looked up and is dropped. A
  // non-number p counts as 0.
  void finish();

  // p of exactly this stored pair, 0 when there is none.
  float stored(std::string_view a, std::string_view b) const;

  // Key ids follow the keys' byte order; adding a key renumbers the ones
  // after it.
  std::optional<uint32_t> id_of(std::string_view key) const;
  const std::string& key_of(uint32_t id) const { return keys_[id]; }
  size_t key_count() const { return keys_.size(); }
  // p of key id a with each key id a + 1 + i at index i; NaN where no pair is
  // stored (every comparison with it is false).
  std::span<const float> row(uint32_t a) const { return rows_[a]; }
  size_t pair_count() const;

  // The keys that have a stored pair with this key, in byte order.
  std::vector<std::string> partners_of(std::string_view key) const;
  // The number of stored pairs between two of these keys (each counted once).
  int64_t pairs_among(std::span<const std::string> keys) const;

  bool operator==(const KeyPairScores& o) const;

 private:
  struct Added {
    uint32_t a, b;  // ids: existing keys below keys_.size(), new ones above
    float p;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Ids = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;
  uint32_t intern(std::string_view key);

  std::vector<std::string> keys_;         // byte order
  Ids ids_;                               // key -> id
  std::vector<std::vector<float>> rows_;  // by id of the smaller key

  std::vector<std::string> new_keys_;  // added since the last finish, not in keys_
  Ids new_ids_;                        // key -> index in new_keys_
  std::vector<Added> added_;
  uint32_t recent_[2] = {0, 0};  // stored rows come in runs that share a key
  size_t recent_count_ = 0;
};

// Every pair_scores row; finished. Reads the rows off SQLite without a
// string per text. Fails, with nothing kept, once `stop` is set.
base::Result<KeyPairScores> load_pair_scores(base::sql::Connection& conn,
                                             const std::atomic<bool>* stop = nullptr);

// p of the two keys in either order; 0 when the pair was never scored.
float pair_score(const KeyPairScores& scores, std::string_view a, std::string_view b);

}  // namespace vantry_core
