#pragma once
// The real window (GTK 3 + WebKitGTK 4.1).

#include "quillmate_lib/app_context.h"

namespace quillmate {

// Opens the window "main", runs setup inside the main loop and returns when
// the window closes. Without a display: one line on standard error, status 1.
int run_window(const AppContext& context, int argc, char** argv, bool automation);

}  // namespace quillmate
