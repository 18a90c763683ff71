#pragma once
// The fixed description of the application the framework reads at start-up: identity, windows,
// content security policy, asset scopes and plugin settings. The application supplies the values;
// the framework never changes them while the program runs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/json.hpp"

namespace platform::webview {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

// Every setting a window is created with. Defaults are the framework's own.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title;
  bool create = true;
  bool visible = true;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<Position> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool transparent = false;
  std::optional<Rgba> background_color;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool focusable = true;
  bool accept_first_mouse = false;
  std::optional<Theme> theme;  // none: follow the system
  bool drag_drop_enabled = true;
  // Web-view settings that stay at the framework's defaults unless set.
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  std::optional<std::string> parent;
  std::optional<Position> traffic_light_position;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<bool> devtools;  // none: the build's default
};

// One directive of the content security policy with its sources, in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  // Folder patterns the asset protocol may serve; "$TEMP", "$APPCACHE" and "$RUNTIME" are resolved at run time.
  std::vector<std::string> asset_scope;
  bool asset_protocol_enabled = true;
  std::string frontend_dist;  // the embedded page's build folder
  std::string dev_url;        // the development server, used by development builds
  std::vector<std::string> icons;
  // Plugin settings by plugin name ("updater": {...}).
  Json plugins = Json::object();

  // The policy as one header value: directives in order, separated by "; ".
  std::string csp_text() const;
  const WindowConfig* window(const std::string& label) const;
};

}  // namespace platform::webview
