/*
 * Takes a command by name with its JSON arguments and answers through a Responder.
 * Commands::invoke sends names starting with "plugin:" to invoke_shell, which checks the grants
 * and then tries registered handlers before its built-in ones; other names are looked up in
 * kAppCommands. A table row first opens, reading its arguments on the calling thread into a body,
 * and the body then runs in place or on the blocking pool. The core and the phone link are reached
 * through AppState, so a command that needs one is answered with an error until it is set.
 */
#include "quillmate_lib/commands.h"

#include <exception>
#include <functional>
#include <variant>

#include "base/json.h"
#include "base/percent.h"
#include "quillmate_lib/report_context.h"
#include "vantry_core/watch_folder.h"

namespace quillmate {
namespace {

using nlohmann::json;

// Names the value a page sent, for the "invalid type" texts. Scalars show their value, so 5 gives
// "integer `5`"; arrays and objects show only their kind, which keeps a large argument out of the
// message.
std::string kind_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

base::Error invalid(std::string_view key, std::string_view command, const std::string& reason) {
  return base::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// For "path" of "add_folder" the full text reads: invalid args `path` for command `add_folder`:
// command add_folder missing required key path.
base::Error missing(std::string_view key, std::string_view command) {
  return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

base::Error wrong_type(std::string_view key, std::string_view command, const json& v, std::string_view expected) {
  return invalid(key, command, fmt::format("invalid type: {}, expected {}", kind_text(v), expected));
}

// Arguments that are not an object count as having no keys, so callers report a missing key and
// need no check of their own.
const json* find(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// An explicit null is present but not a string, so it gives the "invalid type" text and not the
// "missing required key" one.
base::Result<std::string> text_arg(const json& args, std::string_view command, std::string_view key) {
  const json* v = find(args, key);
  if (!v) return base::fail(missing(key, command));
  if (!v->is_string()) return base::fail(wrong_type(key, command, *v, "a string"));
  return v->get<std::string>();
}

base::Result<bool> bool_arg(const json& args, std::string_view command, std::string_view key) {
  const json* v = find(args, key);
  if (!v) return base::fail(missing(key, command));
  if (!v->is_boolean()) return base::fail(wrong_type(key, command, *v, "a boolean"));
  return v->get<bool>();
}

base::Result<std::vector<std::string>> texts_of(const json& v, std::string_view command, std::string_view key) {
  if (!v.is_array()) return base::fail(wrong_type(key, command, v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    // The first bad item ends the reading, and the error describes that item under the list's key:
    // ["a", 3] reports integer `3`, expected a string.
    if (!item.is_string()) return base::fail(wrong_type(key, command, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<std::vector<std::string>> texts_arg(const json& args, std::string_view command, std::string_view key) {
  const json* v = find(args, key);
  if (!v) return base::fail(missing(key, command));
  return texts_of(*v, command, key);
}

// Absent and null both give an empty optional, while [] gives a present, empty list, so the two
// cases stay distinct for the command.
base::Result<std::optional<std::vector<std::string>>> optional_texts_arg(const json& args, std::string_view command,
                                                                          std::string_view key) {
  const json* v = find(args, key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  return texts_of(*v, command, key);
}

std::string folder_json(const vantry_core::WatchFolder& f) { return vantry_core::to_json(f); }

template <class T>
std::string list_json(const std::vector<T>& items) {
  std::string out;
  base::json::append_list(out, items, [](std::string& list, const T& item) { list += vantry_core::to_json(item); });
  return out;
}

// Turns a core or phone link result into the answer: a failure becomes its error text, and `write`
// is called only on success, so it may rely on having a value.
template <class T, class F>
Reply reply_of(const base::Result<T>& r, F write) {
  if (!r) return Reply::error(error_text(r.error()));
  return Reply::json(write(*r));
}

// For calls that succeed without a value; the page receives null.
Reply reply_of(const base::Status& r) { return r ? Reply::null() : Reply::error(error_text(r.error())); }

// Expands to two statements, returns from the enclosing function and uses a variable named
// `respond`, so it belongs in a full block of a function that has one. Afterwards `var` is the
// result itself and is read through `*var`.
#define ARG_OR_REPLY(var, expr)                            \
  auto var = (expr);                                       \
  if (!var) return respond(Reply::error(error_text(var.error())))

// In a command's opening: an argument that cannot be taken ends the call.
#define TAKE(var, expr) \
  auto var = (expr);    \
  if (!var) return base::fail(var.error())

// What a command's opening sees: the registered state, the command's name
// for the error texts, and the host's facts.
struct Taken {
  std::string_view name;
  // Taken is a temporary made in invoke_app, so a body must capture what it needs from these
  // members and never the Taken itself.
  const AppContext& context;
  const AppState& state;
  // Belongs to the Commands object, which is why stream_url copies it into its body.
  const std::string& stream_base;
};

// The work, with what it took; answers once.
using Body = std::function<Reply()>;
// Takes the arguments in the table's order (and the state the work keeps),
// then gives the work; no work is done until the body runs.
using Open = base::Result<Body> (*)(const Taken&, const json& args);

// Bits that combine: report_context has kCore | kPeer, which is 3, and invoke_app tests each bit
// separately.
enum Needs : unsigned { kNothing = 0, kCore = 1, kPeer = 2 };

struct Row {
  std::string_view name;
  // Checked before `open` is called, so an opening may dereference the state its row names here
  // without testing it again.
  unsigned needs;
  // `pool` bodies always go to the blocking pool; `caller` bodies run in place unless the host
  // asked for its calling thread to stay free.
  Commands::Runs runs;
  // A plain function pointer, so the lambdas in the table cannot capture; what varies per call
  // arrives through Taken and the arguments.
  Open open;
};

// The phone commands, whole: each calls the cell's phone link.

Reply pairing_cancel(const std::shared_ptr<PeerCell>& cell) {
  auto link = cell->require();
  if (!link) return Reply::error(error_text(link.error()));
  link->pairing_cancel();
  return Reply::null();
}

// Unlike its neighbours this does not use require(): a cell that is unset or holds something other
// than a link reads as an empty list, so the page can show "no phones" without handling an error.
Reply phones(const std::shared_ptr<PeerCell>& cell) {
  auto v = cell->get();
  if (!v || !std::holds_alternative<peer::Peer>(*v)) return Reply::json("[]");
  return reply_of(std::get<peer::Peer>(*v).phones(),
                  [](const auto& phones) { return peer::to_json(phones); });
}

Reply pairing_start(const std::shared_ptr<PeerCell>& cell) {
  auto link = cell->require();
  if (!link) return Reply::error(error_text(link.error()));
  return reply_of(link->pairing_start(), [](const auto& o) { return peer::to_json(o); });
}

// The reference to `id` is enough because the body that calls this owns the string for the length
// of the call.
Reply pairing_respond(const std::shared_ptr<PeerCell>& cell, const std::string& id, bool allow) {
  auto link = cell->require();
  if (!link) return Reply::error(error_text(link.error()));
  return reply_of(link->pairing_respond(id, allow));
}

Reply remove_phone(const std::shared_ptr<PeerCell>& cell, const std::string& id) {
  auto link = cell->require();
  if (!link) return Reply::error(error_text(link.error()));
  return reply_of(link->remove_phone(id));
}

// A record the core answers, as its JSON.
const auto record_json = [](const auto& v) { return vantry_core::to_json(v); };

// The application's commands. A `pool` body gets its own reference to the
// core; a `caller` body uses the registered handle in place, which outlives
// the pool. No body refers to the Commands object itself.
const Row kAppCommands[] = {
    {"folders", kCore, Commands::Runs::pool,
     [](const Taken& t, const json&) -> base::Result<Body> {
       // The captured copy is the body's own handle on the core, since the body runs after the
       // opening has returned.
       return Body([core = *t.state.vantry] { return reply_of(core.folders(), list_json<vantry_core::WatchFolder>); });
     }},
    {"subfolders", kCore, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(path, text_arg(args, t.name, "path"));
       TAKE(names, optional_texts_arg(args, t.name, "nameExcludes"));
       // The optional is passed on as it is, leaving the core to tell "no list given" from an
       // empty one.
       return Body([core = *t.state.vantry, path = *path, names = *names] {
         return reply_of(core.subfolders(path, names), list_json<vantry_core::Subfolder>);
       });
     }},
    {"add_folder", kCore, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(path, text_arg(args, t.name, "path"));
       TAKE(skip, optional_texts_arg(args, t.name, "skip"));
       // Here absent, null and [] all come to the same thing: an empty skip list.
       return Body([core = *t.state.vantry, path = *path, skip = skip->value_or(std::vector<std::string>{})] {
         return reply_of(core.add_folder(path, skip), folder_json);
       });
     }},
    {"remove_folder", kCore, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(id, text_arg(args, t.name, "id"));
       return Body([core = *t.state.vantry, id = *id] { return reply_of(core.remove_folder(id)); });
     }},
    {"skip_subfolder", kCore, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(id, text_arg(args, t.name, "id"));
       TAKE(path, text_arg(args, t.name, "path"));
       return Body([core = *t.state.vantry, id = *id, path = *path] {
         return reply_of(core.skip_subfolder(id, path), folder_json);
       });
     }},
    {"set_folder_excludes", kCore, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(id, text_arg(args, t.name, "id"));
       TAKE(excludes, texts_arg(args, t.name, "excludes"));
       return Body([core = *t.state.vantry, id = *id, excludes = *excludes] {
         return reply_of(core.set_folder_excludes(id, excludes), folder_json);
       });
     }},
    {"rescan", kCore, Commands::Runs::pool,
     [](const Taken& t, const json&) -> base::Result<Body> {
       return Body([core = *t.state.vantry] { return reply_of(core.rescan()); });
     }},
    {"status", kCore, Commands::Runs::caller,
     [](const Taken& t, const json&) -> base::Result<Body> {
       return Body([&core = *t.state.vantry] { return Reply::json(vantry_core::to_json(core.status())); });
     }},
    {"library", kCore, Commands::Runs::pool,
     [](const Taken& t, const json&) -> base::Result<Body> {
       return Body([core = *t.state.vantry] {
         // The text is megabytes at 10,000 versions: it moves into the reply.
         auto json = core.library_json();
         if (!json) return Reply::error(error_text(json.error()));
         return Reply::json(std::move(*json));
       });
     }},
    {"apply", kCore, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       const json* value = find(args, "decision");
       if (!value) return base::fail(missing("decision", t.name));
       // The decision is parsed during the opening, so a malformed one is answered under the key
       // "decision" and no job is queued.
       auto decision = vantry_core::read_decision(*value);
       if (!decision) return base::fail(invalid("decision", t.name, decision.error().display()));
       return Body([core = *t.state.vantry, d = *decision] {
         return reply_of(core.decide_from_desktop(d), record_json);
       });
     }},
    {"compare", kCore, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(keys, texts_arg(args, t.name, "keys"));
       return Body([core = *t.state.vantry, keys = *keys] {
         return reply_of(core.compare(keys), record_json);
       });
     }},
    {"stream_url", kCore, Commands::Runs::caller,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(key, text_arg(args, t.name, "assetKey"));
       // The core is held by reference because the handle outlives the pool, but the prefix and
       // the key are copies, as the body may still end up on a pool thread.
       return Body([&core = *t.state.vantry, prefix = t.stream_base, key = *key] {
         auto path = core.stream_path(key);
         // A key without a path is an ordinary answer, null, and not an error.
         if (!path) return Reply::null();
         // The whole path is encoded as one component, which is the form the asset address expects
         // after its prefix, and the result is then quoted as a JSON string.
         return Reply::json(base::json::quote(prefix + percent_encode_component(path->string())));
       });
     }},
    {"report_context", kCore | kPeer, Commands::Runs::pool,
     [](const Taken& t, const json&) -> base::Result<Body> {
       // Tested in the opening, so a report without a log folder is answered before anything is
       // queued.
       if (t.state.log_dir.empty()) return base::fail(base::Error("the log folder cannot be resolved"));
       // The phone status is taken now, on the calling thread, and travels with the body; a change
       // after this point does not show in the report.
       ReportInputs in{t.state.peer ? peer_status_snapshot(*t.state.peer) : peer::PeerStatus{},
                       t.context.package.version, t.state.log_dir, t.context.package.name};
       return Body([core = *t.state.vantry, in] { return Reply::json(report_context_blocking(core, in).dump()); });
     }},
    {"peer_status", kPeer, Commands::Runs::caller,
     [](const Taken& t, const json&) -> base::Result<Body> {
       return Body([&cell = *t.state.peer] { return Reply::json(peer::to_json(peer_status_snapshot(cell))); });
     }},
    {"pairing_start", kPeer, Commands::Runs::pool,
     [](const Taken& t, const json&) -> base::Result<Body> {
       // The body shares ownership of the cell, so the cell stays alive while the job waits in the
       // queue.
       return Body([cell = t.state.peer] { return pairing_start(cell); });
     }},
    {"pairing_respond", kPeer, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(request_id, text_arg(args, t.name, "requestId"));
       // Arguments are read in order and the first failure wins: with both missing, the answer
       // names "requestId" and not "allow".
       TAKE(allow, bool_arg(args, t.name, "allow"));
       return Body(
           [cell = t.state.peer, id = *request_id, allow = *allow] { return pairing_respond(cell, id, allow); });
     }},
    {"pairing_cancel", kPeer, Commands::Runs::caller,
     [](const Taken& t, const json&) -> base::Result<Body> {
       return Body([cell = t.state.peer] { return pairing_cancel(cell); });
     }},
    {"phones", kPeer, Commands::Runs::pool,
     [](const Taken& t, const json&) -> base::Result<Body> {
       return Body([cell = t.state.peer] { return phones(cell); });
     }},
    {"remove_phone", kPeer, Commands::Runs::pool,
     [](const Taken& t, const json& args) -> base::Result<Body> {
       TAKE(device_id, text_arg(args, t.name, "deviceId"));
       return Body([cell = t.state.peer, id = *device_id] { return remove_phone(cell, id); });
     }},
    {"system_idle_seconds", kNothing, Commands::Runs::caller,
     [](const Taken&, const json&) -> base::Result<Body> {
       return Body([] {
         // No reading gives null, which the page can tell apart from 0 seconds.
         auto idle = system_idle_seconds();
         return idle ? Reply::json(std::to_string(*idle)) : Reply::null();
       });
     }},
    {"can_update_quietly", kNothing, Commands::Runs::caller,
     [](const Taken&, const json&) -> base::Result<Body> { return Body([] { return Reply::json("true"); }); }},
};

// Runs a body; an exception becomes the answer's error text.
Reply run_body(std::string_view name, const Body& body) {
  // Without this an exception would pass the Responder by and the page would wait for an answer
  // that never comes; here it becomes an error reply like any other.
  try {
    return body();
  } catch (const std::exception& e) {
    return Reply::error(fmt::format("the command `{}` ended abnormally: {}", name, e.what()));
  } catch (...) {
    return Reply::error(fmt::format("the command `{}` ended abnormally", name));
  }
}

}  // namespace

// Unsigned subtraction stays right when the 32-bit tick counter wraps: now 500 and last input
// 4294966796 differ by 1000 ticks, giving 1 second. The division drops the remainder, so 1999
// ticks also give 1.
uint32_t idle_seconds(uint32_t now_ticks, uint32_t last_input_ticks) {
  return static_cast<uint32_t>(now_ticks - last_input_ticks) / 1000;
}

std::string percent_encode_component(std::string_view bytes) { return base::percent_encode(bytes); }

Commands::Commands(const AppContext& context, const AppState& state, ShellHost& host, BlockingPool& pool,
                   std::string stream_base, CallerThread caller)
    : context_(context),
      state_(state),
      host_(host),
      pool_(pool),
      stream_base_(std::move(stream_base)),
      caller_(caller) {
  // Gives these names a definite answer until a host registers the real handlers; without it they
  // would fall through to "not found".
  auto stand_in = [](const json&, const Caller&, Responder done) {
    done(Reply::error(std::string(kUpdaterMissing)));
  };
  for (auto name : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                    "plugin:updater|download_and_install", "plugin:process|restart", "plugin:resources|close"})
    plugins_[name] = stand_in;
}

