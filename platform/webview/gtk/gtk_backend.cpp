/*
 * Shows the framework's windows with GTK and WebKitGTK: a Window record gets a View that holds a
 * native window and its web page. State runs both ways, as apply() pushes record changes to GTK
 * and signal handlers write native changes back through record(). Messages for a page wait in the
 * View's queue until drain() evaluates them; the page's own messages go to the router and are
 * answered through PendingReply. Other threads reach GTK by way of on_main() or the waker. open()
 * comes first, then attach(), which makes the web context create_window() needs, then run() or
 * spin().
 */
#include "platform/webview/gtk/gtk_backend.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/webview/browser/http_rules.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/router.hpp"

namespace platform::webview::gtk {

namespace {

constexpr const char* kPageScheme = "ov";
constexpr const char* kAssetScheme = "asset";
// The trailing slash closes the host name, so a longer host that merely begins with "localhost"
// does not match. Page serving, the navigation check and the caller's origin all test against this
// prefix.
constexpr std::string_view kPagePrefix = "ov://localhost/";
constexpr std::string_view kAssetPrefix = "asset://localhost";
constexpr const char* kTrackerKey = "ov-overlay-pointer";
// A media element asks for open-ended ranges; one answer carries at most this much, and says so
// in its Content-Range, so a long recording is never read into memory whole.
constexpr std::uint64_t kMaxRangeBytes = 8u << 20;
// Event text handed to a page in one evaluation at most (one message may exceed it alone).
constexpr std::size_t kDrainBatchBytes = 64u << 10;

// Runs `fn` once on the GTK main thread, always later, never inside the caller (even when the
// caller is the main thread): deliver() must only queue, and work queued here keeps its order.
void on_main(std::function<void()> fn) {
  // The function moves to the heap because a C callback carries one pointer. GLib calls the
  // destroy function when the source is removed, so the task is freed whether or not it got to
  // run.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One pending answer to a page's script message. Released on the main thread only, as WebKit
// objects must be.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace

// One window's native side. GTK signals hold a raw pointer to it, so a View must stay alive until
// its gtk_window is destroyed; posted tasks hold weak pointers and do nothing once it is gone. The
// mutex guards queue, drain_posted, page_ready and apply_posted, while the widgets and the applied
// state are for the main thread.
struct View {
  std::string label;
  std::weak_ptr<Window> window;
  GtkWidget* gtk_window = nullptr;
  GtkWidget* web = nullptr;
  GtkBackend::Impl* impl = nullptr;

  // The page's event queue: filled from any thread, drained on the main thread.
  std::mutex mutex;
  std::deque<std::string> queue;
  // Set while a drain is waiting in the main loop, so a burst of deliver() calls posts one task
  // instead of one per message.
  bool drain_posted = false;
  // False between a load's start and its finish. Messages stay queued meanwhile, because a script
  // run then could meet a document without its receiver.
  bool page_ready = false;

  // What was last applied natively, so each change touches only what changed.
  std::optional<WindowState> applied;
  bool apply_posted = false;
  std::uint32_t last_press = 0;  // time of the last button press on the page
  // Size and radius of the shape last cut; -1 matches no real value, so the first reshape() goes
  // through.
  int shape_width = -1, shape_height = -1;
  double shape_radius = -1;
};

// The backend's state and its GTK callbacks. Callbacks get the Impl or a View as a plain pointer,
// so ~GtkBackend has to undo windows, waker and wake source before the Impl is freed.
struct GtkBackend::Impl {
  GtkOptions options;
  GtkApplication* gapp = nullptr;
  // True when another running instance owns the application name and this launch was passed on to
  // it.
  bool remote = false;
  WeakAppHandle app;
  LogSink log;
  WebKitWebContext* context = nullptr;
  std::string policy;

  // Guards the map, not the Views in it. Calls that can emit signals are made after it is
  // released, since handlers such as on_focus take this non-recursive mutex themselves.
  mutable std::mutex views_mutex;
  std::map<std::string, std::shared_ptr<View>> views;

  MainLoop* loop = nullptr;
  std::atomic<bool> wake_posted{false};
  std::atomic<guint> wake_source{0};  // the pending wake-up, removed if the backend goes first
  // Set by run_pending() when the loop ends; from then on no more work is taken from it.
  std::optional<int> exit_code;
  GMainLoop* gloop = nullptr;

  std::shared_ptr<View> view(const std::string& label) const {
    std::lock_guard lock(views_mutex);
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second;
  }
  const browser::EmbeddedFile* find_file(std::string_view path) const {
    // A lookup given in the options replaces the embedded one entirely: a miss there does not fall
    // back.
    return options.find_file ? options.find_file(path) : browser::find_embedded_ui(path);
  }

  // ---- the main loop

  void install_waker(MainLoop& l) {
    if (loop == &l) return;
    loop = &l;
    l.set_waker([this] {
      // The first wake-up posts an idle source and later ones return here until run_pending()
      // clears the flag, so a hundred wake-ups before the next turn cost one source.
      if (wake_posted.exchange(true)) return;
      wake_source = g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->wake_source = 0;
            self->run_pending();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    });
  }

  void run_pending() {
    // Cleared before the work runs: a wake-up that arrives during loop->run_pending() then posts a
    // new turn. Clearing it afterwards would swallow that wake-up and leave its work waiting.
    wake_posted = false;
    if (!loop || exit_code) return;
    if (auto code = loop->run_pending()) {
      exit_code = code;
      if (gloop) g_main_loop_quit(gloop);
    }
  }

  // ---- events to pages

  void post_drain(const std::shared_ptr<View>& v) {
    // The weak pointer is locked before `this` is used. Once the backend has dropped its Views the
    // lock fails, so a task left in the loop touches neither the View nor the Impl.
    std::weak_ptr<View> weak = v;
    on_main([this, weak] {
      if (auto v = weak.lock()) drain(*v);
    });
  }

  // Hands queued messages to the page in order, on the main thread. While the page is not ready it
  // returns with the queue untouched; on_load_changed calls it again when loading finishes.
  void drain(View& v) {
    std::deque<std::string> batch;
    bool more = false;
    {
      std::lock_guard lock(v.mutex);
      v.drain_posted = false;
      if (!v.page_ready || v.queue.empty()) return;
      // A bounded batch per turn of the loop, so a burst of events never holds the windows still;
      // the rest follows on the next turn, in order.
      std::size_t bytes = 0;
      // batch.empty() lets one oversized message through, or it would block the queue for good.
      // With messages of 40 KiB and 30 KiB the first is taken, then 40 + 30 = 70 KiB exceeds 64,
      // so the second waits for the next turn.
      while (!v.queue.empty() && (batch.empty() || bytes + v.queue.front().size() <= kDrainBatchBytes)) {
        bytes += v.queue.front().size();
        batch.push_back(std::move(v.queue.front()));
        v.queue.pop_front();
      }
      more = !v.queue.empty();
      // Marked under the same lock that found the remainder, so a deliver() on another thread sees
      // a drain pending and does not post its own.
      if (more) v.drain_posted = true;
    }
    // Looked up again by label because posting needs a shared pointer. If the window has left the
    // map the pointer is null and the posted task does nothing.
    if (more) post_drain(v.impl->view(v.label));
    // One evaluation per batch: the messages are JSON texts, which are script expressions too.
    std::string script = "(function(q){for(const m of q)window.__ovReceive(m);})([";
    std::size_t size = script.size() + 4;
    for (const auto& m : batch) size += m.size() + 1;
    script.reserve(size);
    bool first = true;
    for (const auto& m : batch) {
      if (!first) script.push_back(',');
      first = false;
      script += m;
    }
    script += "]);";
    if (v.web) {
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v.web), script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // ---- pages and assets

  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const browser::EmbeddedFile* file = nullptr;
    std::string name;
    if (uri.rfind(kPagePrefix, 0) == 0) {
      auto path = browser::decoded_path(uri.substr(kPagePrefix.size() - 1));
      if (path) {
        name = *path == "/" ? "index.html" : path->substr(1);
        file = self->find_file(name);
      }
    }
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream borrows the file's bytes, with no copy and no free function, so whatever
    // find_file() returns has to stay in memory until WebKit has finished reading.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(browser::content_type_for(name)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!self->policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", self->policy.c_str());
    // The response takes over the headers, which is why they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The asset scheme is another origin than the pages': they may read its answers, status and
  // range included.
  static void allow_own_pages(SoupMessageHeaders* headers) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kLocalOrigin);
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  }

  static void refuse(WebKitURISchemeRequest* request, int code, const char* reason) {
    GInputStream* stream = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(code), reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Refusals carry the cross-origin headers too: without them the page's script would see a
    // failed fetch instead of the status code.
    allow_own_pages(headers);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::filesystem::path> file;
    auto app = self->app.lock();
    // The application being gone, the protocol switched off, a foreign address, an undecodable
    // path, a bare "/" and a path that resolve() turns down all leave `file` empty and get the
    // same 403.
    if (app && app->config().asset_protocol_enabled && uri.rfind(kAssetPrefix, 0) == 0) {
      // The page encodes the whole path as one segment: "/%2Fhome%2F..." decodes to "//home/...".
      auto path = browser::decoded_path(uri.substr(kAssetPrefix.size()));
      // Dropping the first slash of "//home/a.png" leaves the absolute path "/home/a.png", which
      // resolve() then accepts or turns down.
      if (path && path->size() > 1) file = app->assets().resolve(std::filesystem::path(path->substr(1)));
    }
    if (!file) return refuse(request, 403, "Forbidden");
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(*file, ec);
    std::ifstream in(*file, std::ios::binary);
    if (ec || !in) return refuse(request, 404, "Not Found");

    // Both ends are inclusive, so 1000 bytes run from 0 to 999. An empty file has no last byte,
    // and size - 1 would wrap around in unsigned arithmetic.
    browser::ByteRange range{0, size == 0 ? 0 : size - 1};
    auto kind = browser::RangeResult::Whole;
    if (SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* header = soup_message_headers_get_one(req_headers, "Range")) {
        kind = browser::parse_range(header, size, range);
      }
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    allow_own_pages(headers);
    if (kind == browser::RangeResult::Unsatisfiable) {
      soup_message_headers_append(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
      GInputStream* empty = g_memory_input_stream_new();
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
      webkit_uri_scheme_response_set_status(response, 416, "Range Not Satisfiable");
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(empty);
      return;
    }
    // Asking for "bytes=0-" of a 20 MiB file means 0 to 20971519; the cap moves the end to
    // 8388607, and the answer reads "bytes 0-8388607/20971520". The player can ask for the rest
    // from there.
    if (kind == browser::RangeResult::Partial && range.last - range.first + 1 > kMaxRangeBytes) {
      range.last = range.first + kMaxRangeBytes - 1;
    }
    const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
    GInputStream* stream = nullptr;
    if (kind == browser::RangeResult::Partial) {
      // Allocated with g_malloc because g_bytes_new_take later frees it with g_free. g_malloc(0)
      // would return null, hence the minimum of one byte.
      auto* bytes = static_cast<char*>(g_malloc(length > 0 ? length : 1));
      in.seekg(static_cast<std::streamoff>(range.first));
      in.read(bytes, static_cast<std::streamsize>(length));
      // A read that comes up short, as when the file shrank after its size was taken, sets the
      // fail state. The headers have not been given to a response yet, so they are released here;
      // refuse() builds its own.
      if (!in) {
        g_free(bytes);
        soup_message_headers_unref(headers);
        return refuse(request, 500, "Read Failed");
      }
      GBytes* body = g_bytes_new_take(bytes, length);
      stream = g_memory_input_stream_new_from_bytes(body);
      g_bytes_unref(body);
      soup_message_headers_append(
          headers, "Content-Range",
          ("bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size))
              .c_str());
    } else {
      // A whole file is streamed from disk by GIO, so memory use stays small without the range
      // cap. This is a second open, which can still fail after the first one worked.
      GFile* gfile = g_file_new_for_path(file->c_str());
      stream = G_INPUT_STREAM(g_file_read(gfile, nullptr, nullptr));
      g_object_unref(gfile);
      if (!stream) {
        soup_message_headers_unref(headers);
        return refuse(request, 404, "Not Found");
      }
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    if (kind == browser::RangeResult::Partial) {
      webkit_uri_scheme_response_set_status(response, 206, "Partial Content");
    } else {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
    }
    const std::string type(browser::content_type_for(file->filename().string()));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- window records

  void post_apply(const std::shared_ptr<View>& v) {
    {
      std::lock_guard lock(v->mutex);
      // Several record changes in one turn share a single apply(): it reads the window's state
      // when it runs, so it sees the latest of them.
      if (v->apply_posted) return;
      v->apply_posted = true;
    }
    std::weak_ptr<View> weak = v;
    on_main([this, weak] {
      auto v = weak.lock();
      if (!v) return;
      {
        std::lock_guard lock(v->mutex);
        // Cleared before apply() takes its snapshot, so a change made after the snapshot can post
        // another round.
        v->apply_posted = false;
      }
      apply(*v);
    });
  }

  // Brings the native window in line with the record by comparing the current state with the one
  // last applied. On the first call there is nothing to compare with, so `first` forces settings
  // through even where they equal the defaults.
  void apply(View& v) {
    auto window = v.window.lock();
    if (!window || !v.gtk_window) return;
    const WindowState s = window->state();
    if (s.destroyed) return;
    GtkWindow* w = GTK_WINDOW(v.gtk_window);
    const bool first = !v.applied;
    const WindowState before = first ? WindowState{} : *v.applied;
    const WindowConfig& c = s.settings;
    const WindowConfig& b = before.settings;
    // Stored before the GTK calls, since they can set off handlers that read or change v.applied
    // (reshape, record); storing it at the end would undo what those handlers wrote. `before` is a
    // separate copy, so the comparisons below stay valid.
    v.applied = s;

    if (first || c.title != b.title) gtk_window_set_title(w, c.title.c_str());
    if (first || c.decorations != b.decorations) gtk_window_set_decorated(w, c.decorations);
    if (first || c.always_on_top != b.always_on_top) gtk_window_set_keep_above(w, c.always_on_top);
    if (first || c.always_on_bottom != b.always_on_bottom) gtk_window_set_keep_below(w, c.always_on_bottom);
    if (first || c.skip_taskbar != b.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
      gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
    }
    if (first || c.size != b.size) {
      const int width = static_cast<int>(std::lround(c.size.width));
      const int height = static_cast<int>(std::lround(c.size.height));
      if (first) gtk_window_set_default_size(w, width, height);
      gtk_window_resize(w, width, height);
    }
    // A window that cannot be resized has its hints pinned to its size, so a size change alone has
    // to renew them: going from 300 to 400 wide, the old pins would hold it at 300.
    if (first || c.min_size != b.min_size || c.max_size != b.max_size || c.resizable != b.resizable ||
        (!c.resizable && c.size != b.size)) {
      // GTK sizes a window that is not resizable to its content's request: the record's size
      // stays by pinning the minimum and maximum to it instead.
      GdkGeometry geometry{};
      int mask = 0;
      if (!c.resizable) {
        geometry.min_width = geometry.max_width = static_cast<int>(std::lround(c.size.width));
        geometry.min_height = geometry.max_height = static_cast<int>(std::lround(c.size.height));
        mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
      } else {
        if (c.min_size) {
          geometry.min_width = static_cast<int>(std::lround(c.min_size->width));
          geometry.min_height = static_cast<int>(std::lround(c.min_size->height));
          mask |= GDK_HINT_MIN_SIZE;
        }
        if (c.max_size) {
          geometry.max_width = static_cast<int>(std::lround(c.max_size->width));
          geometry.max_height = static_cast<int>(std::lround(c.max_size->height));
          mask |= GDK_HINT_MAX_SIZE;
        }
      }
      // With neither bound set the mask is 0, which lifts pins or limits left by an earlier call.
      gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
    }
    // An explicit position wins over centring. Centring is done on the first pass alone, so later
    // changes do not pull a moved window back to the middle.
    if (c.position && (first || c.position != b.position)) {
      gtk_window_move(w, static_cast<int>(std::lround(c.position->x)), static_cast<int>(std::lround(c.position->y)));
    } else if (first && c.center) {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    if (first || c.transparent != b.transparent || c.background_color != b.background_color) {
      // Opaque white unless a colour is given, whose channels are divided by 255 (51 becomes 0.2).
      // Transparency overrides the colour's own alpha, and app-paintable keeps the GTK theme from
      // painting a background behind the page.
      GdkRGBA rgba{1, 1, 1, 1};
      if (c.background_color) {
        rgba = {c.background_color->r / 255.0, c.background_color->g / 255.0, c.background_color->b / 255.0,
                c.background_color->a / 255.0};
      }
      if (c.transparent) rgba.alpha = 0;
      gtk_widget_set_app_paintable(v.gtk_window, c.transparent);
      if (v.web) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(v.web), &rgba);
    }
    // Not tied to a comparison here, because the corner radius is not among the settings compared
    // above; reshape() returns early when neither radius nor size changed.
    reshape(v);
    if (first || c.maximized != b.maximized) {
      if (c.maximized) {
        gtk_window_maximize(w);
      } else if (!first) {
        gtk_window_unmaximize(w);
      }
    }
    if (first || c.visible != b.visible) {
      if (c.visible) {
        gtk_widget_show_all(v.gtk_window);
      } else {
        gtk_widget_hide(v.gtk_window);
      }
    }
    if (!first && s.minimized != before.minimized) {
      if (s.minimized) {
        gtk_window_iconify(w);
      } else {
        gtk_window_deiconify(w);
      }
    }
    // focus_requests works as a counter, so a repeated request shows as a difference (2 to 3)
    // where a flag would look unchanged. A hidden window is left out, since gtk_window_present
    // would show it.
    if (c.visible && (s.focus_requests != before.focus_requests || (first && s.focused))) gtk_window_present(w);
  }

  // The rounded outline of a floating window. Without a compositor (a bare X server) the clear
  // background is not blended, so the window's own shape cuts the corners off.
  void reshape(View& v) {
    // The shape belongs to the GDK window, which exists once the widget is realized.
    // create_window() therefore realizes the widget before its first apply().
    if (!v.applied || !gtk_widget_get_realized(v.gtk_window)) return;
    const double radius = v.applied->settings.transparent ? v.applied->corner_radius : 0;
    const int width = gtk_widget_get_allocated_width(v.gtk_window);
    const int height = gtk_widget_get_allocated_height(v.gtk_window);
    if (radius == v.shape_radius && width == v.shape_width && height == v.shape_height) return;
    v.shape_radius = radius;
    v.shape_width = width;
    v.shape_height = height;
    // A null region removes an earlier shape and gives the window back its full rectangle.
    if (radius <= 0) {
      gtk_widget_shape_combine_region(v.gtk_window, nullptr);
      return;
    }
    // The radius cannot exceed half of either side, or opposite corners would overlap: 40 on a
    // window 60 high becomes 30.
    const double r = std::min({radius, width / 2.0, height / 2.0});
    cairo_region_t* region = cairo_region_create();
    const int corner_rows = static_cast<int>(std::ceil(r));
    for (int y = 0; y < height; ++y) {
      int inset = 0;
      const int from_edge = std::min(y, height - 1 - y);
      if (from_edge < corner_rows) {
        // Distance from the circle's centre to the middle of this pixel row, hence the 0.5. With r
        // = 10, row 0 gives dy = 9.5, a half-width of sqrt(100 - 90.25) = 3.12 and so an inset of
        // 7; row 9 gives 0. The max() matters for tiny radii: r = 0.1 gives 0.01 - 0.16, below
        // zero.
        const double dy = r - (from_edge + 0.5);
        inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
      } else {
        // The straight middle part in one piece.
        const int rows = height - 2 * corner_rows;
        cairo_rectangle_int_t middle{0, y, width, rows};
        cairo_region_union_rectangle(region, &middle);
        // Jumps to the last middle row and lets the loop's ++y do the rest: at height 100 with 10
        // corner rows, y goes from 10 to 89 and continues at 90, where the bottom corners begin.
        y += rows - 1;
        continue;
      }
      cairo_rectangle_int_t row{inset, y, width - 2 * inset, 1};
      cairo_region_union_rectangle(region, &row);
    }
    gtk_widget_shape_combine_region(v.gtk_window, region);
    cairo_region_destroy(region);
  }

  // ---- native changes back into the record

  static void record(View& v, const std::function<void(WindowState&)>& change) {
    // Writes a native change into the window's record and into v.applied. Were v.applied left
    // behind, the next apply() would take the user's own resize for a request and send it back to
    // GTK. The change runs once on each state, so it has to work without side effects.
    auto window = v.window.lock();
    if (!window) return;
    window->record_native(change);
    if (v.applied) change(*v.applied);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* v = static_cast<View*>(data);
    int width = 0, height = 0, x = 0, y = 0;
    // These two getters pair with gtk_window_resize and gtk_window_move in apply(), so the
    // recorded values can be handed back to them unchanged.
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    const double scale = gtk_widget_get_scale_factor(widget);
    record(*v, [&](WindowState& s) {
      s.settings.size = {static_cast<double>(width), static_cast<double>(height)};
      s.settings.position = Position{static_cast<double>(x), static_cast<double>(y)};
      s.scale_factor = scale;
    });
    return FALSE;
  }

  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* v = static_cast<View*>(data);
    // Connected with g_signal_connect_after, so the widget already has its new allocation when
    // reshape() reads it.
    v->impl->reshape(*v);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    record(*v, [&](WindowState& s) {
      s.minimized = minimized;
      s.settings.maximized = maximized;
      // A minimized window gives up focus in the record. Restoring it does not set focus here;
      // that is left to the focus-in event.
      if (minimized) s.focused = false;
    });
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    const bool in = event->in != 0;
    if (in) {
      // One window holds the focus: the others' records let go of it.
      std::vector<std::shared_ptr<View>> others;
      {
        // The other Views are collected under the lock and changed after it, so code reached
        // through record() can take views_mutex without deadlock.
        std::lock_guard lock(v->impl->views_mutex);
        for (const auto& [label, other] : v->impl->views) {
          if (other.get() != v) others.push_back(other);
        }
      }
      for (const auto& other : others) record(*other, [](WindowState& s) { s.focused = false; });
    }
    record(*v, [in](WindowState& s) { s.focused = in; });
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    // The application decides: our windows hide, and a window it lets go is destroyed through
    // window_destroyed.
    if (auto app = v->impl->app.lock()) app->close_requested(v->label);
    // TRUE stops GTK's default handler, which would destroy the window at once.
    return TRUE;
  }

  // ---- the page

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<View*>(data);
    auto app = v->impl->app.lock();
    if (event == WEBKIT_LOAD_STARTED) {
      {
        std::lock_guard lock(v->mutex);
        v->page_ready = false;
      }
      if (app) app->page_loaded(v->label, PageLoad::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      {
        std::lock_guard lock(v->mutex);
        v->page_ready = true;
      }
      if (app) app->page_loaded(v->label, PageLoad::Finished);
      // Runs after page_loaded(), so messages the application delivers during that call can leave
      // in this drain, behind those that waited through the load.
      v->impl->drain(*v);
    }
  }

  static void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* v = static_cast<View*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    v->impl->log.error("webview", "the page of window {} {}; reloading it", v->label, why);
    webkit_web_view_reload(web);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* v = static_cast<View*>(data);
    // Other decisions, such as those about responses, are left to WebKit; the cast below is valid
    // for these two kinds alone.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool own = uri != nullptr && std::string_view(uri).rfind(kPagePrefix, 0) == 0;
    // A new window is refused even for the application's own address, since windows come into
    // being through create_window().
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    // The address is the page's business, so it stays out of the log.
    v->impl->log.warn("webview", "window {}: refused a {} away from the application's pages", v->label,
                      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window" : "navigation");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* v = static_cast<View*>(data);
    auto app = v->impl->app.lock();
    if (!app || !jsc_value_is_string(value)) return FALSE;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    // Shared because std::function needs copyable captures. The references taken here keep the
    // reply and its script context usable after this handler returns, until the answer arrives.
    auto pending =
        std::shared_ptr<PendingReply>(new PendingReply{webkit_script_message_reply_ref(reply),
                                                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
                                      [](PendingReply* p) {
                                        // The last holder may be any thread; WebKit's objects go on the main thread.
                                        on_main([p] { delete p; });
                                      });
    // The origin is read from the view's current address, not from the message, so it does not
    // depend on what the page says about itself. Outside the page prefix the router gets an empty
    // origin and `local` false.
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(v->web));
    const bool local = uri != nullptr && std::string_view(uri).rfind(kPagePrefix, 0) == 0;
    Caller caller{v->label, local ? kLocalOrigin : "", local};
    app->router().receive(caller, message, [pending](std::string answer) {
      // Whichever thread the answer comes from, the script value is created and returned on the
      // main thread.
      on_main([pending, answer = std::move(answer)] {
        JSCValue* result = jsc_value_new_string(pending->context, answer.c_str());
        webkit_script_message_reply_return_value(pending->reply, result);
        g_object_unref(result);
      });
    });
    // TRUE promises WebKit a reply later, through the reference held in `pending`.
    return TRUE;
  }

  // ---- the pointer

  static PointerSample sample(View& v, double x_root, double y_root, std::uint32_t time) {
    // Builds a sample in the view's own coordinates from root-window ones. A view without a GDK
    // window of its own reports its parent's, so its offset inside that parent is added: root x
    // 500, with the parent at 300 and the view 20 further in, gives 180.
    GtkAllocation a;
    gtk_widget_get_allocation(v.web, &a);
    int ox = 0, oy = 0;
    if (GdkWindow* gw = gtk_widget_get_window(v.web)) gdk_window_get_origin(gw, &ox, &oy);
    if (!gtk_widget_get_has_window(v.web)) {
      ox += a.x;
      oy += a.y;
    }
    // `key` tells whether this window is active, `active` whether at least one of the backend's
    // windows is.
    const bool key = gtk_window_is_active(GTK_WINDOW(v.gtk_window));
    bool active = false;
    {
      std::lock_guard lock(v.impl->views_mutex);
      for (const auto& [label, other] : v.impl->views) {
        if (other->gtk_window && gtk_window_is_active(GTK_WINDOW(other->gtk_window))) active = true;
      }
    }
    return PointerSample{time, x_root - ox, y_root - oy, static_cast<double>(a.width), static_cast<double>(a.height),
                         key,  active};
  }

  static PointerTracker* tracker(View& v) {
    // Null until track_pointer() has stored one, so the pointer handlers check before they use it.
    return static_cast<PointerTracker*>(g_object_get_data(G_OBJECT(v.web), kTrackerKey));
  }

  static gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    PointerTracker* t = tracker(*v);
    // Crossings into and out of the page's own child windows are not the view's.
    if (!t || event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    PointerSample s = sample(*v, event->x_root, event->y_root, event->time);
    if (event->type == GDK_ENTER_NOTIFY) {
      t->entered(s);
    } else {
      t->left(s);
    }
    return FALSE;
  }

  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (PointerTracker* t = tracker(*v)) t->moved(sample(*v, event->x_root, event->y_root, event->time));
    return FALSE;
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    static_cast<View*>(data)->last_press = event->time;
    return FALSE;
  }

  static void menu_closed(View& v) {
    PointerTracker* t = tracker(v);
    if (!t) return;
    // No pointer event for the page comes with a menu's end, and the menu's grab kept motion from
    // it meanwhile, so the current position is asked from the device.
    GdkDisplay* display = gtk_widget_get_display(v.web);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    t->menu_ended(sample(v, x, y, gtk_get_current_event_time()));
  }

  // A select's pop-up: WebKit's own handler shows it as a GTK menu that holds the grab while open;
  // its hiding, whatever ended it (a choice, a click outside, Escape), is the menu's end.
  static gboolean on_option_menu(WebKitWebView*, WebKitOptionMenu*, GdkEvent*, GdkRectangle*, gpointer data) {
    auto* v = static_cast<View*>(data);
    // WebKit's own handler runs next and ends the emission; the pop-up exists once it has.
    auto* weak = new std::weak_ptr<View>(v->impl->view(v->label));
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer d) -> gboolean {
          // Owns the weak pointer from here: it is freed on return when no menu is found, and
          // otherwise release() hands it to the signal closure, whose destroy function deletes it.
          std::unique_ptr<std::weak_ptr<View>> weak(static_cast<std::weak_ptr<View>*>(d));
          GtkWidget* menu = open_menu();
          if (menu == nullptr) return G_SOURCE_REMOVE;
          g_signal_connect_data(
              menu, "hide", G_CALLBACK(+[](GtkWidget* widget, gpointer d) {
                // Once per showing: the menu may be shown again for the next pop-up.
                g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
                // GLib holds a reference to the running closure, so `d` is still valid here
                // although its handler was disconnected just above.
                if (auto view = static_cast<std::weak_ptr<View>*>(d)->lock()) menu_closed(*view);
              }),
              weak.release(), [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<View>*>(d); },
              GConnectFlags{});
          return G_SOURCE_REMOVE;
        },
        weak, nullptr);
    return FALSE;  // the default pop-up still shows
  }

  // The pop-up window shown now (WebKit draws a select's list in one), if any.
  static GtkWidget* open_menu() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
      GtkWidget* top = GTK_WIDGET(l->data);
      if (gtk_window_get_window_type(GTK_WINDOW(top)) == GTK_WINDOW_POPUP && gtk_widget_get_visible(top)) found = top;
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(toplevels);
    return found;
  }

