#pragma once
// Pointer tracking over a window's view, for floating windows that follow the pointer while the
// program is not the active one. A backend feeds the tracker its native crossing and motion
// events; the tracker throttles the moves on the window system's own event clock (never on the
// wall clock, so a burst the system queued is judged by when it happened) and turns positions into
// fractions of the view.

#include <cstdint>
#include <functional>

namespace platform::webview {

// One report: the pointer's place as fractions of the view (left and top edges are 0, right and
// bottom are 1; not clamped, 0 when the view has no extent), whether it is inside, whether the
// view's window holds the keyboard focus, whether the program is the active one, and whether the
// report follows a pop-up menu that just closed.
struct PointerReport {
  bool inside = false;
  bool key_window = false;
  bool app_active = false;
  bool menu_ended = false;
  double x = 0;
  double y = 0;
};

// A native pointer event over the view: its time in milliseconds on the window system's clock
// (which wraps at 2^32), its place in view coordinates (y grows downwards) and the view's extent.
struct PointerSample {
  std::uint32_t time_ms = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool key_window = false;
  bool app_active = false;
};

// Moves closer together than this are dropped.
inline constexpr std::uint32_t kPointerMoveIntervalMs = 50;

// Whether a move at `now` comes at least the interval after the report at `last`, across a wrap of
// the clock.
constexpr bool pointer_move_due(std::uint32_t last, std::uint32_t now,
                                std::uint32_t interval_ms = kPointerMoveIntervalMs) {
  return static_cast<std::uint32_t>(now - last) >= interval_ms;
}

// `position` as a fraction of `extent`; 0 when the extent is not positive.
constexpr double view_fraction(double position, double extent) { return extent > 0 ? position / extent : 0.0; }

// The tracker of one view. It lives as long as the view keeps it: installing another on the same
// view destroys this one, and destroying it runs `release` exactly once. Main thread only.
class PointerTracker {
 public:
  using Report = std::function<void(const PointerReport&)>;
  PointerTracker(Report report, std::function<void()> release);
  ~PointerTracker();
  PointerTracker(const PointerTracker&) = delete;
  PointerTracker& operator=(const PointerTracker&) = delete;

  // The pointer entered the view: always reported, and the reference for the next moves.
  void entered(const PointerSample& s);
  // A move: reported when it comes at least the interval after the last enter or reported move.
  void moved(const PointerSample& s);
  // The pointer left the view: always reported; the reference stays.
  void left(const PointerSample& s);
  // A pop-up menu of the view closed: the pointer's place now, inside when it lies within the view.
  void menu_ended(const PointerSample& s);

 private:
  void report(const PointerSample& s, bool inside, bool menu_ended);

  Report report_;
  std::function<void()> release_;
  std::uint32_t last_move_ = 0;
};

}  // namespace platform::webview
