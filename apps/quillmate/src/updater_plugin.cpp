/*
 * Connects the page's updater, resource and restart commands to the code that carries them out.
 * wire_plugins is the entry point: it wires restart, opens the updater from the context's settings
 * and, if that succeeds, registers the remaining commands. Those run on the app's blocking pool,
 * while restart is answered directly in its handler.
 */
#include "quillmate_lib/updater_plugin.h"

#include "base/log.h"

namespace quillmate {
namespace {

using nlohmann::json;

// dump throws on text that isn't valid UTF-8; the catch in wire_updater's pool job turns that into
// an error reply.
Reply reply_of(const base::Result<json>& r) {
  return r ? Reply::json(r->dump()) : Reply::error(error_text(r.error()));
}

}  // namespace

base::Result<quillmate_updater::Settings> updater_settings(const AppContext& context) {
  auto it = context.settings.plugins.find("updater");
  if (it == context.settings.plugins.end()) return base::fail("the updater has no settings");
  const json& s = it->second;
  // Indexing a const json object requires the key to exist, so contains goes first. It is also
  // false for a value that isn't an object, which then ends in the incomplete-settings error.
  const json* endpoints = s.contains("endpoints") ? &s["endpoints"] : nullptr;
  if (!endpoints || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string() ||
      !s.contains("pubkey") || !s["pubkey"].is_string())
    return base::fail("the updater's settings are incomplete");
  auto program = VANTRY_TRY(quillmate_updater::running_program());
  quillmate_updater::Settings out;
  // Only the first endpoint is used, and only that one is checked to be a string.
  out.endpoint = (*endpoints)[0].get<std::string>();
  out.pubkey = s["pubkey"].get<std::string>();
  out.current_version = context.settings.version;
  // A program at /opt/x/app gives install_dir /opt/x and program_name app.
  out.install_dir = program.parent_path();
  out.program_name = program.filename().string();
  return out;
}

// Handlers and queued jobs share ownership of the updater, but the handlers hold pool by
// reference, so pool must outlive the registered commands.
void wire_updater(Commands& commands, std::shared_ptr<quillmate_updater::UpdateCommands> updater,
                  BlockingPool& pool, std::shared_ptr<EventHub> events) {
  auto emit = [events](const std::string& name, const json& payload) { events->emit(name, payload.dump()); };
  // The handlers keep their arguments: the pool runs them after the call returned.
  auto with_args = [&pool, updater](std::function<Reply(quillmate_updater::UpdateCommands&, const json&)> body) {
    return [&pool, updater, body](const json& args, const Caller&, Responder done) {
      pool.post([updater, body, args, done] {
        Reply reply;
        // Turns a standard exception from the body into an error reply, so that done is still
        // called and the page gets an answer.
        try {
          reply = body(*updater, args);
        } catch (const std::exception& e) {
          reply = Reply::error(e.what());
        }
        done(std::move(reply));
      });
    };
  };
  commands.set_shell_command("plugin:updater|check",
                             with_args([](auto& u, const json&) { return reply_of(u.check()); }));
  commands.set_shell_command("plugin:updater|download", with_args([emit](auto& u, const json& args) {
                               return reply_of(u.download(args, emit));
                             }));
  commands.set_shell_command("plugin:updater|install",
                             with_args([](auto& u, const json& args) { return reply_of(u.install(args)); }));
  commands.set_shell_command("plugin:updater|download_and_install", with_args([emit](auto& u, const json& args) {
                               return reply_of(u.download_and_install(args, emit));
                             }));
  commands.set_shell_command("plugin:resources|close", with_args([](auto& u, const json& args) {
                               // Arguments that aren't an object get the same missing-key reply as
                               // an object without rid.
                               const json* rid = args.is_object() && args.contains("rid") ? &args["rid"] : nullptr;
                               if (!rid)
                                 return Reply::error(
                                     "invalid args `rid` for command `close`: command close missing required key rid");
                               // Accepts 0 to 4294967295. Values such as -1, 1.5 or "3" fail the
                               // type test, and the upper bound means the conversion to 32 bits
                               // loses nothing.
                               if (!rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX)
                                 return Reply::error(
                                     "invalid args `rid` for command `close`: invalid type: expected a resource id (u32)");
                               // Releasing what is already gone is no failure.
                               u.close(rid->get<std::uint32_t>());
                               return Reply::null();
                             }));
}

void wire_restart(Commands& commands, std::function<void()> request) {
  commands.set_shell_command("plugin:process|restart", [request](const json&, const Caller&, Responder done) {
    base::log::get("quillmate_lib")->info("restart requested");
    // The reply goes out before request is called, so answering doesn't depend on what the restart
    // tears down.
    done(Reply::null());
    request();
  });
}

void wire_plugins(const AppContext& context, App& app, Commands& commands, std::function<void()> restart_request) {
  // Wired before the updater is opened, so restart stays available when the early return below
  // leaves the other commands unregistered.
  wire_restart(commands, std::move(restart_request));
  // Called on the spot so that VANTRY_TRY has a function returning a Result to leave: a settings
  // error lands in updater, where it is logged, as wire_plugins itself returns void.
  auto updater = [&]() -> base::Result<quillmate_updater::Updater> {
    return quillmate_updater::Updater::open(VANTRY_TRY(updater_settings(context)));
  }();
  if (!updater) {
    base::log::get("quillmate_lib")->warn("the updater is not available: {}", updater.error().display());
    return;
  }
  wire_updater(commands, std::make_shared<quillmate_updater::UpdateCommands>(std::move(*updater)), app.pool,
               app.events);
}

}  // namespace quillmate