  static void on_context_menu_dismissed(WebKitWebView*, gpointer data) { menu_closed(*static_cast<View*>(data)); }

  // Starts the window system's move of the window under the held primary button.
  bool native_drag(View& v) {
    if (!v.gtk_window || !gtk_widget_get_visible(v.gtk_window)) return false;
    GdkWindow* gw = gtk_widget_get_window(v.gtk_window);
    if (!gw || (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gw, nullptr, &mask);
    // The page's request takes time to get here. If the button was released meanwhile there is no
    // drag left to start, and the caller gets false.
    if (!(mask & GDK_BUTTON1_MASK)) return false;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The request comes through the page, not inside an event: the press that began it dates the
    // drag, as the window system asks.
    gtk_window_begin_move_drag(GTK_WINDOW(v.gtk_window), 1, x, y, v.last_press);
    return true;
  }
};

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() {
  // Views are taken out under the lock and destroyed after it, as destroying a window can emit
  // signals whose handlers take views_mutex. The local map keeps the Views alive past the last
  // such signal.
  std::map<std::string, std::shared_ptr<View>> views;
  {
    std::lock_guard lock(impl_->views_mutex);
    views.swap(impl_->views);
  }
  for (auto& [label, v] : views) {
    if (v->gtk_window) gtk_widget_destroy(v->gtk_window);
  }
  // The waker goes before its pending source; in the other order a wake-up in between could post a
  // new source pointing at the dying Impl.
  if (impl_->loop) impl_->loop->set_waker({});
  if (guint id = impl_->wake_source.exchange(0)) {
    // It may have run meanwhile: only a source still waiting is removed.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->gapp) g_object_unref(impl_->gapp);
  if (impl_->gloop) g_main_loop_unref(impl_->gloop);
}

std::unique_ptr<GtkBackend> GtkBackend::open(GtkOptions options) {
  // Keep-above and window moves need X11; a Wayland session serves it through XWayland.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto impl = std::make_unique<Impl>();
  // Copied first because the next line moves `options` away; from then on the settings are read
  // from impl->options.
  impl->log = options.log;
  impl->options = std::move(options);
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) {
    impl->log.warn("webview",
                   "the display is not an X11 display: keeping the overlay above other windows and "
                   "moving windows do not work here");
  }
  const std::string& id = impl->options.identifier;
  // The application name doubles as the single-instance mark on the session bus. The failures on
  // this path are logged and leave `remote` false, so the program still starts.
  if (g_application_id_is_valid(id.c_str())) {
    impl->gapp = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(impl->gapp), nullptr, &error)) {
      impl->log.warn("webview", "could not claim the name {}: {}; running alone", id, error->message);
      g_error_free(error);
    } else if (g_application_get_dbus_connection(G_APPLICATION(impl->gapp)) == nullptr) {
      impl->log.warn("webview", "no session bus: running alone, and a second launch starts a second instance");
    } else if (g_application_get_is_remote(G_APPLICATION(impl->gapp))) {
      // Another process already owns the name. Activating passes the launch on to it, where the
      // handler connected in attach() reopens the application; the flush sends the message out
      // before this process gets to exit.
      impl->remote = true;
      g_application_activate(G_APPLICATION(impl->gapp));
      g_dbus_connection_flush_sync(g_application_get_dbus_connection(G_APPLICATION(impl->gapp)), nullptr, nullptr);
    }
  } else {
    impl->log.warn("webview", "{} is not a valid application name: running alone", id);
  }
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

bool GtkBackend::handed_over() const { return impl_->remote; }

void GtkBackend::attach(const AppHandle& app) {
  Impl& im = *impl_;
  im.app = app.downgrade();
  im.policy = app.config().csp_text();
  const Paths& paths = app.paths();
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (paths.data / "webview").c_str(), "base-cache-directory",
                                      (paths.cache / "webview").c_str(), nullptr);
  im.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Both schemes are set up before a window exists, so the first load already finds its handler.
  // `&im` is a plain pointer, which is why the Impl has to outlive the context.
  webkit_web_context_register_uri_scheme(im.context, kPageScheme, &Impl::serve_page, &im, nullptr);
  webkit_web_context_register_uri_scheme(im.context, kAssetScheme, &Impl::serve_asset, &im, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(im.context);
  // Secure schemes are treated like https in mixed-content checks. CORS-enabled ones can be
  // fetched across origins, which a page needs in order to read from the asset scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  if (im.gapp) {
    WeakAppHandle weak = im.app;
    g_signal_connect_data(
        im.gapp, "activate", G_CALLBACK(+[](GApplication*, gpointer d) {
          if (auto a = static_cast<WeakAppHandle*>(d)->lock()) a->reopen();
        }),
        new WeakAppHandle(weak), [](gpointer d, GClosure*) { delete static_cast<WeakAppHandle*>(d); }, GConnectFlags{});
    // The framework's own quit: Ctrl+Q in any window ends the program with 0.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect_data(
        quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
          if (auto a = static_cast<WeakAppHandle*>(d)->lock()) a->exit(0);
        }),
        new WeakAppHandle(weak), [](gpointer d, GClosure*) { delete static_cast<WeakAppHandle*>(d); }, GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(im.gapp), G_ACTION(quit));
    g_object_unref(quit);
    // The "app." prefix names the application's action group, to which the quit action was just
    // added.
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(im.gapp, "app.quit", accels);
  }
}

