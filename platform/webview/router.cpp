/*
 * Turns a page's text message into one operation and one reply. Router::receive parses the text
 * and hands a valid call to invoke, which splits on the command's prefix: prefixed commands go to
 * plugin_call, the rest to the application's handler. plugin_call checks the grants, picks a group
 * function such as window_call or a registered plugin, and turns its return value into a resolve
 * and its exceptions into a reject. The group functions therefore never see a resolver: they
 * return JSON or throw. The Resolver made in invoke carries the message id and reply function
 * through whichever branch is taken.
 */
#include "platform/webview/router.hpp"

#include <fmt/format.h>

#include "platform/webview/app_core.hpp"

namespace platform::webview {

namespace {

// plugin_call strips this many characters without looking again, so it must only be reached
// through the prefix test in invoke.
constexpr std::string_view kPluginPrefix = "plugin:";
// The version of this framework stand-in, answered to the page's framework version query.
constexpr const char* kFrameworkVersion = "1.0.0";

Json size_json(const Size& s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(const Position& p) { return Json{{"x", p.x}, {"y", p.y}}; }

// The three argument readers throw instead of defaulting, and plugin_call sends the text back as
// the call's error. Arguments that are not an object count as missing, and so does a value of the
// wrong type: "5" does not pass as a number.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    throw Error(fmt::format("missing text argument `{}`", key));
  }
  return args[key].get<std::string>();
}

double number_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) {
    throw Error(fmt::format("missing number argument `{}`", key));
  }
  return args[key].get<double>();
}

bool bool_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_boolean()) {
    throw Error(fmt::format("missing boolean argument `{}`", key));
  }
  return args[key].get<bool>();
}

// Answers from the configured identity alone. An unknown operation throws UnsupportedOperation,
// which plugin_call turns into the unsupported text naming the full command.
Json app_call(AppCore& core, std::string_view op) {
  const auto& id = core.config.identity;
  if (op == "name") return id.product_name;
  if (op == "version") return id.version;
  if (op == "identifier") return id.identifier;
  if (op == "framework_version") return kFrameworkVersion;
  if (op == "supports_multiple_windows") return true;
  throw UnsupportedOperation(std::string(op));
}

Json event_call(AppCore& core, std::string_view op, const Json& args) {
  if (op == "emit") {
    // A missing payload is sent as JSON null, so an event without data is still emitted.
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
    // The null target addresses no particular window. Unlike emit_to below, an error text returned
    // here is passed on to the page.
    if (auto err = core.emit(nullptr, text_arg(args, "event"), payload)) throw Error(*err);
    return nullptr;
  }
  if (op == "emit_to") {
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
    std::string target = text_arg(args, "target");
    // A page may address a window that is not open; the event is then simply not delivered.
    core.emit(&target, text_arg(args, "event"), payload);
    return nullptr;
  }
  // Subscriptions live in the page: every event is delivered to its window and the page's own
  // listener table picks the handlers, so the core only acknowledges them.
  if (op == "listen" || op == "unlisten") return nullptr;
  throw UnsupportedOperation(std::string(op));
}

