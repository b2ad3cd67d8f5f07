#pragma once
// Feature records kept in memory after they were analysed or read, up to a
// cap in bytes: the least recently used go first and are read again from
// their feature files when next needed.

#include <any>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vantry_core {

class LoadedFeatures {
 public:
  using Handle = std::shared_ptr<const std::any>;

  // A cap of 0 keeps nothing.
  explicit LoadedFeatures(std::size_t cap_bytes = kDefaultCap) : cap_(cap_bytes) {}

  // About 300 records of 200 s exports.
  static constexpr std::size_t kDefaultCap = std::size_t{256} << 20;

  // The record, now the most recently used; nothing when not held.
  std::optional<Handle> get(const std::string& key);
  // Holds the record (replacing one under the key), then lets the least
  // recently used go until the held bytes fit the cap. A record larger than
  // the cap is not held. Forgets that the key's file could not be read.
  void put(const std::string& key, Handle handle);
  void erase(const std::string& key);
  // Applies to what is held from now on, and lets records go to fit it.
  void set_cap(std::size_t cap_bytes);

  // Notes that the key's feature file could not be read; true only when
  // that was not noted already, so the failure is told once.
  bool note_unreadable(const std::string& key);

  bool contains(const std::string& key) const;
  std::size_t bytes() const;

  // The memory a record takes: its matrices and the record itself.
  static std::size_t bytes_of(const Handle& handle);

 private:
  struct Entry {
    std::string key;
    Handle handle;
    std::size_t bytes;
  };
  void shrink_locked();

  mutable std::mutex lock_;  // guards everything below
  std::size_t cap_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  std::unordered_set<std::string> unreadable_;  // keys whose file failed to read since last held
};

}  // namespace vantry_core