void GtkBackend::create_window(Window& window) {
  Impl& im = *impl_;
  auto app = im.app.lock();
  auto v = std::make_shared<View>();
  v->label = window.label();
  v->window = app ? app->window(window.label()) : nullptr;
  v->impl = &im;
  v->gtk_window = im.gapp ? gtk_application_window_new(im.gapp) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Floating windows need an alpha channel from the start: a visual cannot change once realised.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(v->gtk_window))) {
    gtk_widget_set_visual(v->gtk_window, rgba);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Dumping through Json escapes the label, so quotes in it cannot break the script. It is
  // injected at document start, so `__OV_HOST__` is there before the page's own scripts run; inner
  // frames do not get it.
  const std::string host = Json{{"label", v->label}, {"transport", "webkit"}}.dump();
  const std::string script = "window.__OV_HOST__ = " + host + ";";
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so a message cannot arrive with nobody listening.
  // The raw v.get() given to the signals stays good until the widgets are destroyed, because the
  // map and then the destroying code hold the View that long.
  g_signal_connect(content, "script-message-with-reply-received::ov", G_CALLBACK(&Impl::on_script_message), v.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ov", nullptr);

  v->web = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", im.context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(v->web));
  const WindowState st = window.state();
  webkit_settings_set_enable_developer_extras(settings, st.settings.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (st.settings.user_agent) webkit_settings_set_user_agent(settings, st.settings.user_agent->c_str());
  // The window takes ownership of the web view, so destroying the window takes the view with it.
  gtk_container_add(GTK_CONTAINER(v->gtk_window), v->web);

  g_signal_connect(v->gtk_window, "delete-event", G_CALLBACK(&Impl::on_delete), v.get());
  g_signal_connect(v->gtk_window, "configure-event", G_CALLBACK(&Impl::on_configure), v.get());
  g_signal_connect_after(v->gtk_window, "size-allocate", G_CALLBACK(&Impl::on_size_allocate), v.get());
  g_signal_connect(v->gtk_window, "window-state-event", G_CALLBACK(&Impl::on_window_state), v.get());
  g_signal_connect(v->gtk_window, "focus-in-event", G_CALLBACK(&Impl::on_focus), v.get());
  g_signal_connect(v->gtk_window, "focus-out-event", G_CALLBACK(&Impl::on_focus), v.get());
  g_signal_connect(v->web, "load-changed", G_CALLBACK(&Impl::on_load_changed), v.get());
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), v.get());
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), v.get());
  gtk_widget_add_events(
      v->web, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(v->web, "enter-notify-event", G_CALLBACK(&Impl::on_crossing), v.get());
  g_signal_connect(v->web, "leave-notify-event", G_CALLBACK(&Impl::on_crossing), v.get());
  g_signal_connect(v->web, "motion-notify-event", G_CALLBACK(&Impl::on_motion), v.get());
  g_signal_connect(v->web, "button-press-event", G_CALLBACK(&Impl::on_press), v.get());
  g_signal_connect(v->web, "show-option-menu", G_CALLBACK(&Impl::on_option_menu), v.get());
  g_signal_connect(v->web, "context-menu-dismissed", G_CALLBACK(&Impl::on_context_menu_dismissed), v.get());
  {
    // Entered before realizing and applying, since handlers those steps can set off look in the
    // map.
    std::lock_guard lock(im.views_mutex);
    im.views[v->label] = v;
  }
  gtk_widget_realize(v->gtk_window);
  // Called directly, not posted, so the window has its size and colours before the page begins to
  // load.
  im.apply(*v);
  const std::string url = std::string(kPagePrefix) + (st.settings.url == "index.html" ? "" : st.settings.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v->web), url.c_str());
}

