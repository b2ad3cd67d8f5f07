#pragma once
// The phone link the application starts: the peer library's handle behind
// the commands' PhoneLink.

#include "quillmate_lib/startup.h"

namespace quillmate {

// Configures the phone link from the environment and the data folder
// (VELMARO_MEETING_URL, VELMARO_APP_URL, VELMARO_DATA_DIR), gives it the core
// as its library and starts it; blocks until it runs or failed.
base::Result<std::shared_ptr<PhoneLink>> start_phone_link(const std::filesystem::path& data_dir,
                                                         const vantry_core::Vantry& core);

}  // namespace quillmate
