// The desktop backend on a real display (scripts/with-display gives the run its own X server and
// session bus). Pages are small fixtures served through the backend's page scheme.
#include "platform/webview/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "platform/webview/main_loop.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Status...) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace platform::webview::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Style and script are separate files because the policy set in SetUp allows only 'self', so
// inline ones would be refused. The select is there for the pop-up test, which finds it by its id.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="page.css"></head>
<body><div id="card"><select id="choice"><option>one</option><option>two</option></select>
<audio id="audio" preload="auto"></audio></div><script src="page.js"></script></body></html>)";
// The body is transparent, so whatever lies behind the page shows at the card's rounded corners.
// The pixel checks rely on this and on the card's colour, 0x1f3b63.
constexpr const char* kStyle =
    "html,body{margin:0;height:100%;background:transparent;overflow:hidden}"
    "#card{box-sizing:border-box;height:100%;padding:16px;background:#1f3b63;border-radius:14px}"
    "select{font-size:18px}";
// Messages pushed by the host end in window.received, where the tests count them and check their
// order.
constexpr const char* kScript = "window.received = []; window.__ovReceive = (m) => window.received.push(m);";

// A mono 16-bit WAV of `seconds` of a quiet tone, so the media pipeline has something to read.
std::string wav(double seconds) {
  const std::uint32_t rate = 8000;
  // Two seconds give 16000 samples, so 32000 bytes of data and a file of 32044 bytes with the
  // 44-byte header. The range tests expect exactly that size.
  const std::uint32_t samples = static_cast<std::uint32_t>(rate * seconds);
  std::string out;
  // WAV numbers are little-endian, so the lowest byte goes out first whatever the byte order of
  // the machine.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36, then two bytes a sample.
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(samples * 2);
  // A square wave of 40 samples a period, 200 Hz at this rate. The cast keeps the two's complement
  // bits of -300.
  for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>((i % 40 < 20) ? 300 : -300));
  return out;
}

