// The scripted meeting point as a program, for end-to-end tests in other
// processes. Plain ws on 127.0.0.1; prints {"port":N} once listening, then
// one JSON line per event. Reads commands from stdin, one JSON a line:
// {"do":"away"} closes every connection and stops listening, {"do":"back"}
// listens again on the same port, {"do":"send","text":T} sends the text T to
// the newest desktop connection (reported as {"event":"sent","ok":bool}),
// and {"do":"send","texts":[T...]} sends each at once, one report for all.
// End of input ends the program.
//   peer_meeting_standin [--ice-servers <JSON list>]
// names those ICE servers in every "ready" (the default names a STUN server
// on 127.0.0.1:3478 that nothing answers).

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

int main(int argc, char** argv) {
  peer_test::MeetingStandin standin;
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto servers = nlohmann::json::parse(argv[i + 1], nullptr, false);
    if (std::string(argv[i]) != "--ice-servers" || !servers.is_array()) {
      std::fputs("usage: peer_meeting_standin [--ice-servers <JSON list>]\n", stderr);
      return 2;
    }
    standin.set_default_script({peer_test::standin::Challenge{}, peer_test::standin::Auth{},
                                peer_test::standin::Ready{servers}});
  }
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
    } else if (what == "send" && command.contains("text") && command["text"].is_string()) {
      print({{"event", "sent"}, {"ok", standin.push_text(command["text"].get<std::string>())}});
    } else if (what == "send" && command.contains("texts") && command["texts"].is_array()) {
      bool ok = true;
      for (const auto& text : command["texts"])
        if (text.is_string()) ok = standin.push_text(text.get<std::string>()) && ok;
      print({{"event", "sent"}, {"ok", ok}});
    }
  }
  return 0;
}
