/*
 * Turns native pointer samples into reports for one callback, thinning out moves but passing
 * crossings and menu closings at once.
 */
#include "platform/webview/pointer.hpp"

#include <utility>

namespace platform::webview {

PointerTracker::PointerTracker(Report report, std::function<void()> release)
    : report_(std::move(report)), release_(std::move(release)) {}

PointerTracker::~PointerTracker() {
  if (release_) release_();
}

void PointerTracker::entered(const PointerSample& s) {
  last_move_ = s.time_ms;
  report(s, true, false);
}

void PointerTracker::moved(const PointerSample& s) {
  // The unsigned difference survives the clock's wrap: from 4294967290 to 44 is 50 ms, so the move
  // is due; at 43 it is dropped.
  if (!pointer_move_due(last_move_, s.time_ms)) return;
  last_move_ = s.time_ms;
  report(s, true, false);
}

void PointerTracker::left(const PointerSample& s) { report(s, false, false); }

void PointerTracker::menu_ended(const PointerSample& s) {
  // The far edges count as outside: with width 200, x = 199.5 is inside and 200 is not.
  const bool inside = s.x >= 0 && s.y >= 0 && s.x < s.width && s.y < s.height;
  report(s, inside, true);
}

void PointerTracker::report(const PointerSample& s, bool inside, bool menu_ended) {
  if (!report_) return;
  report_(PointerReport{inside, s.key_window, s.app_active, menu_ended, view_fraction(s.x, s.width),
                        view_fraction(s.y, s.height)});
}

}  // namespace platform::webview
