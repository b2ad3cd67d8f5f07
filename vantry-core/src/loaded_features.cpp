/*
 * Keeps a list in order of use and a map from key to list position, with a running byte total that
 * must change with every insertion and removal. One mutex covers them all, and handles are shared,
 * so a record dropped here lives on while a caller holds it.
 */
#include "loaded_features.h"

#include "engine.h"

namespace vantry_core {

std::size_t LoadedFeatures::bytes_of(const Handle& handle) {
  // Capacity is counted rather than size, since reserved floats take memory too.
  std::size_t n = sizeof(std::any);
  if (const grouping::Features* f = features_of(handle))
    n += sizeof(grouping::Features) +
         sizeof(float) * (f->mel.capacity() + f->band_onsets.capacity() + f->chroma_seq.capacity());
  return n;
}

std::optional<LoadedFeatures::Handle> LoadedFeatures::get(const std::string& key) {
  std::lock_guard guard(lock_);
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  // Splicing moves the node without invalidating its iterator, so the map needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->handle;
}

void LoadedFeatures::put(const std::string& key, Handle handle) {
  const std::size_t n = bytes_of(handle);
  std::lock_guard guard(lock_);
  unreadable_.erase(key);
  if (const auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    by_key_.erase(it);
  }
  // By now any earlier record under the key is gone, so an oversized replacement leaves nothing
  // held.
  if (n > cap_) return;
  order_.push_front({key, std::move(handle), n});
  by_key_[key] = order_.begin();
  bytes_ += n;
  shrink_locked();
}

void LoadedFeatures::erase(const std::string& key) {
  std::lock_guard guard(lock_);
  if (const auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    by_key_.erase(it);
  }
}

void LoadedFeatures::set_cap(std::size_t cap_bytes) {
  std::lock_guard guard(lock_);
  cap_ = cap_bytes;
  shrink_locked();
}

bool LoadedFeatures::note_unreadable(const std::string& key) {
  std::lock_guard guard(lock_);
  return unreadable_.insert(key).second;
}

bool LoadedFeatures::contains(const std::string& key) const {
  std::lock_guard guard(lock_);
  return by_key_.count(key) > 0;
}

std::size_t LoadedFeatures::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

void LoadedFeatures::shrink_locked() {
  while (bytes_ > cap_ && !order_.empty()) {
    bytes_ -= order_.back().bytes;
    // The key is read from the list node, so the map entry goes before the node does.
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
}

}  // namespace vantry_core
