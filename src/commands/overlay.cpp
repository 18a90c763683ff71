// The caption overlay's two commands; each checks its caller itself.

#include "commands/groups.hpp"
#include "overlay_drag/overlay_drag.hpp"
#include "overlay_pointer/overlay_pointer.hpp"

namespace commands {

// Connects the overlay commands to their implementations. Application handle and window are moved
// out of the call, because the call is the handler's own parameter and ends when the handler
// returns, possibly before the task finishes.
void register_overlay(Table& table) {
  table.async(
      "set_overlay_shareable", Logged::Yes, [](const Args& a) { return a.required<bool>("shareable"); },
      [](Call call, bool shareable) {
        return overlay_pointer::set_overlay_shareable(std::move(call.app), std::move(call.window), shareable);
      });
  table.async("start_overlay_drag", Logged::Yes, no_args, [](Call call, NoArgs) {
    return overlay_drag::start_overlay_drag(std::move(call.app), std::move(call.window));
  });
}

}  // namespace commands
