#pragma once
// The command layer shared by both hosts: the application's 21 commands and
// the shell's "plugin:{component}|{command}" commands, checked against the
// grants. Every call is answered exactly once, through its responder; work
// that can wait on the core, the disk or the network runs on the blocking
// pool, so invoke() never blocks its caller. The application's commands are
// one table (commands.cpp): a command is added by adding its row.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmate_lib/app_context.h"
#include "quillmate_lib/blocking_pool.h"
#include "quillmate_lib/events.h"
#include "quillmate_lib/peer_cell.h"
#include "vantry_core/lib.h"

namespace quillmate {

// A reply: a JSON value (as text), or an error text for the page.
struct Reply {
  bool ok = true;
  std::string value;  // JSON text when ok, else the error text

  static Reply json(std::string text) { return Reply{true, std::move(text)}; }
  static Reply error(std::string text) { return Reply{false, std::move(text)}; }
  static Reply null() { return Reply{true, "null"}; }
};
using Responder = std::function<void(Reply)>;

// Who calls: the window's label, whether the page is the embedded front end,
// and the page's event session.
struct Caller {
  std::string window = "main";
  bool local = true;
  std::shared_ptr<EventSession> session;
};

// What only the host can do. Each answers once through `done`, from any
// thread, and never blocks the caller.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // The folder chooser; `options` holds "title", "directory", "multiple".
  // Answers the chosen paths (an array when several may be chosen), or null
  // when cancelled.
  virtual void open_dialog(const nlohmann::json& options, Responder done) = 0;
  // "title", "inner_size" ({width, height} physical pixels), "is_maximized".
  virtual void window_query(std::string_view query, Responder done) = 0;
};

// What setup registers for the commands.
struct AppState {
  std::optional<vantry_core::Vantry> vantry;
  std::shared_ptr<PeerCell> peer;
  std::filesystem::path log_dir;
};

// Seconds since the last input from two millisecond tick counts; the
// difference is taken modulo 2^32, so a wrapped tick count still works.
uint32_t idle_seconds(uint32_t now_ticks, uint32_t last_input_ticks);
// From the X11 screensaver extension; none without a display.
std::optional<uint32_t> system_idle_seconds();

// Each byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode_component(std::string_view bytes);

// "a: b: c" for an error with causes.
inline std::string error_text(const base::Error& e) { return e.display(); }

class Commands {
 public:
  // Where an application command's work runs: on the thread that called
  // invoke() (short work only: a status copy, one file check, a cell read),
  // or on the blocking pool. Either way it leaves the caller at most once.
  enum class Runs { caller, pool };
  // Whether the calling thread may do the short work itself. A UI loop does
  // not: there the `caller` commands go to the pool as well.
  enum class CallerThread { may_run_short_work, stays_free };

  // `stream_base` is the asset protocol's address that stream_url puts in
  // front of the encoded path. Everything given must outlive the commands.
  Commands(const AppContext& context, const AppState& state, ShellHost& host, BlockingPool& pool,
           std::string stream_base, CallerThread caller = CallerThread::may_run_short_work);

  struct AppCommand {
    std::string_view name;
    Runs runs;
  };
  // The application's commands, in table order.
  static std::vector<AppCommand> app_commands();

  // A shell command a plugin provides (updater, process). Replaces the
  // stand-in answer; set before the hosts start.
  using ShellHandler = std::function<void(const nlohmann::json& args, const Caller& caller, Responder done)>;
  void set_shell_command(const std::string& name, ShellHandler handler);

  // Selects the command by its exact name and answers through `respond`:
  // at once for a refused call (unknown name, state not set up, an argument
  // that cannot be taken) and a `caller` command the thread may run, later
  // from the pool otherwise.
  void invoke(std::string_view name, const nlohmann::json& args, const Caller& caller, Responder respond);

  const std::string& stream_base() const { return stream_base_; }

 private:
  void invoke_app(std::string_view name, const nlohmann::json& args, Responder respond);
  void invoke_shell(std::string_view name, const nlohmann::json& args, const Caller& caller, Responder respond);
  // Runs `body` on the pool; an exception becomes an error text.
  void on_pool(std::string name, std::function<Reply()> body, Responder respond);

  const AppContext& context_;
  const AppState& state_;
  ShellHost& host_;
  BlockingPool& pool_;
  std::string stream_base_;
  CallerThread caller_;
  std::map<std::string, ShellHandler> plugins_;  // written before any call
};

// The commands of a plugin that is not wired in yet answer this.
inline constexpr std::string_view kUpdaterMissing = "the updater is not available";

}  // namespace quillmate
