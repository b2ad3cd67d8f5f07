// The tests' UDP relay as a program, for the end-to-end runs with chromium:
//   peer_udp_relay <bind ip> <target ip> <target port> <toward target> <toward front peer> [seed]
// Each shape is a JSON object with any of "loss", "duplicate" (chances),
// "delayMs", "jitterMs", "bytesPerSecond", "queueBytes". Prints
// {"front":N,"back":N} once bound; each input line prints the counts of both
// directions ({"towardTarget":{...},"towardFront":{...}}); end of input ends it.

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "udp_relay.h"

namespace {

bool read_shape(const char* text, relay::Shape& shape) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  const auto ms = [&](const char* key) {
    return std::chrono::microseconds(int64_t(j.value(key, 0.0) * 1000));
  };
  shape.loss = j.value("loss", 0.0);
  shape.duplicate = j.value("duplicate", 0.0);
  shape.delay = ms("delayMs");
  shape.jitter = ms("jitterMs");
  shape.bytes_per_second = j.value("bytesPerSecond", 0.0);
  shape.queue_bytes = j.value("queueBytes", shape.queue_bytes);
  return true;
}

nlohmann::json counts_json(const relay::Counts& c) {
  return {{"received", c.received}, {"sent", c.sent}, {"lost", c.lost}, {"duplicated", c.duplicated},
          {"overflowed", c.overflowed}};
}

}  // namespace

int main(int argc, char** argv) {
  relay::Shape toward_target, toward_front;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (argc < 6 || inet_pton(AF_INET, argv[2], &target.sin_addr) != 1 || !read_shape(argv[4], toward_target) ||
      !read_shape(argv[5], toward_front)) {
    std::fputs("usage: peer_udp_relay <bind ip> <target ip> <target port> <shape> <shape> [seed]\n", stderr);
    return 2;
  }
  target.sin_port = htons(uint16_t(std::stoul(argv[3])));
  const uint32_t seed = argc > 6 ? uint32_t(std::stoul(argv[6])) : 1;
  relay::UdpRelay relay(argv[1], target, toward_target, toward_front, seed);
  std::printf("{\"front\":%u,\"back\":%u}\n", relay.front_port(), unsigned(ntohs(relay.back().sin_port)));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const nlohmann::json counts = {{"towardTarget", counts_json(relay.counts(0))},
                                   {"towardFront", counts_json(relay.counts(1))}};
    std::printf("%s\n", counts.dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}
