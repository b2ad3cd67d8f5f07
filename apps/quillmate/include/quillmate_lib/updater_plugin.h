#pragma once
// The updater and the restart behind their shell commands.

#include <functional>
#include <memory>

#include "base/error.h"
#include "quillmate_lib/app_context.h"
#include "quillmate_lib/blocking_pool.h"
#include "quillmate_lib/commands.h"
#include "quillmate_lib/events.h"
#include "quillmate_lib/startup.h"
#include "quillmate_updater/commands.h"
#include "quillmate_updater/updater.h"

namespace quillmate {

// The updater's settings from the context's "updater" entry (the first of
// its "endpoints", its "pubkey") and version; the install folder is the
// running executable's folder and the program its file name.
base::Result<quillmate_updater::Settings> updater_settings(const AppContext& context);

// Answers "plugin:updater|check", "|download", "|install",
// "|download_and_install" and "plugin:resources|close" (args {"rid"}) through
// `updater`, each on `pool`; download progress goes to the pages through
// `events` as "updater-download-progress".
void wire_updater(Commands& commands, std::shared_ptr<quillmate_updater::UpdateCommands> updater,
                  BlockingPool& pool, std::shared_ptr<EventHub> events);

// "plugin:process|restart" answers null and calls `request`, on which the
// host ends its event loop, closes the window and lets go of the App (so the
// core joins its threads), and then calls quillmate_updater::restart with
// the program path (Updater::program_path, or the running program).
void wire_restart(Commands& commands, std::function<void()> request);

// What the hosts call once their Commands exist: the updater made from the
// context (trusting the system's certificate authorities) behind its
// commands, and the restart. Without a usable updater its commands keep
// answering "the updater is not available", with a warning in the log.
void wire_plugins(const AppContext& context, App& app, Commands& commands, std::function<void()> restart_request);

}  // namespace quillmate
