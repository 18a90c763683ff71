/*
 * Starts the browser backend on a local port and talks to it as a page would: WebSocket messages
 * for commands and events, plain HTTP for the test routes. The fixture builds an application with
 * a main window and a hidden overlay, and grants them a few commands. connect() derives a window's
 * socket address from its page address, which carries the label and the token, and call() sends
 * one command and reads one message back. The client side blocks, so tests read messages in the
 * order the server sends them. Work meant for the main loop waits until a test runs it.
 */
#include "platform/webview/browser/browser_backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>

#include "platform/webview/main_loop.hpp"
#include "platform/webview/router.hpp"
#include "support/temp_dir.hpp"

namespace platform::webview::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using Socket = websocket::stream<beast::tcp_stream>;

class BrowserBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend writes the window addresses to this file, and printed() reads them back.
    announce = std::tmpfile();

    AppConfig config;
    config.identity = {"Orvenna", "1.0.17", "org.example.test", "", "orvenna"};
    WindowConfig main, overlay;
    main.label = "main";
    overlay.label = "overlay";
    overlay.visible = false;
    config.windows = {main, overlay};
    config.csp = {{"default-src", {"'self'"}}, {"connect-src", {"'self'", "ipc:"}}};
    config.asset_scope = {"$TEMP/orvenna/**"};

    std::vector<Grant> grants;
    // Each command is granted to both windows. "plugin:window.close" is left out, and one test
    // relies on it being refused.
    for (const char* op : {"app.version", "event.emit", "event.emit_to"}) grants.push_back({op, {"main", "overlay"}});

    // An empty answer accepts the change. Any text is a refusal, which the route turns into status
    // 400.
    auto world_hook = [this](std::string body) {
      world_requests.push_back(body);
      return body == "{}" ? std::string("nothing to change") : std::string();
    };
    auto owned = std::make_unique<BrowserBackend>(BrowserOptions{0, true, announce, world_hook});
    // The builder takes ownership below, so this plain pointer is kept for the tests. It is valid
    // only until the application is reset.
    backend = owned.get();
    Builder builder;
    builder.paths({dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res"});
    // Answering false means the command is not handled here, which is how "nope" ends in a "not
    // found" error.
    builder.invoke_handler([](Invocation& call) {
      if (call.cmd != "whoami") return false;
      call.resolver.resolve(Json{{"window", call.window}, {"args", call.args}});
      return true;
    });
    builder.on_page_load([this](Window& window, PageLoad load) {
      if (load == PageLoad::Finished) loaded.push_back(window.label());
    });
    app.emplace(builder.build(std::move(config), GrantSet(std::move(grants)), std::move(owned)));
  }

  void TearDown() override {
    // The application goes first, since its backend was given the file closed on the next line and
    // a hook that uses this fixture.
    app.reset();
    std::fclose(announce);
  }

  std::string printed() {
    std::rewind(announce);
    std::string text;
    // The character is kept as an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(announce)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

  std::unique_ptr<Socket> connect(const std::string& label) {
    auto ws = std::make_unique<Socket>(ioc);
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend->port()));
    const std::string url = backend->window_url(label);
    const std::string origin = url.substr(0, url.find("/?"));
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    // Keeps the query and swaps the path, giving "/ipc?label=main&token=T". The error goes into
    // ec, so a failed handshake is reported as a test failure and not thrown.
    ws->handshake("127.0.0.1:" + std::to_string(backend->port()), "/ipc" + url.substr(url.find("/?") + 1), ec);
    EXPECT_FALSE(ec) << ec.message();
    return ws;
  }

  static Json read(Socket& ws) {
    // A fresh buffer for each call is enough, because a WebSocket read ends at the end of one
    // message.
    beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  // Takes the next message as the reply without comparing ids. Use it only while no event is
  // waiting on the socket, or the event is returned instead.
  static Json call(Socket& ws, int id, const std::string& cmd, Json args = Json::object()) {
    ws.write(asio::buffer(Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    return read(ws);
  }

  unsigned post(const std::string& target, const std::string& body) {
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend->port()));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(backend->port()));
    req.body() = body;
    // Sets the content length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.result_int();
  }

  std::string get(const std::string& target) {
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend->port()));
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(backend->port()));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.body();
  }

  // Must stay above dir, which is initialised from it.
  test_support::TempDir temp{"ov-browser"};
  fs::path dir = temp.path();
  std::FILE* announce = nullptr;
  std::vector<std::string> world_requests;
  BrowserBackend* backend = nullptr;
  std::optional<App> app;
  std::vector<std::string> loaded;
  // Sockets are created on this context, so they have to be gone before the fixture is. In these
  // tests they are locals of the test body.
  asio::io_context ioc;
  beast::error_code ec;
};

TEST_F(BrowserBackendTest, PrintsEachWindowsAddress) {
  const std::string base = "http://127.0.0.1:" + std::to_string(backend->port()) + "/?label=";
  const std::string text = printed();
  // Searching backwards from position 0 can only match at the very start, so the main window's
  // line has to come first.
  EXPECT_EQ(text.rfind("window main: " + base + "main&token=", 0), 0u) << text;
  EXPECT_NE(text.find("\nwindow overlay: " + base + "overlay&token="), std::string::npos) << text;
}