void GtkBackend::window_changed(Window& window) {
  if (auto v = impl_->view(window.label())) impl_->post_apply(v);
}

void GtkBackend::start_dragging(Window& window) {
  std::weak_ptr<View> weak = impl_->view(window.label());
  Impl* im = impl_.get();
  // The move starts on a later turn and its outcome is not reported; begin_drag() is the immediate
  // form that returns it.
  on_main([im, weak] {
    if (auto v = weak.lock()) im->native_drag(*v);
  });
}

void GtkBackend::window_destroyed(const std::string& label) {
  std::shared_ptr<View> v;
  {
    std::lock_guard lock(impl_->views_mutex);
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return;
    // Held through the destruction below, because the GTK handlers still have a raw pointer to
    // this View.
    v = it->second;
    impl_->views.erase(it);
  }
  if (v->gtk_window) gtk_widget_destroy(v->gtk_window);
  v->gtk_window = nullptr;
  v->web = nullptr;
}

void GtkBackend::deliver(const std::string& label, std::string message) {
  auto v = impl_->view(label);
  if (!v) return;
  {
    std::lock_guard lock(v->mutex);
    // Queued even while the page is loading. Pushing and testing drain_posted under one lock pairs
    // with drain(): either the waiting drain finds this message or a new one is posted.
    v->queue.push_back(std::move(message));
    if (v->drain_posted) return;
    v->drain_posted = true;
  }
  impl_->post_drain(v);
}

