/*
 * Starts a native drag of the overlay window: after checking the caller it posts the work to the
 * main thread, then awaits one answer on a channel, either an error text or none.
 */
#include "overlay_drag/overlay_drag.hpp"

#include <optional>

#include "error/ov_error.hpp"
#include "overlay_pointer/ov_overlay.h"
#include "rt/channel.hpp"

namespace overlay_drag {

namespace wv = platform::webview;

rt::Task<void> start_overlay_drag(wv::AppHandle app, std::string caller) {
  if (caller != "overlay") throw OvError::other("only the caption overlay can start this drag");
  auto channel = rt::unbounded_channel<std::optional<std::string>>();
  auto rx = std::move(channel.second);
  app.run_on_main_thread([tx = std::move(channel.first), app]() mutable {
    std::optional<std::string> error;
    try {
      wv::NativeWindow native = app.native_window("overlay");
      ov_start_overlay_drag(&native);
    } catch (const std::exception& e) {
      error = e.what();
    }
    (void)tx.try_send(std::move(error));
  });
  auto result = co_await rx.recv();
  // The outer optional is empty when the channel closed without an answer; the inner one holds an
  // error text.
  if (!result) throw OvError::other("window not found: overlay");
  if (*result) throw OvError::other(**result);
}

}  // namespace overlay_drag
