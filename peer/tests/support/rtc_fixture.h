#pragma once
// The connection task's state with the fakes of rtc_fakes.h around it, a
// clock that tests move by hand, and the task's log lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <base/log.h>

#include "support/rtc_fakes.h"

namespace peer::testing {

// The state with fakes around it, a clock that tests move by hand, and the
// rtc task's log lines.
struct RtcFixture : ::testing::Test {
  webrtc::Instant t0 = webrtc::Instant{} + 100h;
  webrtc::Instant now = t0;
  FakeLink link;
  FakeRuntime runtime;
  FakeStacks stacks;
  ConnectionLife serving;
  bool include_loopback = false;
  std::unique_ptr<RtcState> state;
  base::log::Capture log;

  void SetUp() override {
    base::log::set_level(spdlog::level::debug);
    link.names["phone-a"] = "Ada's phone";
    link.names["phone-b"] = "Bo's phone";
    runtime.addresses = {ip("192.168.1.5")};
    make_state();
    // As the phone link's start does before the task runs.
    bind_peer_sockets(*state);
    log.clear();
  }
  void TearDown() override { base::log::set_level(spdlog::level::info); }
  void make_state() { state = std::make_unique<RtcState>(link, runtime, stacks, serving, include_loopback); }

  std::vector<std::string> lines() { return log.messages("peer::rtc"); }
};

}  // namespace peer::testing