// Blocks until the command ends, and the main loop stands still meanwhile, so callers spin or
// settle afterwards to let the window see the input. Zero means that the command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// Builds a whole app with a visible "main" and a hidden "overlay" for each test and hands over
// once both pages have loaded. Tests act through the app, the page's script or GTK itself, then
// spin the main loop until the effect shows, because most effects arrive as later events.
class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_["index.html"] = kPage;
    files_["page.css"] = kStyle;
    files_["page.js"] = kScript;
    for (const auto& [name, bytes] : files_) embedded_[name] = browser::EmbeddedFile{name, bytes};

    AppConfig config;
    // The process id separates runs going on at once, and the serial separates the tests within
    // one process, so no two fixtures share an identifier.
    static std::atomic<int> serial{0};
    config.identity = {"Test", "0.1.0",
                       "org.example.ovgtk" + std::to_string(::getpid()) + "n" + std::to_string(serial++), "", "test"};
    WindowConfig main;
    main.label = "main";
    main.title = "Main";
    main.size = {640, 420};
    main.position = Position{20, 20};
    WindowConfig overlay;
    overlay.label = "overlay";
    overlay.title = "Overlay";
    overlay.visible = false;
    overlay.decorations = false;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;
    overlay.size = {600, 190};
    overlay.min_size = Size{360, 52};
    overlay.position = Position{100, 500};
    // The overlay's position {100, 500} and size {600, 190} are the base of the screen coordinates
    // in the GtkOverlay tests. Changing them means working those out again.
    config.windows = {main, overlay};
    config.csp = {{"default-src", {"'self'"}},
                  {"media-src", {"'self'", "asset:"}},
                  {"connect-src", {"'self'", "asset:"}},
                  {"style-src", {"'self'"}}};
    config.asset_scope = {"$TEMP/orvenna/**"};
    // Taken here because config is moved into the builder below; a test compares it with the
    // header that the page receives.
    policy_ = config.csp_text();

    GtkOptions options;
    options.identifier = config.identity.identifier;
    // The sink takes log_mutex_ for each message, so log_ must not be read without that lock while
    // the app runs.
    options.log = LogSink(
        [this](LogLevel, std::string_view target, std::string_view message) {
          std::lock_guard lock(log_mutex_);
          log_.push_back(std::string(target) + ": " + std::string(message));
        },
        [] {});
    // The returned pointer leads into embedded_. A std::map keeps its elements in place, so it
    // holds as long as the entry is not erased; the map is filled before the backend opens.
    options.find_file = [this](std::string_view path) -> const browser::EmbeddedFile* {
      auto it = embedded_.find(std::string(path));
      return it == embedded_.end() ? nullptr : &it->second;
    };
    auto owned = GtkBackend::open(std::move(options));
    ASSERT_NE(owned, nullptr) << "no display";
    // The plain pointer must be taken before ownership moves into the app at build, since owned is
    // null from then on.
    backend = owned.get();

    Builder builder;
    builder.paths({dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"});
    // Returning false leaves the command unhandled, and the page then gets "Command ... not
    // found". "whoami" answers with the window that the call is attributed to, which shows whether
    // a page can pass for another.
    builder.invoke_handler([](Invocation& call) {
      if (call.cmd != "whoami") return false;
      call.resolver.resolve(call.window);
      return true;
    });
    builder.on_page_load([this](Window& window, PageLoad load) {
      loads.push_back(window.label() + (load == PageLoad::Started ? " Started" : " Finished"));
    });
    // A close request becomes a hide, so the window and its page survive and can be shown again.
    builder.on_window_event([](Window& window, WindowEvent& event) {
      if (event.kind != WindowEvent::Kind::CloseRequested) return;
      event.prevent_close();
      window.hide();
    });
    // The one framework operation granted to the pages; "whoami" goes through the invoke handler
    // instead.
    std::vector<Grant> grants{{"window.inner_size", {"main", "overlay"}}};
    app.emplace(builder.build(std::move(config), GrantSet(std::move(grants)), std::move(owned)));
    app->start([](AppHandle&, const RunEvent&) {});
    // The hidden overlay must load too, since tests run scripts in it without showing it first.
    // The longer limit leaves room for a slow start of the web processes.
    ASSERT_TRUE(spin([&] { return loaded("main") && loaded("overlay"); }, 30s)) << ::testing::PrintToString(loads);
  }

  // The app must end before the members that its callbacks use. loads is declared after app and
  // reports belongs to a derived class, so both would be destroyed first if the app were left to
  // the destructor.
  void TearDown() override { app.reset(); }

  bool loaded(const std::string& label) const {
    return std::find(loads.begin(), loads.end(), label + " Finished") != loads.end();
  }

  // Runs the main loop until done() holds or the time is up, and tells which. Callbacks from GTK
  // and the pages arrive during this call, so done() may read what they write.
  bool spin(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return backend->spin(app->handle().main_loop(), done, timeout);
  }
  // The condition never holds, so the loop runs for the full time. Meant for cases with no event
  // to wait for, such as showing that nothing happens.
  void settle(std::chrono::milliseconds time) {
    spin([] { return false; }, time);
  }

  // The JSON of what `body` (an async function's body) gives in the page of `label`.
  std::string script(const std::string& label, const std::string& body) {
    // The answer comes through the main loop, so the call has to spin for it. The text is JSON: a
    // string comes back with its quotes, which keeps the bare word timeout distinct from anything
    // a page returns.
    std::optional<std::string> result;
    backend->run_script(label, body, [&](std::string r) { result = std::move(r); });
    spin([&] { return result.has_value(); });
    return result.value_or("timeout");
  }

  // An invoke as the page's client sends it; the reply's JSON text.
  std::string invoke(const std::string& label, const std::string& cmd) {
    // The host's reply is itself JSON text, and script() encodes it once more, hence the escaped
    // quotes in the expected values. cmd is pasted between single quotes, so it must not contain
    // one.
    return script(label,
                  "return await window.webkit.messageHandlers.ov.postMessage(JSON.stringify({kind: 'invoke', "
                  "id: 1, cmd: '" +
                      cmd + "', args: {}}));");
  }

  GtkWidget* widget(const std::string& label) const { return static_cast<GtkWidget*>(backend->native_window(label)); }

  // A screenshot of the whole screen, kept with the build for a person to look at.
  void screenshot(const std::string& name) {
    // Gives the windows time to draw before the screen is read.
    settle(400ms);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(shot, nullptr);
    fs::create_directories(OV_SCREENSHOT_DIR);
    const std::string path = std::string(OV_SCREENSHOT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
  }

  // The pixel at (x, y) of the screen, as 0xRRGGBB.
  static std::uint32_t pixel(int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    const guchar* px = gdk_pixbuf_get_pixels(p);
    // The bytes come in the order red, green, blue: 1f, 3b, 63 become 0x1f3b63.
    const std::uint32_t rgb = (px[0] << 16) | (px[1] << 8) | px[2];
    g_object_unref(p);
    return rgb;
  }

  // Must stay ahead of dir, which is initialised from it.
  test_support::TempDir temp{"ov-gtk"};
  fs::path dir = temp.path();
  std::map<std::string, std::string> files_;
  std::map<std::string, browser::EmbeddedFile> embedded_;
  std::string policy_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  GtkBackend* backend = nullptr;
  std::optional<App> app;
  std::vector<std::string> loads;
};

TEST_F(GtkBackendTest, EachPageLoadsAndSpeaksOnlyAsItsOwnWindow) {
  // SetUp waited only for Finished, so Started is checked here for both windows.
  for (const char* label : {"main", "overlay"}) {
    EXPECT_NE(std::find(loads.begin(), loads.end(), std::string(label) + " Started"), loads.end()) << label;
  }
  EXPECT_EQ(script("main", "return window.__OV_HOST__;"), R"({"label":"main","transport":"webkit"})");
  EXPECT_EQ(invoke("overlay", "whoami"), R"("{\"kind\":\"reply\",\"id\":1,\"ok\":true,\"value\":\"overlay\"}")");
  EXPECT_EQ(invoke("main", "nope"),
            R"("{\"kind\":\"reply\",\"id\":1,\"ok\":false,\"error\":\"Command nope not found\"}")");
  // The label comes from the web view the message arrived on, whatever the page writes.
  script("main", "window.__OV_HOST__ = {label: 'overlay', transport: 'webkit'}; return null;");
  EXPECT_EQ(invoke("main", "whoami"), R"("{\"kind\":\"reply\",\"id\":1,\"ok\":true,\"value\":\"main\"}")");
  // A framework operation answers with the record's truth.
  EXPECT_EQ(invoke("main", "plugin:window.inner_size"),
            R"("{\"kind\":\"reply\",\"id\":1,\"ok\":true,\"value\":{\"width\":640.0,\"height\":420.0}}")");
}

TEST_F(GtkBackendTest, EventsFromFourThreadsArriveInTheirOrder) {
  // Each thread captures its own copy of the handle.
  AppHandle handle = app->handle();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([handle, t] {
      for (int n = 0; n < 250; ++n) (void)handle.emit_json_to("main", "tick", Json{{"t", t}, {"n", n}});
    });
  }
  // Joining blocks the thread that runs the main loop, so emitting must not wait for the page.
  // Delivery gets its time in the spin below.
  for (auto& th : threads) th.join();
  std::string count;
  ASSERT_TRUE(spin([&] {
    // script() spins the loop itself, so every poll of this condition also lets waiting events
    // through. Four threads of 250 events make 1000.
    count = script("main", "return window.received.length;");
    return count == "1000";
  })) << count;
  // Per thread, the page saw 0..249 in order.
  EXPECT_EQ(script("main", R"(const next = [0, 0, 0, 0];
    for (const m of window.received) {
      if (m.kind !== 'event' || m.event !== 'tick' || m.payload.n !== next[m.payload.t]) return 'out of order';
      next[m.payload.t]++;
    }
    return next;)"),
            "[250,250,250,250]");
  // The events were addressed to "main" alone.
  EXPECT_EQ(script("overlay", "return window.received.length;"), "0");
}

TEST_F(GtkBackendTest, PagesCarryThePolicyAndAssetsKeepToTheirScope) {
  EXPECT_EQ(script("main", "const r = await fetch(location.href); return r.headers.get('content-security-policy');"),
            "\"" + policy_ + "\"");
  // The policy holds: no script from text.
  EXPECT_EQ(script("main", "try { eval('1'); return 'ran'; } catch (e) { return 'refused'; }"), "\"refused\"");

  fs::create_directories(dir / "tmp/orvenna/audio");
  // Lies under the tmp path given to the builder, which $TEMP in the asset scope stands for. The
  // space in the name makes the URL depend on correct decoding.
  const fs::path recording = dir / "tmp/orvenna/audio/seg 1.wav";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // page fetches it.
  std::ofstream(recording, std::ios::binary) << wav(2.0);
  const fs::path outside = dir / "data/secret.wav";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside, std::ios::binary) << wav(0.5);
  // dump() turns the path into a quoted and escaped script literal. encodeURIComponent also
  // encodes the slashes, so the whole path travels as one segment.
  auto url = [](const fs::path& p) {
    return "'asset://localhost/' + encodeURIComponent(" + Json(p.string()).dump() + ")";
  };
  EXPECT_EQ(script("main", "const r = await fetch(" + url(recording) +
                               ", {headers: {Range: 'bytes=0-3'}}); return [r.status, r.headers.get('content-range'), "
                               "r.headers.get('content-type'), await r.text()];"),
            "[206,\"bytes 0-3/" + std::to_string(fs::file_size(recording)) + "\",\"audio/wav\",\"RIFF\"]");
  // A status of 403 means that the request reached the asset handler and was turned down there.
  // Had the page's policy blocked it, fetch would have thrown and given 'refused'.
  EXPECT_EQ(script("main", "try { const r = await fetch(" + url(outside) +
                               "); return r.status; } catch (e) { return 'refused'; }"),
            "403");
  // A seek is a range from the middle; an open-ended one runs to the end.
  EXPECT_EQ(
      script("main", "const r = await fetch(" + url(recording) +
                         ", {headers: {Range: 'bytes=16000-'}}); return [r.status, r.headers.get('content-range'), "
                         "(await r.arrayBuffer()).byteLength];"),
      "[206,\"bytes 16000-32043/32044\",16044]");
  // The start lies past the 32044 bytes, so the answer is 416 with the total size and no range.
  EXPECT_EQ(
      script("main", "const r = await fetch(" + url(recording) +
                         ", {headers: {Range: 'bytes=40000-'}}); return [r.status, r.headers.get('content-range')];"),
      "[416,\"bytes */32044\"]");
}

TEST_F(GtkBackendTest, NavigationAwayIsRefusedAndCloseHides) {
  script("main", "location.href = 'https://example.com/'; return null;");
  // A refused navigation gives no event to wait for, so the page gets a fixed time in which it
  // could have left.
  settle(300ms);
  EXPECT_EQ(script("main", "return location.href;"), "\"ov://localhost/\"");
  EXPECT_EQ(script("main", "return window.open('ov://localhost/') === null;"), "true");

  auto main = app->handle().window("main");
  ASSERT_TRUE(gtk_widget_get_visible(widget("main")));
  // Asks for a close as the title bar's button would; the fixture's handler turns it into a hide
  // once the loop runs.
  gtk_window_close(GTK_WINDOW(widget("main")));
  ASSERT_TRUE(spin([&] { return !gtk_widget_get_visible(widget("main")); }));
  EXPECT_FALSE(main->is_visible());
  main->show();
  ASSERT_TRUE(spin([&] { return gtk_widget_get_visible(widget("main")) != 0; }));
}

TEST_F(GtkBackendTest, NativeChangesReachTheRecord) {
  auto main = app->handle().window("main");
  // Resizes through GTK behind the framework's back, so the record can learn the new size only
  // from the window's own event.
  gtk_window_resize(GTK_WINDOW(widget("main")), 700, 480);
  ASSERT_TRUE(spin([&] { return main->state().settings.size == Size{700, 480}; })) << main->state().settings.size.width;
  main->set_resizable(false);
  // GTK sizes a window that is not resizable by what its content requests, so this checks that
  // set_size still works in that state.
  main->set_size({500, 400});
  ASSERT_TRUE(spin([&] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget("main")), &w, &h);
    return w == 500 && h == 400;
  }));
  EXPECT_EQ(main->state().scale_factor, 1.0);
}