TEST_F(BrowserBackendTest, InvokesRouteWithTheSocketsWindowAndGrants) {
  auto overlay = connect("overlay");
  // The command carries no window name. The "overlay" in the reply comes from the socket it
  // arrived on.
  Json reply = call(*overlay, 1, "whoami", {{"n", 1}});
  EXPECT_EQ(reply, Json::parse(R"({"kind":"reply","id":1,"ok":true,"value":{"window":"overlay","args":{"n":1}}})"));
  EXPECT_EQ(call(*overlay, 2, "plugin:app.version")["value"], "1.0.17");
  Json refused = call(*overlay, 3, "plugin:window.close");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], Router::refused_text("plugin:window.close", "overlay"));
  EXPECT_EQ(call(*overlay, 4, "nope")["error"], "Command nope not found");
  // Arguments nested far too deep are refused on a socket that stays open.
  overlay->write(asio::buffer(R"({"kind":"invoke","id":5,"cmd":"whoami","args":)" + std::string(100000, '[') +
                              std::string(100000, ']') + "}"));
  EXPECT_EQ(read(*overlay)["error"], "JSON nested deeper than 128 levels");
  EXPECT_EQ(call(*overlay, 6, "whoami")["value"]["window"], "overlay");

  // The page-load callback is run by the main loop, which nothing else runs in this test. Only the
  // overlay connected, so only its label is expected.
  app->handle().main_loop().run_pending();
  EXPECT_EQ(loaded, std::vector<std::string>{"overlay"});
}

TEST_F(BrowserBackendTest, EventsReachEveryPageInOrder) {
  auto main = connect("main");
  auto overlay = connect("overlay");
  auto handle = app->handle();
  // All twenty are sent before anything is read, so they wait in order on both sockets.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(handle.emit_json("caption", Json{{"n", i}}));
  // A page's emit reaches every window, the sender included, before the emit's own reply.
  main->write(asio::buffer(Json{{"kind", "invoke"},
                                {"id", 1},
                                {"cmd", "plugin:event.emit"},
                                {"args", {{"event", "caption-strip-changed"}, {"payload", "x"}}}}
                               .dump()));
  for (Socket* ws : {main.get(), overlay.get()}) {
    for (int i = 0; i < 20; ++i) {
      Json e = read(*ws);
      ASSERT_EQ(e["event"], "caption");
      ASSERT_EQ(e["payload"]["n"], i);
    }
    EXPECT_EQ(read(*ws)["event"], "caption-strip-changed");
  }
  // Read last on purpose: main has to receive its own event ahead of the reply to the command that
  // emitted it.
  EXPECT_EQ(read(*main), Json::parse(R"({"kind":"reply","id":1,"ok":true,"value":null})"));
  // End-to-end runs make the core emit through the test hook.
  ASSERT_EQ(post("/test/emit?token=" + backend->window_url("main").substr(backend->window_url("main").rfind('=') + 1),
                 R"({"event":"overlay-pointer","target":"overlay","payload":{"inside":true}})"),
            204u);
  // Only the named target is read here, and the message has the same form as an ordinary event.
  EXPECT_EQ(read(*overlay), Json::parse(R"({"kind":"event","event":"overlay-pointer","payload":{"inside":true}})"));
}

TEST_F(BrowserBackendTest, TestHookListsTheWindowRecords) {
  auto overlay = app->handle().window("overlay");
  // One call accounts for three fields of the record below: transparent true, shadow false and a
  // corner radius of 14.
  overlay->set_chrome(true, 14);
  overlay->show();
  overlay->start_dragging();
  // The token is the last part of the address, so it is whatever follows the final equals sign.
  // The main window's token is enough to list both windows.
  const std::string token = backend->window_url("main").substr(backend->window_url("main").rfind('=') + 1);
  Json records = Json::parse(get("/test/windows?token=" + token));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["label"], "main");
  EXPECT_EQ(records[1]["label"], "overlay");
  EXPECT_EQ(records[1]["visible"], true);
  EXPECT_EQ(records[1]["transparent"], true);
  EXPECT_EQ(records[1]["shadow"], false);
  EXPECT_EQ(records[1]["cornerRadius"], 14.0);
  // Counts drag requests, so the single start_dragging() above gives 1.
  EXPECT_EQ(records[1]["drags"], 1);
  EXPECT_EQ(records[1]["size"], Json::parse(R"({"width":800.0,"height":600.0})"));
}

TEST_F(BrowserBackendTest, TestWorldHookTakesChangesAndAnswersItsRefusals) {
  const std::string token = backend->window_url("main").substr(backend->window_url("main").rfind('=') + 1);
  EXPECT_EQ(post("/test/world?token=" + token, R"({"unplug":"USB"})"), 204u);
  // The hook answers "{}" with a text, so this is its refusal passed on as a status.
  EXPECT_EQ(post("/test/world?token=" + token, "{}"), 400u);
  EXPECT_EQ(post("/test/world", R"({"unplug":"USB"})"), 403u);  // the token guards it like every route
  // Three requests were sent but two are recorded: the one without a token was turned away before
  // it reached the hook.
  EXPECT_EQ(world_requests, (std::vector<std::string>{R"({"unplug":"USB"})", "{}"}));
}

}  // namespace
}  // namespace platform::webview::browser
