/*
 * Connects the native overlay layer to the application: it reads the corner radius from the
 * embedded design tokens, forwards pointer reports as events to the overlay page, and switches the
 * window between its floating and shareable looks. install hands a heap-allocated Context to the
 * native layer, which passes it back to pointer with each report and to drop_context at release.
 * set_overlay_shareable runs switch_chrome on the main thread and awaits its answer through a
 * channel.
 */
#include "overlay_pointer/overlay_pointer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "error/ov_error.hpp"
#include "platform/webview/browser/embedded_ui.hpp"
#include "rt/channel.hpp"

namespace overlay_pointer {

namespace wv = platform::webview;

wv::Json to_json(const Pointer& p) { return wv::Json{{"inside", p.inside}, {"x", p.x}, {"y", p.y}}; }

namespace {

// "<what> at line L column C" for the byte the reader stopped at (1-based, as it counts).
std::string reader_error(std::string_view text, const wv::Json::parse_error& e) {
  std::string what = e.what();
  // The library's own prefix and position are replaced by ours.
  if (auto colon = what.find(": "); what.rfind("[json.exception.parse_error", 0) == 0 && colon != std::string::npos) {
    what = what.substr(colon + 2);
  }
  std::size_t line = 1, column = 0;
  const std::size_t end = std::min<std::size_t>(e.byte, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

double parse_decimal(std::string_view text) {
  if (text.empty()) throw OvError::other("cannot parse float from empty string");
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so one is removed. The check below then refuses
  // "+-1", which would otherwise read as -1.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (text.front() == '+' && (digits.front() == '+' || digits.front() == '-'))) {
    throw OvError::other("invalid float literal");
  }
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requiring the end to be reached rejects trailing text: "12em" stops after the 2 and is
  // invalid.
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw OvError::other("invalid float literal");
  }
  // Out of range reads as infinity or zero, as a decimal reader of doubles gives it.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(digits).c_str(), nullptr);
  return value;
}

}  // namespace

// {"radius":{"base":{"$value":"12px"}}} walks three keys to "12px", loses the suffix and gives 12.
// A missing key leaves the text empty, so parse_decimal throws instead of a default being used.
double corner_radius_from(std::string_view tokens) {
  wv::Json doc;
  try {
    doc = wv::Json::parse(tokens);
  } catch (const wv::Json::parse_error& e) {
    throw OvError::other(reader_error(tokens, e));
  }
  std::string value;
  const wv::Json* at = &doc;
  for (const char* key : {"radius", "base", "$value"}) {
    // The key is tested first because operator[] on a const object has no defined result for a
    // missing key.
    if (!at->is_object() || !at->contains(key)) {
      at = nullptr;
      break;
    }
    at = &(*at)[key];
  }
  if (at != nullptr && at->is_string()) value = at->get<std::string>();
  std::string_view number = value;
  if (number.size() >= 2 && number.substr(number.size() - 2) == "px") number.remove_suffix(2);
  return parse_decimal(number);
}

double overlay_corner_radius() {
  const auto* file = wv::browser::find_embedded_ui("design-tokens.json");
  // A missing file becomes empty text, which the JSON reader rejects, so the caller sees a parse
  // error.
  return corner_radius_from(file != nullptr ? file->bytes : std::string_view());
}

void pointer(void* context, bool inside, bool /*key_window*/, bool /*app_active*/, bool menu_ended, double x,
             double y) {
  auto* ctx = static_cast<Context*>(context);
  if (ctx == nullptr) return;
  // Reports that arrive after the application is gone are dropped here.
  auto app = ctx->app.lock();
  if (!app) return;
  (void)app->emit_json_to("overlay", "overlay-pointer", to_json(Pointer{inside, x, y}));
  if (menu_ended) (void)app->emit_json_to("overlay", "overlay-menu-closed", nullptr);
}

void drop_context(void* context) { delete static_cast<Context*>(context); }

void install(const wv::AppHandle& app) {
  // The framework's own error when the window is missing.
  wv::NativeWindow native = app.native_window("overlay");
  // Read before the Context is allocated, so a throw from the tokens leaks nothing.
  const double radius = overlay_corner_radius();
  auto* context = new Context{app.downgrade()};
  if (!ov_overlay_pointer_install(&native, &pointer, context, &drop_context, radius)) {
    // A refused install leaves ownership here, so the context is freed before throwing.
    drop_context(context);
    throw OvError::other("Could not track the caption window pointer");
  }
}

namespace {

// The window steps, on the main thread; the error text, or none.
std::optional<std::string> switch_chrome(const wv::AppHandle& app, bool shareable, double radius,
                                         const ChromeSwitch& chrome) {
  auto window = app.window("overlay");
  if (!window) return fmt::format("window not found: {}", "overlay");
  // A copy taken before the setters run, so restore has the earlier values.
  const wv::WindowConfig before = window->state().settings;
  // Counts the setters that succeeded. If set_decorations throws, it is 2, and restore resets
  // always-on-top and the taskbar hint only; a refused chrome finds 3 and resets all three.
  int changed = 0;
  auto restore = [&] {
    // Best effort: the window that refused a change may refuse its undoing too.
    try {
      if (changed > 0) window->set_always_on_top(before.always_on_top);
      if (changed > 1) window->set_skip_taskbar(before.skip_taskbar);
      if (changed > 2) window->set_decorations(before.decorations);
    } catch (const std::exception&) {
    }
  };
  try {
    window->set_always_on_top(!shareable);
    ++changed;
    window->set_skip_taskbar(!shareable);
    ++changed;
    window->set_decorations(shareable);
    ++changed;
    wv::NativeWindow native = app.native_window("overlay");
    if (!chrome(&native, shareable, radius)) {
      restore();
      return "Could not update caption window chrome";
    }
  } catch (const std::exception& e) {
    restore();
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

rt::Task<void> set_overlay_shareable(wv::AppHandle app, std::string caller, bool shareable, ChromeSwitch chrome) {
  if (caller != "overlay") throw OvError::other("only the caption overlay can switch shareable mode");
  // Computed before anything is posted, so bad tokens fail the command with the window untouched.
  const double radius = overlay_corner_radius();
  auto channel = rt::unbounded_channel<std::optional<std::string>>();
  auto rx = std::move(channel.second);
  // The sender travels with the task: a task the loop drops closes the channel unanswered.
  app.run_on_main_thread([tx = std::move(channel.first), app, shareable, radius, chrome = std::move(chrome)]() mutable {
    (void)tx.try_send(switch_chrome(app, shareable, radius, chrome));
  });
  auto result = co_await rx.recv();
  if (!result) throw OvError::other("Could not update caption window chrome");
  if (*result) throw OvError::other(**result);
}

}  // namespace overlay_pointer