// Adds a shown, mapped overlay with a pointer tracker. Each report is appended to reports, which
// tests read after spinning.
struct GtkOverlay : GtkBackendTest {
  std::vector<PointerReport> reports;

  void SetUp() override {
    GtkBackendTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; going on would use an app
    // that may not exist.
    if (HasFatalFailure()) return;
    auto overlay = app->handle().window("overlay");
    overlay->set_chrome(true, 14);
    overlay->show();
    // Pointer input and screen pixels mean something only once the window is mapped.
    ASSERT_TRUE(spin([&] { return gtk_widget_get_mapped(widget("overlay")) != 0; }));
    settle(300ms);
    auto tracker = std::make_unique<PointerTracker>([this](const PointerReport& r) { reports.push_back(r); }, nullptr);
    ASSERT_TRUE(app->handle().native_window("overlay").track_pointer(tracker));
  }
};

TEST_F(GtkOverlay, FloatsRoundedAndSwitchesToAnOrdinaryWindow) {
  // The middle is the page and the corner is cut away (drawing may lag on a busy machine).
  EXPECT_TRUE(spin([] { return pixel(400, 595) == 0x1f3b63u && pixel(101, 501) != 0x1f3b63u; }))
      << std::hex << pixel(400, 595) << " " << pixel(101, 501);
  screenshot("main-and-overlay-floating");
  // The same widget is examined before and after the switch, so the change has to happen on the
  // existing window.
  GtkWindow* w = GTK_WINDOW(widget("overlay"));
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));

  auto overlay = app->handle().window("overlay");
  overlay->set_always_on_top(false);
  overlay->set_skip_taskbar(false);
  overlay->set_decorations(true);
  overlay->set_chrome(false, 14);
  ASSERT_TRUE(spin([&] { return gtk_window_get_decorated(w) != 0; }));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(w));
  // Square again: the opaque white window shows behind the page's own rounded card.
  EXPECT_TRUE(spin([] { return pixel(101, 501) == 0xFFFFFFu; })) << std::hex << pixel(101, 501);
  screenshot("overlay-shareable");
}

