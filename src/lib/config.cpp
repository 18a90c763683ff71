/*
 * Builds the two values that configure the framework, purely from constants compiled into the
 * program. app_config() gathers the window descriptions, identity, content security policy, asset
 * scope and updater entry; app_grants() separately flattens the operation table into one grant per
 * operation. The window labels tie the two together: grants name "main" and "overlay" as plain
 * text, so a label changed in a window function has to change in app_grants() as well. Both return
 * a fresh value at each call, while the operation table is built once and shared.
 */
#include "lib/config.hpp"

#include <string>
#include <vector>

namespace lib {

namespace wv = platform::webview;

namespace {

// The public half of the update signing key: the base64 text of its two-line key file.
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjc5QUE5QjA0QkQ3QTQwNgpSV1FHcE5kTHNLbWFKM0Q2aVhLYX"
    "lvQVZKMHZlSnNZWnFTYUlrU0hTbmVjNGJhdlVLcEMrS0ptbAo=";

// The framed window, shown as soon as it exists. It opens at 1080 by 720 and can shrink to 720 by
// 520, so the page's layout has to hold down to that size.
wv::WindowConfig main_window() {
  wv::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Orvenna";
  w.visible = true;
  w.size = {1080, 720};
  w.min_size = wv::Size{720, 520};
  w.decorations = true;
  w.background_color = wv::Rgba{247, 248, 250, 255};
  w.shadow = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.accept_first_mouse = false;
  w.theme = wv::Theme::Light;
  w.drag_drop_enabled = true;
  return w;
}

// Loads the same index.html as the main window, so the URL does not tell the page which window it
// is in; the label does. It is created hidden, so nothing appears until other code shows it.
wv::WindowConfig overlay_window() {
  wv::WindowConfig w;
  w.label = "overlay";
  w.url = "index.html";
  w.title = "Orvenna";
  w.visible = false;
  w.size = {600, 190};
  w.min_size = wv::Size{360, 52};
  w.decorations = false;
  w.background_color = wv::Rgba{255, 255, 255, 255};
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  // The click that activates the window also reaches the page, so an overlay control responds at
  // once while another application has the focus.
  w.accept_first_mouse = true;
  w.theme = wv::Theme::Light;
  w.drag_drop_enabled = true;
  return w;
}

// Operations by group, under the names the framework gives them.
const std::vector<std::pair<std::string, std::vector<std::string>>>& granted_operations() {
  // Initialised on the first call and kept until the process ends, so the returned reference stays
  // valid. An operation left out of this table gets no grant.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> ops = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "framework_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"global_shortcut", {"is_registered", "register", "unregister"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"log", {"log"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "set_min_size",
        "set_position",
        "set_resizable",
        "set_size",
        "set_title",
        "show",
        "start_dragging",
        "theme",
        "title"}},
  };
  return ops;
}

}  // namespace

wv::AppConfig app_config() {
  wv::AppConfig c;
  // Filled by position: two strings swapped here would still compile. setup() passes the
  // identifier and the product name to the keyring, so a changed identifier would look for the
  // stored service keys under another name.
  c.identity = {
      "Orvenna",
      OV_VERSION,
      "app.orvenna.desktop",
      "Mac app for real-time AI live interpretation with captions and translated speech in any meeting app.",
      "orvenna",
  };
  c.windows = {main_window(), overlay_window()};
  // A directive listed here replaces default-src for its kind of load and adds nothing to it,
  // which is why each one repeats 'self'. Scripts have no entry and fall back to default-src, so
  // an inline script is refused while an inline style is accepted.
  c.csp = {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", kServiceApiOrigin, "ipc:", "http://ipc.localhost"}},
      {"img-src", {"'self'", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"media-src", {"'self'", "asset:", "http://asset.localhost"}},
  };
  c.asset_protocol_enabled = true;
  // The "**" endings take in nested folders. The leading $ names are stored as text; nothing in
  // this function expands them.
  c.asset_scope = {"$RUNTIME/orvenna/**", "$APPCACHE/voice-preview/**", "$APPCACHE/engine-test/**"};
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1430";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
             "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  c.plugins = wv::Json::object();
  // setup() reads the updater's settings back from this plugins object.
  c.plugins["updater"] = {{"endpoints", {kUpdateManifestUrl}}, {"pubkey", kUpdatePublicKey}};
  return c;
}

wv::GrantSet app_grants() {
  std::vector<wv::Grant> grants;
  for (const auto& [group, ops] : granted_operations()) {
    // The group prefix keeps equal names apart: "get" becomes both "menu.get" and "store.get".
    // Both windows receive the same grants, so an operation added for one page is open to the
    // other too.
    for (const auto& op : ops) grants.push_back({group + "." + op, {"main", "overlay"}});
  }
  return wv::GrantSet(std::move(grants));
}

}  // namespace lib
