/*
 * Connects the application core to a local server: attach fills the server's options with
 * callbacks into the app and starts it, and the other methods mostly pass their calls on to that
 * server. Page messages travel through on_message to the router together with a reply function,
 * while deliver carries core events the other way. The callbacks hold the app weakly and lock it
 * on each call, so one that runs after the app is gone has no effect on it. Until attach has run
 * there is no server, and messages are dropped.
 */
#include "platform/webview/browser/browser_backend.hpp"

#include <cstdlib>

#include "platform/webview/browser/server.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/router.hpp"

namespace platform::webview::browser {

namespace {

Json optional_size(const std::optional<Size>& s) {
  if (!s) return nullptr;
  return Json{{"width", s->width}, {"height", s->height}};
}

// What a test may check of a window: its record as the core keeps it, chrome and drags included.
Json window_record(const Window& window) {
  // One copy of the state feeds the whole record, so its fields belong to the same moment even if
  // another thread changes the window meanwhile.
  const WindowState st = window.state();
  const WindowConfig& c = st.settings;
  Json position = nullptr;
  if (c.position) position = Json{{"x", c.position->x}, {"y", c.position->y}};
  Json background = nullptr;
  if (c.background_color) {
    const Rgba& b = *c.background_color;
    background = Json::array({b.r, b.g, b.b, b.a});
  }
  return Json{{"label", window.label()},
              {"visible", c.visible},
              {"focused", st.focused},
              {"minimized", st.minimized},
              {"maximized", c.maximized},
              {"size", optional_size(c.size)},
              {"minSize", optional_size(c.min_size)},
              {"maxSize", optional_size(c.max_size)},
              {"position", position},
              {"title", c.title},
              {"resizable", c.resizable},
              {"decorations", c.decorations},
              {"alwaysOnTop", c.always_on_top},
              {"skipTaskbar", c.skip_taskbar},
              {"transparent", c.transparent},
              {"shadow", c.shadow},
              {"backgroundColor", background},
              {"cornerRadius", st.corner_radius},
              {"pointerTracked", st.pointer_tracked},
              {"drags", st.drags}};
}

}  // namespace

BrowserBackend::BrowserBackend(BrowserOptions options) : options_(options) {}

BrowserBackend::~BrowserBackend() {
  // Stopped while the members are still alive, since on_message reaches server_ through this.
  if (server_) server_->stop();
}

void BrowserBackend::attach(const AppHandle& app) {
  app_ = app.downgrade();
  ServerOptions o;
  o.log = app.log();
  o.port = options_.port;
  for (const auto& w : app.config().windows) o.labels.push_back(w.label);
  o.policy = app.config().csp_text();
  // A strong handle in the callbacks would keep alive the core that owns this backend, and through
  // it the server holding them, so none would be released.
  WeakAppHandle weak = app_;
  o.resolve_asset = [weak](const std::filesystem::path& requested) -> std::optional<std::filesystem::path> {
    // The switch is read on each request; with the asset protocol off, a path is refused without
    // asking the resolver.
    if (auto a = weak.lock(); a && a->config().asset_protocol_enabled) return a->assets().resolve(requested);
    return std::nullopt;
  };
  o.on_message = [this, weak](const std::string& label, std::string message, std::function<void(std::string)> reply) {
    auto a = weak.lock();
    if (!a || !server_) return;
    // The server accepted this socket only from the page's own origin.
    a->router().receive(Caller{label, server_->origin(), true}, message, std::move(reply));
  };
  o.on_connection = [weak](const std::string& label, bool connected) {
    if (!connected) return;
    auto a = weak.lock();
    if (!a) return;
    // A page that opened its socket has loaded, as a native web view would report it.
    a->run_on_main_thread([weak, label] {
      if (auto app = weak.lock()) {
        app->page_loaded(label, PageLoad::Started);
        app->page_loaded(label, PageLoad::Finished);
      }
    });
  };
  if (options_.test_hooks) {
    o.on_test_emit = [weak, log = o.log](std::string body) {
      auto a = weak.lock();
      if (!a) return;
      Json message;
      try {
        message = parse_outside(body);
      } catch (const JsonTooDeep& e) {
        a->log().warn("webview", "test event refused: {}", e.what());
        return;
      }
      // A body without a string "event" is ignored silently. A missing payload becomes null, and a
      // target that is not a string is treated as absent, so the event then goes out through
      // emit_json.
      if (!message.is_object() || !message.contains("event") || !message["event"].is_string()) return;
      Json payload = message.contains("payload") ? message["payload"] : Json();
      std::optional<std::string> failed;
      if (message.contains("target") && message["target"].is_string()) {
        failed = a->emit_json_to(message["target"].get<std::string>(), message["event"].get<std::string>(), payload);
      } else {
        failed = a->emit_json(message["event"].get<std::string>(), payload);
      }
      if (failed) log.warn("webview", "test event refused: {}", *failed);
    };
  }
  // The world hook needs both the switch and a function; a function given without the switch is
  // never installed.
  if (options_.test_hooks && options_.test_world) o.on_test_world = options_.test_world;
  if (options_.test_hooks) {
    o.on_test_windows = [weak] {
      Json all = Json::array();
      if (auto a = weak.lock()) {
        for (const auto& w : a->windows()) all.push_back(window_record(*w));
      }
      return all.dump();
    };
  }
  // Copied out first, because o is moved into the server on the next line and the log is still
  // needed after that.
  const LogSink log = o.log;
  // server_ is set before start, so a message arriving at once finds it; on_message drops messages
  // while it is null.
  server_ = std::make_unique<Server>(std::move(o));
  server_->start();
  log.info("webview", "browser backend listening on 127.0.0.1:{}", server_->port());
}

void BrowserBackend::create_window(Window& window) {
  // The address holds the run's token: it goes to the terminal only, never to the log.
  if (options_.announce && server_) {
    std::fprintf(options_.announce, "window %s: %s\n", window.label().c_str(),
                 server_->window_url(window.label()).c_str());
    // Flushed at once, since output to a pipe or file is buffered and a program waiting for the
    // address would not see it.
    std::fflush(options_.announce);
  }
}

void BrowserBackend::deliver(const std::string& label, std::string message) {
  if (server_) server_->send(label, std::move(message));
}

bool BrowserBackend::is_local_origin(std::string_view origin) const { return server_ && origin == server_->origin(); }

std::uint16_t BrowserBackend::port() const { return server_ ? server_->port() : 0; }

std::string BrowserBackend::window_url(const std::string& label) const {
  return server_ ? server_->window_url(label) : std::string();
}

std::unique_ptr<Backend> make_browser_backend(std::uint16_t port,
                                              std::function<std::string(std::string body)> test_world) {
  const char* hooks = std::getenv("OV_BROWSER_TEST_HOOKS");
  BrowserOptions options;
  options.port = port;
  options.test_world = std::move(test_world);
  // Only the exact value "1" turns the hooks on; unset, empty or "true" leaves them off.
  options.test_hooks = hooks && std::string_view(hooks) == "1";
  return std::make_unique<BrowserBackend>(options);
}

}  // namespace platform::webview::browser
