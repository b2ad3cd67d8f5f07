#include "quillmate_lib/commands.h"

#include <exception>

#include "base/json.h"
#include "base/percent.h"
#include "quillmate_lib/report_context.h"
#include "vantry_core/watch_folder.h"

namespace quillmate {
namespace {

using nlohmann::json;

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

base::Error missing(std::string_view key, std::string_view command) {
  return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

base::Error wrong_type(std::string_view key, std::string_view command, const json& v, std::string_view expected) {
  return invalid(key, command, fmt::format("invalid type: {}, expected {}", kind_text(v), expected));
}

const json* find(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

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

template <class T, class F>
Reply reply_of(const base::Result<T>& r, F write) {
  if (!r) return Reply::error(error_text(r.error()));
  return Reply::json(write(*r));
}

Reply reply_of(const base::Status& r) { return r ? Reply::null() : Reply::error(error_text(r.error())); }

#define ARG_OR_REPLY(var, expr)                            \
  auto var = (expr);                                       \
  if (!var) return respond(Reply::error(error_text(var.error())))

}  // namespace

uint32_t idle_seconds(uint32_t now_ticks, uint32_t last_input_ticks) {
  return static_cast<uint32_t>(now_ticks - last_input_ticks) / 1000;
}

std::string percent_encode_component(std::string_view bytes) { return base::percent_encode(bytes); }

Commands::Commands(const AppContext& context, const AppState& state, ShellHost& host, BlockingPool& pool,
                   std::string stream_base)
    : context_(context), state_(state), host_(host), pool_(pool), stream_base_(std::move(stream_base)) {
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

void Commands::on_pool(std::string name, std::function<Reply()> body, Responder respond) {
  pool_.post([name = std::move(name), body = std::move(body), respond = std::move(respond)] {
    Reply reply;
    try {
      reply = body();
    } catch (const std::exception& e) {
      reply = Reply::error(fmt::format("the command `{}` ended abnormally: {}", name, e.what()));
    } catch (...) {
      reply = Reply::error(fmt::format("the command `{}` ended abnormally", name));
    }
    respond(std::move(reply));
  });
}

void Commands::invoke_app(std::string_view name_view, const json& args, Responder respond) {
  const std::string name(name_view);
  using vantry_core::Vantry;

  // Commands that need no shared state.
  if (name == "system_idle_seconds") {
    auto idle = system_idle_seconds();
    return respond(idle ? Reply::json(std::to_string(*idle)) : Reply::null());
  }
  if (name == "can_update_quietly") return respond(Reply::json("true"));

  static const std::vector<std::string_view> core_commands = {
      "folders", "subfolders", "add_folder", "remove_folder", "skip_subfolder", "set_folder_excludes", "rescan",
      "status",  "library",    "apply",      "compare",       "stream_url",     "report_context"};
  static const std::vector<std::string_view> peer_commands = {"peer_status",    "pairing_start", "pairing_respond",
                                                              "pairing_cancel", "phones",        "remove_phone"};
  bool needs_core = std::find(core_commands.begin(), core_commands.end(), name) != core_commands.end();
  bool needs_peer = name == "report_context" ||
                    std::find(peer_commands.begin(), peer_commands.end(), name) != peer_commands.end();
  if (!needs_core && !needs_peer) return respond(Reply::error(fmt::format("Command {} not found", name)));
  if (needs_core && !state_.vantry)
    return respond(Reply::error(fmt::format("state `vantry` is not set up for command `{}`", name)));
  if (needs_peer && !state_.peer)
    return respond(Reply::error(fmt::format("state `peer` is not set up for command `{}`", name)));

  if (name == "status") return respond(Reply::json(vantry_core::to_json(state_.vantry->status())));
  if (name == "stream_url") {
    ARG_OR_REPLY(key, text_arg(args, name, "assetKey"));
    auto path = state_.vantry->stream_path(*key);
    if (!path) return respond(Reply::null());
    return respond(Reply::json(base::json::quote(stream_base_ + percent_encode_component(path->string()))));
  }
  if (name == "peer_status") return respond(Reply::json(peer::to_json(peer_status_snapshot(*state_.peer))));

  if (needs_core) {
    Vantry core = *state_.vantry;  // the task's own reference
    if (name == "folders")
      return on_pool(name, [core] { return reply_of(core.folders(), list_json<vantry_core::WatchFolder>); },
                     std::move(respond));
    if (name == "subfolders") {
      ARG_OR_REPLY(path, text_arg(args, name, "path"));
      ARG_OR_REPLY(names, optional_texts_arg(args, name, "nameExcludes"));
      return on_pool(name, [core, path = *path, names = *names] {
        return reply_of(core.subfolders(path, names), list_json<vantry_core::Subfolder>);
      }, std::move(respond));
    }
    if (name == "add_folder") {
      ARG_OR_REPLY(path, text_arg(args, name, "path"));
      ARG_OR_REPLY(skip, optional_texts_arg(args, name, "skip"));
      return on_pool(name, [core, path = *path, skip = skip->value_or(std::vector<std::string>{})] {
        return reply_of(core.add_folder(path, skip), folder_json);
      }, std::move(respond));
    }
    if (name == "remove_folder") {
      ARG_OR_REPLY(id, text_arg(args, name, "id"));
      return on_pool(name, [core, id = *id] { return reply_of(core.remove_folder(id)); }, std::move(respond));
    }
    if (name == "skip_subfolder") {
      ARG_OR_REPLY(id, text_arg(args, name, "id"));
      ARG_OR_REPLY(path, text_arg(args, name, "path"));
      return on_pool(name, [core, id = *id, path = *path] {
        return reply_of(core.skip_subfolder(id, path), folder_json);
      }, std::move(respond));
    }
    if (name == "set_folder_excludes") {
      ARG_OR_REPLY(id, text_arg(args, name, "id"));
      ARG_OR_REPLY(excludes, texts_arg(args, name, "excludes"));
      return on_pool(name, [core, id = *id, excludes = *excludes] {
        return reply_of(core.set_folder_excludes(id, excludes), folder_json);
      }, std::move(respond));
    }
    if (name == "rescan") return on_pool(name, [core] { return reply_of(core.rescan()); }, std::move(respond));
    if (name == "library")
      return on_pool(name, [core] {
        return reply_of(core.library_json(), [](const std::string& json) { return json; });
      }, std::move(respond));
    if (name == "apply") {
      const json* value = find(args, "decision");
      if (!value) return respond(Reply::error(error_text(missing("decision", name))));
      auto decision = vantry_core::read_decision(*value);
      if (!decision) return respond(Reply::error(error_text(invalid("decision", name, decision.error().display()))));
      return on_pool(name, [core, d = *decision] {
        return reply_of(core.decide_from_desktop(d), [](const auto& v) { return vantry_core::to_json(v); });
      }, std::move(respond));
    }
    if (name == "compare") {
      ARG_OR_REPLY(keys, texts_arg(args, name, "keys"));
      return on_pool(name, [core, keys = *keys] {
        return reply_of(core.compare(keys), [](const auto& v) { return vantry_core::to_json(v); });
      }, std::move(respond));
    }
    if (name == "report_context") {
      if (state_.log_dir.empty()) return respond(Reply::error("the log folder cannot be resolved"));
      ReportInputs in{state_.peer ? peer_status_snapshot(*state_.peer) : peer::PeerStatus{}, context_.package.version,
                      state_.log_dir, context_.package.name};
      return on_pool(name, [core, in] { return Reply::json(report_context_blocking(core, in).dump()); },
                     std::move(respond));
    }
  }

  // The phone commands.
  auto cell = state_.peer;
  if (name == "pairing_cancel") {
    auto link = cell->require();
    if (!link) return respond(Reply::error(error_text(link.error())));
    (*link)->pairing_cancel();
    return respond(Reply::null());
  }
  if (name == "phones")
    return on_pool(name, [cell] {
      auto v = cell->get();
      if (!v || !std::holds_alternative<std::shared_ptr<PhoneLink>>(*v)) return Reply::json("[]");
      return reply_of(std::get<std::shared_ptr<PhoneLink>>(*v)->phones(),
                      [](const auto& phones) { return peer::to_json(phones); });
    }, std::move(respond));
  if (name == "pairing_start")
    return on_pool(name, [cell] {
      auto link = cell->require();
      if (!link) return Reply::error(error_text(link.error()));
      return reply_of((*link)->pairing_start(), [](const auto& o) { return peer::to_json(o); });
    }, std::move(respond));
  if (name == "pairing_respond") {
    ARG_OR_REPLY(request_id, text_arg(args, name, "requestId"));
    ARG_OR_REPLY(allow, bool_arg(args, name, "allow"));
    return on_pool(name, [cell, id = *request_id, allow = *allow] {
      auto link = cell->require();
      if (!link) return Reply::error(error_text(link.error()));
      return reply_of((*link)->pairing_respond(id, allow));
    }, std::move(respond));
  }
  if (name == "remove_phone") {
    ARG_OR_REPLY(device_id, text_arg(args, name, "deviceId"));
    return on_pool(name, [cell, id = *device_id] {
      auto link = cell->require();
      if (!link) return Reply::error(error_text(link.error()));
      return reply_of((*link)->remove_phone(id));
    }, std::move(respond));
  }
  respond(Reply::error(fmt::format("Command {} not found", name)));
}

void Commands::invoke_shell(std::string_view name_view, const json& args, const Caller& caller, Responder respond) {
  const std::string name(name_view);
  if (!command_allowed(context_.grants, name, caller.window, caller.local))
    return respond(Reply::error(fmt::format("Command {} not allowed by ACL", name)));

  if (auto it = plugins_.find(name); it != plugins_.end()) return it->second(args, caller, std::move(respond));

  if (name == "plugin:event|listen") {
    ARG_OR_REPLY(event, text_arg(args, name, "event"));
    if (!caller.session) return respond(Reply::error("this page cannot receive events"));
    return respond(Reply::json(std::to_string(caller.session->listen(*event))));
  }
  if (name == "plugin:event|unlisten") {
    ARG_OR_REPLY(event, text_arg(args, name, "event"));
    const json* id = find(args, "eventId");
    if (!id) return respond(Reply::error(error_text(missing("eventId", name))));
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
    return host_.open_dialog(options && options->is_object() ? *options : (args.is_object() ? args : json::object()),
                             std::move(respond));
  }
  if (name == "plugin:window|title" || name == "plugin:window|inner_size" || name == "plugin:window|is_maximized")
    return host_.window_query(std::string_view(name).substr(std::string_view("plugin:window|").size()),
                              std::move(respond));
  respond(Reply::error(fmt::format("Command {} not found", name)));
}

}  // namespace quillmate