TEST_F(GtkOverlay, ThePointerOverTheInactiveOverlayGivesFractionsOfTheView) {
  // No window of the program holds the keyboard: another program is the active one.
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Takes the keyboard focus from every window. XSync waits until the server has handled it, and
  // False keeps the queued events for GTK.
  XSetInputFocus(x, None, RevertToNone, CurrentTime);
  XSync(x, False);
  settle(200ms);
  // 150 of 600 pixels across gives 0.25, and 95 of 190 down gives 0.5.
  ASSERT_EQ(run("xdotool mousemove 250 595"), 0);
  ASSERT_TRUE(spin([&] { return !reports.empty(); }));
  EXPECT_TRUE(reports.back().inside);
  EXPECT_NEAR(reports.back().x, 0.25, 0.01);
  EXPECT_NEAR(reports.back().y, 0.5, 0.01);
  EXPECT_FALSE(reports.back().app_active);
  EXPECT_FALSE(reports.back().key_window);
  // 250 pixels below the top of a view 190 high gives about 1.3: fractions are not clamped to the
  // view, and leaving it is reported too.
  ASSERT_EQ(run("xdotool mousemove 250 750"), 0);
  ASSERT_TRUE(spin([&] { return !reports.back().inside; }));
  EXPECT_GT(reports.back().y, 1.0);
}