int GtkBackend::run(MainLoop& loop) {
  Impl& im = *impl_;
  im.install_waker(loop);
  // Takes up work queued before the waker was installed, which woke nobody. If that work already
  // ends the program, the main loop is not started.
  im.run_pending();
  if (!im.exit_code) {
    im.gloop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(im.gloop);
  }
  return im.exit_code.value_or(0);
}

// Turns the main loop until done() holds or the time is up. done() is tested before the deadline,
// so a condition already met gives true even with a zero timeout.
bool GtkBackend::spin(MainLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  impl_->install_waker(loop);
  impl_->run_pending();
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The iteration does not block, so the deadline is kept even when no event comes; an idle turn
    // sleeps 2 ms instead of burning the processor.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void GtkBackend::run_script(const std::string& label, const std::string& body,
                            std::function<void(std::string)> result) {
  auto v = impl_->view(label);
  if (!v || !v->web) return result("error: no such window");
  auto* done = new std::function<void(std::string)>(std::move(result));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(v->web), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        // Null on failure, such as a script that throws; the message then comes back with an
        // "error: " prefix in place of JSON.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), res, &error);
        if (!value) {
          std::string text = std::string("error: ") + (error ? error->message : "unknown");
          if (error) g_error_free(error);
          return (*done)(text);
        }
        char* json = jsc_value_to_json(value, 0);
        // A result with no JSON form, such as undefined, is reported as "null".
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(text);
      },
      done);
}