void Commands::set_shell_command(const std::string& name, ShellHandler handler) {
  plugins_[name] = std::move(handler);
}

void Commands::invoke(std::string_view name, const json& args, const Caller& caller, Responder respond) {
  if (name.starts_with("plugin:")) return invoke_shell(name, args, caller, std::move(respond));
  invoke_app(name, args, std::move(respond));
}

// The job owns the name, the body and the responder, because the caller's frame is gone by the
// time it runs. The answer is therefore given on a pool thread, and a responder must cope with
// that.
void Commands::on_pool(std::string name, std::function<Reply()> body, Responder respond) {
  pool_.post([name = std::move(name), body = std::move(body), respond = std::move(respond)] {
    respond(run_body(name, body));
  });
}

std::vector<Commands::AppCommand> Commands::app_commands() {
  std::vector<AppCommand> out;
  for (const auto& row : kAppCommands) out.push_back({row.name, row.runs});
  return out;
}

// Checks go from the general to the particular: unknown name, missing state, bad arguments. A call
// with wrong arguments made before the core is set therefore reports the missing core.
void Commands::invoke_app(std::string_view name, const json& args, Responder respond) {
  const Row* row = nullptr;
  for (const auto& r : kAppCommands)
    if (r.name == name) row = &r;
  if (!row) return respond(Reply::error(fmt::format("Command {} not found", name)));
  if ((row->needs & kCore) && !state_.vantry)
    return respond(Reply::error(fmt::format("state `vantry` is not set up for command `{}`", name)));
  if ((row->needs & kPeer) && !state_.peer)
    return respond(Reply::error(fmt::format("state `peer` is not set up for command `{}`", name)));

  // Runs on the calling thread whatever the row says, since `args` is only a reference and is not
  // kept for the body.
  auto body = row->open(Taken{row->name, context_, state_, stream_base_}, args);
  if (!body) return respond(Reply::error(error_text(body.error())));
  // With stays_free even a `caller` row such as "status" is queued, so its answer may arrive after
  // invoke has returned.
  if (row->runs == Runs::pool || caller_ == CallerThread::stays_free)
    return on_pool(std::string(row->name), std::move(*body), std::move(respond));
  respond(run_body(row->name, *body));
}