TEST_F(GtkOverlay, ClosingASelectPopUpReportsThePointer) {
  const std::string box = script("overlay",
                                 "const r = document.getElementById('choice').getBoundingClientRect(); "
                                 "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  Json at = Json::parse(box);
  // The page measures from the view's corner, so the overlay's position is added to get screen
  // coordinates.
  const int x = 100 + at[0].get<int>(), y = 500 + at[1].get<int>();
  ASSERT_EQ(run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
  settle(800ms);
  // Drops the reports made while the pop-up opened, so a menu_ended found below belongs to the
  // closing.
  reports.clear();
  screenshot("overlay-select-open");
  // Choosing the second entry closes the pop-up.
  ASSERT_EQ(run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y + 52) + " click 1"), 0);
  ASSERT_TRUE(spin([&] {
    return std::any_of(reports.begin(), reports.end(), [](const PointerReport& r) { return r.menu_ended; });
  }));
  auto ended = std::find_if(reports.begin(), reports.end(), [](const PointerReport& r) { return r.menu_ended; });
  EXPECT_TRUE(ended->inside);
}

TEST_F(GtkOverlay, ADragWithTheButtonHeldMovesTheOverlay) {
  NativeWindow native = app->handle().native_window("overlay");
  ASSERT_EQ(run("xdotool mousemove 300 520"), 0);
  settle(200ms);
  EXPECT_FALSE(native.begin_drag());  // the button is up: nothing
  ASSERT_EQ(run("xdotool mousedown 1"), 0);
  settle(200ms);
  ASSERT_TRUE(native.begin_drag());
  // Lets the drag take hold before the pointer moves; the movement is counted from where it began.
  settle(100ms);
  ASSERT_EQ(run("xdotool mousemove 400 570"), 0);
  settle(200ms);
  ASSERT_EQ(run("xdotool mouseup 1"), 0);
  int x = 0, y = 0;
  ASSERT_TRUE(spin([&] {
    gtk_window_get_position(GTK_WINDOW(widget("overlay")), &x, &y);
    // The pointer went 100 right and 50 down, so the window goes from (100, 500) to (200, 550).
    return x == 200 && y == 550;
  })) << x
      << "," << y;
  // The attempt with the button up is not counted.
  EXPECT_EQ(app->handle().window("overlay")->state().drags, 1);
}

}  // namespace
}  // namespace platform::webview::gtk
