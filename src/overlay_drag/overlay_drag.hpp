#pragma once
// Command start_overlay_drag: the overlay page asks for a native move of its window while the
// user holds the button on its drag handle.

#include <string>

#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace overlay_drag {

// Only from "overlay"; on the main thread, starts the drag of the overlay's native window (nothing
// when the button is already up or the window is hidden or minimised). Throws the framework's error
// text when the window cannot be had.
rt::Task<void> start_overlay_drag(platform::webview::AppHandle app, std::string caller);

}  // namespace overlay_drag
