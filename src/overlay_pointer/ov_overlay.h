#pragma once
// The native layer of the caption overlay: rounded clear chrome, pointer tracking and drags of the
// overlay's view. Every entry point acts on the main thread only.

#include "platform/webview/app.hpp"

// Receives each pointer report: the context, then inside, the view's window holds the keyboard
// focus, the program is the active one, a pop-up menu just closed, and x and y as fractions of the
// view.
using ov_pointer_fn = void (*)(void* context, bool inside, bool key_window, bool app_active, bool menu_ended, double x,
                               double y);
using ov_drop_fn = void (*)(void* context);

// Makes the window's chrome floating with `radius` and installs the pointer tracker on its view,
// replacing (and so releasing) an earlier one. On success the tracker owns `context` and calls
// `drop` once when it goes away. False, with the context left to the caller, when `window` or
// `callback` is missing, off the main thread, or when the window has no view.
bool ov_overlay_pointer_install(const platform::webview::NativeWindow* window, ov_pointer_fn callback, void* context,
                                ov_drop_fn drop, double radius);

// Shareable: an opaque white window with a shadow and square corners. Otherwise floating again:
// clear, shadowless, rounded with `radius`. False when `window` is missing, off the main thread,
// or when the window has no view.
bool ov_overlay_set_shareable_chrome(const platform::webview::NativeWindow* window, bool shareable, double radius);

// Starts moving the window with the held primary button; nothing when the button is up or the
// window is hidden or minimised.
void ov_start_overlay_drag(const platform::webview::NativeWindow* window);