void Commands::invoke_shell(std::string_view name_view, const json& args, const Caller& caller, Responder respond) {
  const std::string name(name_view);
  // Comes before every lookup, so registering a handler is not enough to make a command callable
  // from a page.
  if (!command_allowed(context_.grants, name, caller.window, caller.local))
    return respond(Reply::error(fmt::format("Command {} not allowed by ACL", name)));

  // Registered handlers come before the built-in names below, so a host can take over one of those
  // by registering the same name.
  if (auto it = plugins_.find(name); it != plugins_.end()) return it->second(args, caller, std::move(respond));

  if (name == "plugin:event|listen") {
    ARG_OR_REPLY(event, text_arg(args, name, "event"));
    // Listening needs a session to deliver to, so its absence is an error here; "unlisten" treats
    // the same case as nothing to do and answers null.
    if (!caller.session) return respond(Reply::error("this page cannot receive events"));
    // The number returned is what the page sends back as "eventId" to stop listening.
    return respond(Reply::json(std::to_string(caller.session->listen(*event))));
  }
  if (name == "plugin:event|unlisten") {
    ARG_OR_REPLY(event, text_arg(args, name, "event"));
    const json* id = find(args, "eventId");
    if (!id) return respond(Reply::error(error_text(missing("eventId", name))));
    // Both integer kinds are accepted because the JSON library stores a number as signed or
    // unsigned depending on how it was made; a float or a numeric string is refused.
    if (!id->is_number_unsigned() && !id->is_number_integer())
      return respond(Reply::error(error_text(wrong_type("eventId", name, *id, "u32"))));
    if (caller.session) caller.session->unlisten(*event, id->get<uint32_t>());
    return respond(Reply::null());
  }
  if (name == "plugin:app|name") return respond(Reply::json(base::json::quote(context_.package.name)));
  if (name == "plugin:app|version") return respond(Reply::json(base::json::quote(context_.package.version)));
  if (name == "plugin:app|identifier") return respond(Reply::json(base::json::quote(context_.settings.identifier)));
  if (name == "plugin:dialog|open") {
    const json* options = find(args, "options");
    // The chooser's options may come wrapped or bare: {"options": {"directory": true}} and
    // {"directory": true} both pass on {"directory": true}, and arguments that are no object pass
    // on an empty one. The value is a temporary that ends with this statement, so a host that
    // answers later must copy what it needs.
    return host_.open_dialog(options && options->is_object() ? *options : (args.is_object() ? args : json::object()),
                             std::move(respond));
  }
  // The host gets the part after the bar, "title" for "plugin:window|title". It is a view into the
  // local `name`, so it too must be copied if it is needed after the call returns.
  if (name == "plugin:window|title" || name == "plugin:window|inner_size" || name == "plugin:window|is_maximized")
    return host_.window_query(std::string_view(name).substr(std::string_view("plugin:window|").size()),
                              std::move(respond));
  // Reached by names that are granted but have no handler here, such as "plugin:menu|new".
  respond(Reply::error(fmt::format("Command {} not found", name)));
}

}  // namespace quillmate