// Reads and changes one window. Operations that change it go through the Window methods, whose
// Error for a destroyed window or a refused change becomes the page's error; queries answer from a
// snapshot.
Json window_call(AppCore& core, std::string_view op, const Json& args, const Caller& caller) {
  if (op == "get_all_windows") {
    Json labels = Json::array();
    // The shared lock keeps the window list from changing during the loop. Labels are constant, so
    // no window's own lock is needed.
    std::shared_lock lock(core.windows_mutex);
    for (const auto& w : core.windows) labels.push_back(w->label());
    return labels;
  }
  // An operation acts on the calling window unless it names another.
  std::string label = caller.label;
  // A label that is not text is ignored and the call falls back to the calling window.
  if (args.is_object() && args.contains("label") && args["label"].is_string()) label = args["label"];
  auto window = core.find_window(label);
  if (!window) throw Error(fmt::format("window not found: {}", label));
  // One copy taken under the window's lock serves the queries below, so a query never reads a
  // half-made change.
  const WindowState st = window->state();
  const WindowConfig& s = st.settings;
  // The comma form runs the void operation first and then returns JSON null as the call's value.
  if (op == "hide") return window->hide(), Json();
  if (op == "show") return window->show(), Json();
  if (op == "set_focus") return window->set_focus(), Json();
  // Both numbers are read before the window is touched, so a missing height leaves the size as it
  // was.
  if (op == "set_size") return window->set_size({number_arg(args, "width"), number_arg(args, "height")}), Json();
  // Leaving out `width` clears the minimum. Once it is present, both dimensions must be numbers,
  // or the call fails without changing anything.
  if (op == "set_min_size") {
    if (args.is_object() && args.contains("width")) {
      window->set_min_size(Size{number_arg(args, "width"), number_arg(args, "height")});
    } else {
      window->set_min_size(std::nullopt);
    }
    return nullptr;
  }
  if (op == "set_position") return window->set_position({number_arg(args, "x"), number_arg(args, "y")}), Json();
  if (op == "set_resizable") return window->set_resizable(bool_arg(args, "value")), Json();
  if (op == "set_title") return window->set_title(text_arg(args, "title")), Json();
  if (op == "start_dragging") return window->start_dragging(), Json();
  if (op == "internal_toggle_maximize") return window->toggle_maximize(), Json();
  if (op == "is_visible") return s.visible;
  if (op == "is_focused") return st.focused;
  if (op == "is_minimized") return st.minimized;
  if (op == "is_maximized") return s.maximized;
  if (op == "is_fullscreen") return s.fullscreen;
  if (op == "is_resizable") return s.resizable;
  if (op == "is_decorated") return s.decorations;
  if (op == "is_always_on_top") return s.always_on_top;
  if (op == "is_closable") return s.closable;
  if (op == "is_maximizable") return s.maximizable;
  if (op == "is_minimizable") return s.minimizable;
  if (op == "is_enabled") return true;
  // The record keeps a single size and a single position, so the inner and outer queries give the
  // same answer.
  if (op == "inner_size" || op == "outer_size") return size_json(s.size);
  // A window whose position was never set reports the default Position.
  if (op == "inner_position" || op == "outer_position") return position_json(s.position.value_or(Position{}));
  if (op == "scale_factor") return st.scale_factor;
  if (op == "title") return s.title;
  // An unset theme is reported as light.
  if (op == "theme") return (s.theme && *s.theme == Theme::Dark) ? "dark" : "light";
  throw UnsupportedOperation(std::string(op));
}

}  // namespace

std::string Router::not_found_text(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

std::string Router::refused_text(std::string_view cmd, std::string_view label) {
  return fmt::format("{} not allowed: no grant for window {}", cmd, label);
}

std::string Router::unsupported_text(std::string_view cmd) {
  return fmt::format("{} is not supported on this platform", cmd);
}

namespace {

// The id of an invoke message, if it is one.
std::optional<Json> invoke_id(const Json& message) {
  // A number or a text is accepted as id. The id is returned as a copy, so it outlives the message
  // and can be moved into a Resolver.
  if (!message.is_object()) return std::nullopt;
  auto kind = message.find("kind");
  auto id = message.find("id");
  if (kind == message.end() || *kind != "invoke" || id == message.end() || !(id->is_number() || id->is_string())) {
    return std::nullopt;
  }
  return *id;
}

// The message's top level alone, every nested value left out: enough to answer a call whose
// arguments cannot be read.
Json top_level(std::string_view message) {
  // The outermost object starts at depth 0 and is kept; an object or array that starts deeper is
  // discarded. From {"kind":"invoke","id":7,"args":{"a":[1]}} the kind and the id 7 remain, which
  // is all invoke_id needs.
  auto shallow = [](int depth, Json::parse_event_t event, Json&) {
    return depth == 0 || (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start);
  };
  // The final false turns parse exceptions off: unreadable text gives a discarded value, which is
  // not an object, so invoke_id finds no id in it.
  return Json::parse(message.begin(), message.end(), shallow, false);
}

}  // namespace

void Router::receive(const Caller& caller, std::string_view message, ReplyFn reply) {
  Json parsed;
  try {
    parsed = parse_outside(message);
  } catch (const JsonTooDeep& e) {
    // The full parse gave up, so the id is looked for in the top level only. With an id the page
    // gets an error reply; without one there is nobody to answer.
    if (auto id = invoke_id(top_level(message))) {
      Resolver(std::move(*id), std::move(reply)).reject(e.what());
    } else {
      core_.log.warn("webview", "dropped a message nested too deeply from window {}", caller.label);
    }
    return;
  }
  auto id = invoke_id(parsed);
  if (!id) {
    core_.log.warn("webview", "dropped a malformed message from window {}", caller.label);
    return;
  }
  // From here on the id is known, so even a missing command name must be answered and not just
  // logged.
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) {
    Resolver(std::move(*id), std::move(reply)).reject("invoke without a command name");
    return;
  }
  auto args = parsed.find("args");
  // Absent arguments become an empty object, so handlers can look up keys without first checking
  // for null.
  invoke(caller, std::move(*id), cmd->get<std::string>(), args != parsed.end() ? std::move(*args) : Json::object(),
         std::move(reply));
}

