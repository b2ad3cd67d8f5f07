/*
 * Keeps pair scores in a triangular matrix indexed by the keys' rank in byte order, and fills it
 * from SQLite. Rows given to add wait under provisional ids from intern; finish merges the new
 * keys into the sorted ones, moves the old scores to their new cells and then places the waiting
 * rows. Lookups turn keys into ids and read cells, so they see only what finish has placed.
 * Loading repeats this cycle in batches.
 */
#include "vantry_core/key_pair_scores.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

namespace vantry_core {
namespace {

// Marks a cell without a stored pair; finish keeps it from ever being written as a score.
constexpr float kAbsent = std::numeric_limits<float>::quiet_NaN();

}  // namespace

uint32_t KeyPairScores::intern(std::string_view key) {
  // Comparing with the last two ids looked up spares hashing a key that a nearby row has just
  // used.
  for (size_t r = 0; r < recent_count_; ++r) {
    const uint32_t id = recent_[r];
    const std::string& k = id < keys_.size() ? keys_[id] : new_keys_[id - keys_.size()];
    if (k == key) return id;
  }
  uint32_t id;
  if (auto it = ids_.find(key); it != ids_.end()) {
    id = it->second;
  } else if (auto nt = new_ids_.find(key); nt != new_ids_.end()) {
    // New keys are numbered on from the old ones: with 5 keys held, the third new key gets 5 + 2 =
    // 7. This holds only until finish, as keys_ must not grow in between.
    id = static_cast<uint32_t>(keys_.size()) + nt->second;
  } else {
    const auto index = static_cast<uint32_t>(new_keys_.size());
    new_keys_.emplace_back(key);
    new_ids_.emplace(new_keys_.back(), index);
    id = static_cast<uint32_t>(keys_.size()) + index;
  }
  recent_[1] = recent_[0];
  recent_[0] = id;
  recent_count_ = std::min<size_t>(recent_count_ + 1, 2);
  return id;
}

void KeyPairScores::add(std::string_view a, std::string_view b, float p) {
  const uint32_t ia = intern(a);
  const uint32_t ib = intern(b);
  added_.push_back({ia, ib, p});
}

void KeyPairScores::finish() {
  // The remembered ids go stale once the keys are renumbered.
  recent_count_ = 0;
  const auto old_n = static_cast<uint32_t>(keys_.size());
  // Where each interned id ends up: old ids first, then the new keys'.
  std::vector<uint32_t> to_new;
  if (!new_keys_.empty()) {
    std::vector<uint32_t> order(new_keys_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return new_keys_[x] < new_keys_[y]; });
    to_new.resize(old_n + new_keys_.size());
    std::vector<std::string> keys;
    keys.reserve(to_new.size());
    size_t i = 0, j = 0;
    while (i < old_n || j < order.size()) {
      // A merge of two sorted lists. They share no key, since intern adds only keys missing from
      // ids_, so ties need no care.
      if (j == order.size() || (i < old_n && keys_[i] < new_keys_[order[j]])) {
        to_new[i] = static_cast<uint32_t>(keys.size());
        keys.push_back(std::move(keys_[i++]));
      } else {
        to_new[old_n + order[j]] = static_cast<uint32_t>(keys.size());
        keys.push_back(std::move(new_keys_[order[j++]]));
      }
    }
    const auto n = static_cast<uint32_t>(keys.size());
    // Row by row, so the old matrix is let go while the new one grows.
    std::vector<std::vector<float>> rows(n);
    for (uint32_t a = 0; a < old_n; ++a) {
      const uint32_t r = to_new[a];
      auto& row = rows[r];
      row.assign(n - r - 1, kAbsent);
      const auto& old = rows_[a];
      // Old keys keep their relative order, so the index cannot go below 0. With b and d held and
      // c added, d moves from id 1 to 2, and the score of (b, d) from cell 0 of row b to 2 - 0 - 1
      // = 1.
      for (size_t c = 0; c < old.size(); ++c) row[to_new[a + 1 + c] - r - 1] = old[c];
      // Swapping with an empty vector frees the memory at once; clear() would keep the capacity.
      std::vector<float>().swap(rows_[a]);
    }
    for (size_t x = 0; x < new_keys_.size(); ++x) {
      const uint32_t r = to_new[old_n + x];
      rows[r].assign(n - r - 1, kAbsent);
    }
    keys_ = std::move(keys);
    rows_ = std::move(rows);
    ids_.clear();
    ids_.reserve(n);
    for (uint32_t id = 0; id < n; ++id) ids_.emplace(keys_[id], id);
    new_keys_.clear();
    new_ids_.clear();
  }
  for (const Added& e : added_) {
    const uint32_t a = to_new.empty() ? e.a : to_new[e.a];
    const uint32_t b = to_new.empty() ? e.b : to_new[e.b];
    // Final ids follow byte order, so this drops reversed pairs and a key paired with itself,
    // neither of which has a cell.
    if (a >= b) continue;
    // A NaN stored as it is would read as an absent pair.
    rows_[a][b - a - 1] = std::isnan(e.p) ? 0.0f : e.p;
  }
  added_.clear();
  added_.shrink_to_fit();
}

