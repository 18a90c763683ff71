#pragma once
// The application's own initialisation, run once by the framework on the main thread after the
// windows exist and before the loop starts. An exception ends start-up.

#include "platform/webview/app.hpp"

namespace lib {

// Installs the panic hook, the native audio log and the caption overlay's pointer tracking (an
// error there ends start-up with its text), registers the application state and logs the
// start line "Orvenna <version> started pid=<pid>" as its last step.
void setup(platform::webview::AppHandle& app);

}  // namespace lib
