#pragma once
// The application side of the caption overlay's native chrome: the corner radius from the design
// tokens, the pointer callback that turns the native layer's reports into the overlay's events,
// the set-up step's install, and the switch between floating and shareable chrome.

#include <functional>
#include <string>
#include <string_view>

#include "overlay_pointer/ov_overlay.h"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace overlay_pointer {

// The payload of "overlay-pointer".
struct Pointer {
  bool inside = false;
  double x = 0;
  double y = 0;
  bool operator==(const Pointer&) const = default;
};
platform::webview::Json to_json(const Pointer& p);

// The radius in `tokens` (design tokens as JSON): radius -> base -> $value as text (missing or not
// a text counts as empty), a trailing "px" removed, the rest read as a decimal number. Throws
// OvError with the reader's text (" at line {} column {}" appended), "cannot parse float from empty
// string" or "invalid float literal".
double corner_radius_from(std::string_view tokens);
// The radius of the design tokens the program carries.
double overlay_corner_radius();

// What the native layer's callback carries: the application to emit to. Weak, since the
// application owns the tracker that owns this context.
struct Context {
  platform::webview::WeakAppHandle app;
};

// The native callback: "overlay-pointer" {inside, x, y} to "overlay", then "overlay-menu-closed"
// (null) when a menu ended. Emission failures are ignored.
void pointer(void* context, bool inside, bool key_window, bool app_active, bool menu_ended, double x, double y);
// Frees a Context.
void drop_context(void* context);

// The set-up step's part: finds "overlay" (the framework's error when it is missing), reads the
// radius (its error text) and installs the tracking; an install that fails releases the context and
// throws "Could not track the caption window pointer". Main thread.
void install(const platform::webview::AppHandle& app);

// The native chrome switch, replaceable in tests.
using ChromeSwitch = std::function<bool(const platform::webview::NativeWindow*, bool shareable, double radius)>;

// Command set_overlay_shareable: only from "overlay". On the main thread: always-on-top and
// skip-taskbar = not `shareable`, decorations = `shareable`, then the native chrome. A failing step
// puts back the hints it already changed, so a failed switch leaves the window as it was.
rt::Task<void> set_overlay_shareable(platform::webview::AppHandle app, std::string caller, bool shareable,
                                     ChromeSwitch chrome = ov_overlay_set_shareable_chrome);

}  // namespace overlay_pointer
