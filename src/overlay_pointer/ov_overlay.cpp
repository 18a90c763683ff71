/*
 * Checks the window and the calling thread before changing the overlay's chrome, attaching a
 * pointer tracker or starting a drag, and turns exceptions from the chrome change into false.
 */
#include "overlay_pointer/ov_overlay.h"

#include <memory>

bool ov_overlay_pointer_install(const platform::webview::NativeWindow* window, ov_pointer_fn callback, void* context,
                                ov_drop_fn drop, double radius) {
  if (window == nullptr || callback == nullptr || !window->on_main_thread() || !window->has_view()) return false;
  try {
    window->window().set_chrome(true, radius);
  } catch (const std::exception&) {
    return false;
  }
  auto report = [callback, context](const platform::webview::PointerReport& r) {
    callback(context, r.inside, r.key_window, r.app_active, r.menu_ended, r.x, r.y);
  };
  // The release is attached only once the view took the tracker, so a refused install leaves the
  // context with the caller.
  auto released = std::make_shared<bool>(false);
  // If track_pointer refuses, the flag is still false when the tracker is destroyed, so the
  // release callback skips drop. Once installed, the flag is true and drop runs at release.
  auto tracker = std::make_unique<platform::webview::PointerTracker>(report, [released, drop, context] {
    if (*released && drop != nullptr) drop(context);
  });
  if (!window->track_pointer(tracker)) return false;
  *released = true;
  return true;
}

bool ov_overlay_set_shareable_chrome(const platform::webview::NativeWindow* window, bool shareable, double radius) {
  if (window == nullptr || !window->on_main_thread() || !window->has_view()) return false;
  try {
    // The first argument means floating, the opposite of shareable, hence the negation.
    window->window().set_chrome(!shareable, radius);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void ov_start_overlay_drag(const platform::webview::NativeWindow* window) {
  if (window == nullptr || !window->on_main_thread()) return;
  window->begin_drag();
}