size_t KeyPairScores::pair_count() const {
  size_t n = 0;
  for (const auto& row : rows_)
    for (float p : row) n += !std::isnan(p);
  return n;
}

std::optional<uint32_t> KeyPairScores::id_of(std::string_view key) const {
  auto it = ids_.find(key);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

float KeyPairScores::stored(std::string_view a, std::string_view b) const {
  const auto ia = id_of(a);
  const auto ib = id_of(b);
  if (!ia || !ib || *ia >= *ib) return 0;
  const float p = rows_[*ia][*ib - *ia - 1];
  return std::isnan(p) ? 0.0f : p;
}

std::vector<std::string> KeyPairScores::partners_of(std::string_view key) const {
  std::vector<std::string> out;
  const auto k = id_of(key);
  if (!k) return out;
  // Smaller partners lie in this key's column, one cell in each earlier row; larger ones fill its
  // own row. Taken in that order, the result is sorted.
  for (uint32_t a = 0; a < *k; ++a)
    if (!std::isnan(rows_[a][*k - a - 1])) out.push_back(keys_[a]);
  const auto& row = rows_[*k];
  for (size_t c = 0; c < row.size(); ++c)
    if (!std::isnan(row[c])) out.push_back(keys_[*k + 1 + c]);
  return out;
}

int64_t KeyPairScores::pairs_among(std::span<const std::string> keys) const {
  std::vector<uint32_t> ids;
  for (const auto& k : keys)
    if (auto id = id_of(k)) ids.push_back(*id);
  std::sort(ids.begin(), ids.end());
  // A key given twice would make ids[y] - ids[x] - 1 wrap around below zero.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  int64_t count = 0;
  for (size_t x = 0; x < ids.size(); ++x) {
    const auto& row = rows_[ids[x]];
    for (size_t y = x + 1; y < ids.size(); ++y) count += !std::isnan(row[ids[y] - ids[x] - 1]);
  }
  return count;
}

// Bit for bit, so that absent pairs (NaN) compare equal.
bool KeyPairScores::operator==(const KeyPairScores& o) const {
  // Equal key lists give rows of equal length, so the sizes need no check. Rows still waiting for
  // finish are not compared.
  if (keys_ != o.keys_) return false;
  for (size_t a = 0; a < rows_.size(); ++a)
    if (!rows_[a].empty() && std::memcmp(rows_[a].data(), o.rows_[a].data(), rows_[a].size() * sizeof(float)) != 0)
      return false;
  return true;
}

// Every scored pair is one row, so this runs once per pair of the library.
base::Result<KeyPairScores> load_pair_scores(base::sql::Connection& conn, const std::atomic<bool>* stop) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), "SELECT asset_a, asset_b, p FROM pair_scores", -1, &raw, nullptr) != SQLITE_OK)
    return base::fail(conn.error());
  // Finalizes the statement on each return below. A failed prepare leaves raw null, with nothing
  // to finalize.
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  auto text = [&](int column) {
    // The text is fetched before its byte count, so the count is that of the UTF-8 form. The view
    // lasts until the next step; intern copies the keys it keeps.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(raw, column))) : std::string_view();
  };
  KeyPairScores scores;
  // Finished in batches, so the rows waiting to be placed stay few.
  constexpr size_t kBatch = size_t{1} << 20;
  for (size_t n = 1;; ++n) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::fail(conn.error());
    scores.add(text(0), text(1), static_cast<float>(sqlite3_column_double(raw, 2)));
    if (n % kBatch == 0) scores.finish();
    // Looked at after row 1, then after row 65537 and so on, so a stop set early ends the load at
    // the first row.
    if (stop && n % 65536 == 1 && stop->load(std::memory_order_relaxed)) return base::fail("the core is closing");
  }
  scores.finish();
  return scores;
}

float pair_score(const KeyPairScores& scores, std::string_view a, std::string_view b) {
  // Stored pairs have the smaller key first. Equal keys give 0.
  return b < a ? scores.stored(b, a) : scores.stored(a, b);
}

}  // namespace vantry_core
