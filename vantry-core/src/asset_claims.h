#pragma once
// The asset keys processors hold, so no two of them check, process or score
// the same content at once.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace vantry_core {

class AssetClaims {
 public:
  // Waits while another holds the key, then holds it.
  void claim(const std::string& key) {
    std::unique_lock guard(lock_);
    released_.wait(guard, [&] { return !keys_.count(key); });
    keys_.insert(key);
  }
  void release(const std::string& key) {
    {
      std::lock_guard guard(lock_);
      keys_.erase(key);
    }
    released_.notify_all();
  }
  bool empty() const {
    std::lock_guard guard(lock_);
    return keys_.empty();
  }

 private:
  mutable std::mutex lock_;  // guards keys_; taken alone
  std::condition_variable released_;
  std::set<std::string> keys_;
};

}  // namespace vantry_core