void Router::invoke(const Caller& caller, Json id, std::string cmd, Json args, ReplyFn reply) {
  Resolver resolver(std::move(id), std::move(reply));
  // Searching backwards from position 0 can match only at the start, so a command that merely
  // contains the prefix later on stays an application command.
  if (cmd.rfind(kPluginPrefix, 0) == 0) {
    plugin_call(caller, cmd, args, resolver);
    return;
  }
  // The invocation gets a copy of the resolver; the local one stays here to reject when the
  // handler throws or declines.
  Invocation invocation{std::move(cmd), std::move(args), std::nullopt,
                        caller.label,   resolver,        AppHandle(core_.self.lock())};
  bool taken = false;
  try {
    // With no handler installed, `taken` stays false and the command is answered as not found,
    // just as when the handler declines it.
    taken = core_.invoke && core_.invoke(invocation);
  } catch (const std::exception& e) {
    // A handler that throws after taking the call still owes one answer.
    resolver.reject(e.what());
    return;
  }
  // The name is read from the invocation because `cmd` was moved into it.
  if (!taken) resolver.reject(not_found_text(invocation.cmd));
}

void Router::plugin_call(const Caller& caller, std::string_view cmd, const Json& args, const Resolver& resolver) {
  // For "plugin:window.set_size" the name is "window.set_size"; the dot at index 6 splits it into
  // group "window" and operation "set_size". Only the first dot counts, so later ones stay in the
  // operation.
  std::string_view name = cmd.substr(kPluginPrefix.size());
  auto dot = name.find('.');
  // The grant check comes before any dispatch, so an ungranted operation is refused in the same
  // words whether or not it exists. A name without a dot gets that refusal too.
  if (dot == std::string_view::npos || !core_.grants.allows(name, caller.label, caller.local)) {
    resolver.reject(refused_text(cmd, caller.label));
    return;
  }
  std::string_view group = name.substr(0, dot);
  std::string_view op = name.substr(dot + 1);
  try {
    Json value;
    if (group == "app") {
      value = app_call(core_, op);
    } else if (group == "event") {
      value = event_call(core_, op, args);
    } else if (group == "window") {
      // The built-in groups are matched first, so a plugin registered as "app", "event" or
      // "window" is not reached from here.
      value = window_call(core_, op, args, caller);
    } else if (Plugin* plugin = core_.find_plugin(group)) {
      value = plugin->call(op, args, caller);
    } else {
      throw UnsupportedOperation(std::string(op));
    }
    resolver.resolve(std::move(value));
  } catch (const UnsupportedOperation&) {
    resolver.reject(unsupported_text(cmd));
  } catch (const std::exception& e) {
    resolver.reject(e.what());
  }
}

}  // namespace platform::webview
