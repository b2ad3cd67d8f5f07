// The scripted meeting point as a program, for end-to-end tests in other
// processes. Plain ws on 127.0.0.1; prints {"port":N} once listening, then
// one JSON line per event. Reads commands from stdin, one JSON a line:
// {"do":"away"} closes every connection and stops listening, {"do":"back"}
// listens again on the same port. End of input ends the program.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/meeting_standin.h"

namespace {

std::mutex print_lock;  // guards stdout

void print(const nlohmann::json& line) {
  std::lock_guard guard(print_lock);
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  peer_test::MeetingStandin standin;
  standin.on_event(print);
  print({{"port", standin.port()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto command = nlohmann::json::parse(line, nullptr, false);
    const auto what = command.is_object() ? command.value("do", nlohmann::json()) : nlohmann::json();
    if (what == "away") {
      standin.away();
      print({{"event", "away"}});
    } else if (what == "back") {
      standin.back();
      print({{"event", "back"}});
    }
  }
  return 0;
}
