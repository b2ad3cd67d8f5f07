#pragma once
// The one interface through which the core reaches the audio similarity engine.

namespace vantry_core {

class GroupingEngine {
 public:
  virtual ~GroupingEngine() = default;
};

}  // namespace vantry_core