void* GtkBackend::native_window(const std::string& label) const {
  auto v = impl_->view(label);
  return v ? v->gtk_window : nullptr;
}

bool GtkBackend::has_view(Window& window) {
  auto v = impl_->view(window.label());
  return v && v->web;
}

bool GtkBackend::track_pointer(Window& window, std::unique_ptr<PointerTracker>& tracker) {
  auto v = impl_->view(window.label());
  // On false the caller still owns its tracker; past this point release() hands it to the web
  // view, which deletes it when destroyed.
  if (!v || !v->web) return false;
  // The view keeps its tracker; a second one replaces (and so releases) the first.
  g_object_set_data_full(G_OBJECT(v->web), kTrackerKey, tracker.release(),
                         [](gpointer p) { delete static_cast<PointerTracker*>(p); });
  window.record_native([](WindowState& s) { s.pointer_tracked = true; });
  return true;
}

bool GtkBackend::begin_drag(Window& window) {
  auto v = impl_->view(window.label());
  // The drag is counted once GTK has been asked to start it; a refused one (no button held, window
  // hidden or minimized) leaves the record unchanged.
  if (!v || !impl_->native_drag(*v)) return false;
  window.record_native([](WindowState& s) { ++s.drags; });
  return true;
}

}  // namespace platform::webview::gtk
