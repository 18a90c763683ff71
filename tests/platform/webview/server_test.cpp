/*
 * Runs the real server on a loopback port and talks to it with plain HTTP and WebSocket clients.
 * The fixture supplies the callbacks for page files, scoped assets, messages and connection
 * changes, and starts a new server for each of its tests. Callbacks run on the server's thread and
 * leave strings in an Inbox, where the test waits for them. A client takes the port and a window's
 * token from the started server, then sends requests or opens a socket. Two further tests stand
 * outside the fixture, for the server's lifetime and for the embedded page.
 */
#include "platform/webview/browser/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/webview/browser/embedded_ui.hpp"
#include "platform/webview/browser/http_rules.hpp"
#include "support/temp_dir.hpp"

namespace platform::webview::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Kept at namespace scope because find_file hands out pointers to these two, which must stay valid
// for as long as the server uses them.
const EmbeddedFile kIndex{"index.html", "<!doctype html><p>page</p>"};
const EmbeddedFile kScript{"assets/app.js", "console.log(1)"};

struct Reply {
  unsigned status = 0;
  std::string body;
  http::fields headers;
};

// Collects what the server hands to the application, across its thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> items;

  void push(std::string item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
    cv.notify_all();
  }
  // The count is the total since the test began, not the number of new items, so successive waits
  // ask for 1, 2, 3. Testing the condition also covers items that came before the wait. Gives
  // false after five seconds.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return items.size() >= count; });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "scope");
    // Ten bytes, each equal to its own offset, so a range can be read off the body: bytes 2 to 5
    // are "2345".
    std::ofstream(root / "scope" / "clip.wav", std::ios::binary) << "0123456789";
    std::ofstream(root / "outside.wav", std::ios::binary) << "secret";

    ServerOptions options;
    options.labels = {"main", "overlay"};
    options.policy = "default-src 'self'; connect-src 'self' ipc:";
    options.find_file = [](std::string_view path) -> const EmbeddedFile* {
      if (path == kIndex.path) return &kIndex;
      if (path == kScript.path) return &kScript;
      return nullptr;
    };
    // The resolver compares canonical paths, so the scope must be canonical too. Otherwise a
    // temporary folder reached through a symbolic link would never match.
    const fs::path scope = fs::canonical(root / "scope");
    // Accepts existing files directly inside the scope folder. Links and ".." are resolved before
    // the parent is compared, so a path that merely begins with the scope does not pass. One file
    // name throws, to play the part of a resolver that fails.
    options.resolve_asset = [scope](const fs::path& requested) -> std::optional<fs::path> {
      if (requested.filename() == "throws.wav") throw std::runtime_error("resolver failed");
      std::error_code ec;
      fs::path real = fs::canonical(requested, ec);
      if (ec || real.parent_path() != scope) return std::nullopt;
      return real;
    };
    // Records the label with the text and answers on the same callback, so a test can check both
    // directions with one message.
    options.on_message = [this](const std::string& label, std::string message, std::function<void(std::string)> reply) {
      messages.push(label + ":" + message);
      reply("re:" + message);
    };
    // Written as "main+" when a page connects and "main-" when it goes.
    options.on_connection = [this](const std::string& label, bool up) { connections.push(label + (up ? "+" : "-")); };
    options.max_queued_bytes = kQueueBound;
    server = std::make_unique<Server>(std::move(options));
    server->start();
  }

  // The server goes first because its callbacks use the inboxes. Those are declared after it and
  // would otherwise be destroyed while its thread could still call in.
  void TearDown() override { server.reset(); }

  // Opens a new connection for each request, so no state carries over from one to the next.
  // Headers in extra are added after the defaults.
  Reply get(const std::string& target, http::fields extra = {}, http::verb verb = http::verb::get) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::string_body> req{verb, target, 11};
    // Left out when the test brings its own Host, otherwise the request would carry two and be
    // refused for that reason alone.
    if (extra.find(http::field::host) == extra.end()) req.set(http::field::host, host());
    // Inserted, not set: a test may repeat a header.
    for (const auto& field : extra) req.insert(field.name_string(), field.value());
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A HEAD reply announces a length but sends no body; without the skip the parser would wait
    // for bytes that never come.
    if (verb == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    auto res = parser.release();
    Reply reply{res.result_int(), res.body(), {}};
    for (const auto& field : res) reply.headers.set(field.name_string(), field.value());
    return reply;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // Uses "&" when the target already has a query and "?" when it has none. The token is that of
  // the given window, main by default, so a test for overlay has to name it.
  std::string with_token(const std::string& target, const std::string& window = "main") {
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + server->token(window);
  }

  // Opens a window's socket; returns the handshake's failure instead of throwing.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> open_socket(const std::string& target, beast::error_code& ec,
                                                                    std::optional<std::string> origin = {},
                                                                    std::optional<std::string> cookie = {}) {
    // Bound to the fixture's io_context, which has to outlive the returned socket. Calls on it
    // block, so the context is never run.
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(client_ioc);
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // The decorator is the way to add headers to the upgrade request that the handshake builds
    // itself.
    ws->set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
      if (cookie) req.set(http::field::cookie, *cookie);
    }));
    ws->handshake(host(), target, ec);
    return ws;
  }

  static std::string read_text(websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  static constexpr std::size_t kQueueBound = 1u << 20;
  test_support::TempDir temp{"ov-browser"};
  // Initialized from temp, so it has to stay declared after it.
  fs::path root = temp.path();
  std::unique_ptr<Server> server;
  Inbox messages, connections;
  asio::io_context client_ioc;
};

TEST_F(ServerTest, ServesThePageOnlyWithTheTokenAndFromItsOwnOrigin) {
  Reply page = get(with_token("/?label=main"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, kIndex.bytes);
  EXPECT_EQ(page.headers[http::field::content_type], "text/html; charset=utf-8");
  const std::string policy(page.headers["Content-Security-Policy"]);
  // The configured policy holds no socket address. The server adds its own to connect-src, since
  // the port is known only once it is running.
  EXPECT_EQ(policy, "default-src 'self'; connect-src 'self' ipc: ws://127.0.0.1:" + std::to_string(server->port()));
  const std::string cookie(page.headers[http::field::set_cookie]);
  // Searching backwards from position 0 tests for a prefix. The port is part of the name because
  // browsers do not keep cookies apart by port, and two servers on one address would otherwise
  // overwrite each other's.
  EXPECT_EQ(cookie.rfind("ov_token_" + std::to_string(server->port()) + "=" + server->token("main") + ";", 0), 0u)
      << cookie;

  // Sub-resources carry the token in the cookie instead.
  http::fields with_cookie;
  // A client sends back just the name and value, so the attributes after the first semicolon are
  // cut off.
  with_cookie.set(http::field::cookie, cookie.substr(0, cookie.find(';')));
  EXPECT_EQ(get("/assets/app.js", with_cookie).status, 200u);

  EXPECT_EQ(get("/?label=main").status, 403u);
  EXPECT_EQ(get("/assets/app.js?token=wrong").status, 403u);
  http::fields foreign;
  foreign.set(http::field::origin, "http://evil.example");
  // The token is right here; the foreign Origin alone causes the refusal.
  EXPECT_EQ(get(with_token("/"), foreign).status, 403u);
  // A missing file is reported as such to a request with a token; without one the answer is 403.
  EXPECT_EQ(get(with_token("/missing.js")).status, 404u);
  EXPECT_EQ(get(with_token("/"), {}, http::verb::post).status, 405u);
  EXPECT_EQ(get(with_token("/test/emit"), {}, http::verb::post).status, 405u);  // no hooks unless asked
}

TEST_F(ServerTest, ServesScopedAssetsWithRanges) {
  // The file's absolute path follows the "/asset" prefix directly, with its own leading slash as
  // the separator.
  const std::string clip = "/asset" + fs::canonical(root / "scope" / "clip.wav").string();
  Reply whole = get(with_token(clip));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.headers[http::field::content_type], "audio/wav");
  EXPECT_EQ(whole.headers[http::field::accept_ranges], "bytes");

  http::fields range;
  // Both ends are inclusive: 2-5 means four bytes, and the reply names the full size after the
  // slash.
  range.set(http::field::range, "bytes=2-5");
  Reply part = get(with_token(clip), range);
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.headers[http::field::content_range], "bytes 2-5/10");

  // The last byte has index 9, so a range starting at 10 holds nothing. The 416 reply still tells
  // the size, which lets the client choose a valid range.
  range.set(http::field::range, "bytes=10-");
  Reply beyond = get(with_token(clip), range);
  EXPECT_EQ(beyond.status, 416u);
  EXPECT_EQ(beyond.headers[http::field::content_range], "bytes */10");

  Reply head = get(with_token(clip), {}, http::verb::head);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers[http::field::content_length], "10");

  // The resolver finds the parent of this file to be the root and not the scope. The next request
  // reaches the same file through the scope folder and "..", and is refused alike.
  EXPECT_EQ(get(with_token("/asset" + (root / "outside.wav").string())).status, 403u);
  EXPECT_EQ(get(with_token("/asset" + (root / "scope" / ".." / "outside.wav").string())).status, 403u);
  EXPECT_EQ(get("/asset" + fs::canonical(root / "scope" / "clip.wav").string()).status, 403u);  // no token
}

TEST_F(ServerTest, StreamsFilesOfAnySizeAndAnswersAFailedRequestAlone) {
  // A sparse file far larger than this machine's memory: only streaming can serve it.
  const fs::path huge = root / "scope" / "huge.wav";
  constexpr std::uint64_t kSize = std::uint64_t{1} << 40;
  std::ofstream(huge, std::ios::binary).close();
  // Resizing leaves a hole that takes up almost no disk space. The four bytes appended next bring
  // the size to exactly 2^40.
  fs::resize_file(huge, kSize - 4);
  std::ofstream(huge, std::ios::binary | std::ios::app) << "tail";
  ASSERT_EQ(fs::file_size(huge), kSize);
  const std::string target = with_token("/asset" + fs::canonical(huge).string());

  http::fields range;
  // A negative range counts from the end, so this asks for the last four bytes, at offsets from
  // 2^40 - 4 to 2^40 - 1. The arithmetic needs 64 bits.
  range.set(http::field::range, "bytes=-4");
  Reply end = get(target, range);
  EXPECT_EQ(end.status, 206u);
  EXPECT_EQ(end.body, "tail");
  EXPECT_EQ(end.headers[http::field::content_range],
            "bytes " + std::to_string(kSize - 4) + "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize));

  // The whole file: its header and first bytes arrive, then the reader walks away.
  {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host());
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Only the header is parsed here; the body is read by hand below, because the parser would
    // otherwise try to take in the whole of it.
    parser.skip(true);
    http::read_header(stream, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(kSize));
    std::string first(1 << 16, 'x');
    // Reading the header may already have pulled in some of the body. Those bytes count towards
    // the 64 KiB, and the rest is placed after them.
    std::size_t have = buffer.size();
    while (have < first.size()) have += stream.read_some(asio::buffer(first.data() + have, first.size() - have));
    // Starts at the first byte read directly, since the ones before it stay in the other buffer
    // and leave their 'x' filler here. The hole in the file reads as zeros.
    EXPECT_EQ(first.find_first_not_of('\0', buffer.size()), std::string::npos);
  }

  const std::string failing = with_token("/asset" + (root / "scope" / "throws.wav").string());
  Reply failed = get(failing);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "internal error\n");
  // A normal request after the failure shows that the exception ended one request and not the
  // server.
  EXPECT_EQ(get(with_token("/asset" + fs::canonical(root / "scope" / "clip.wav").string())).body, "0123456789");
}

TEST_F(ServerTest, APageThatDoesNotReadIsDisconnectedOnceItsQueueIsFull) {
  beast::error_code ec;
  // The overlay's socket is read later on, while the socket for main is left unread until its
  // queue has overflowed.
  auto reader = open_socket(with_token("/ipc?label=overlay", "overlay"), ec);
  ASSERT_FALSE(ec);
  auto idle = open_socket(with_token("/ipc?label=main"), ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(connections.wait_for(2));
  // Far more than the bound and than what the system's socket buffers hold.
  const std::string big(kQueueBound / 2, 'e');
  for (int i = 0; i < 128; ++i) server->send("main", big);
  // The third connection event is the disconnect, after the two connects.
  ASSERT_TRUE(connections.wait_for(3));
  EXPECT_EQ(connections.items.back(), "main-");
  EXPECT_FALSE(server->connected("main"));
  // The other window's page, which reads, is untouched.
  server->send("overlay", "still here");
  EXPECT_EQ(read_text(*reader), "still here");
  // What the idle page gets is whole messages, then the end of the connection.
  beast::flat_buffer buffer;
  std::size_t whole = 0;
  for (idle->read(buffer, ec); !ec; idle->read(buffer, ec)) {
    // Each message that arrives has its full size, so the cut falls between messages and never
    // inside one.
    ASSERT_EQ(buffer.size(), big.size());
    buffer.consume(buffer.size());
    ++whole;
  }
  // Fewer than were sent: what was still queued at the disconnect is lost, not delivered late.
  EXPECT_LT(whole, 128u);
}

TEST_F(ServerTest, SocketsNeedTokenOwnOriginAndAKnownWindow) {
  beast::error_code ec;
  // The returned socket is dropped at once, as only the error code matters here.
  open_socket("/ipc?label=main", ec);
  EXPECT_TRUE(ec) << "no token";
  // The token is a valid one for main, but no window named settings was configured.
  open_socket(with_token("/ipc?label=settings"), ec);
  EXPECT_TRUE(ec) << "unknown window";
  open_socket(with_token("/ipc?label=main"), ec, "http://evil.example");
  EXPECT_TRUE(ec) << "foreign origin";
  // Sent with the server's own origin. Other tests send no Origin header at all, and that is
  // accepted too.
  open_socket(with_token("/ipc?label=main"), ec, server->origin());
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ServerTest, APageCanOnlySpeakAsTheWindowItsTokenBelongsTo) {
  EXPECT_NE(server->token("main"), server->token("overlay"));
  EXPECT_EQ(server->window_url("overlay"), server->origin() + "/?label=overlay&token=" + server->token("overlay"));
  beast::error_code ec;
  // Each token is bound to one window. Accepting any valid token would let one page receive and
  // send messages as the other.
  open_socket(with_token("/ipc?label=main", "overlay"), ec);
  // This error means the server answered the upgrade with an ordinary HTTP reply, so the refusal
  // came from the server and not from a broken connection.
  EXPECT_EQ(ec, websocket::error::upgrade_declined) << "the overlay's token for the main window";
  // Both pages share the cookie, so it opens files but never a window's socket.
  const std::string cookie = "ov_token_" + std::to_string(server->port()) + "=" + server->token("main");
  open_socket("/ipc?label=main", ec, std::nullopt, cookie);
  EXPECT_EQ(ec, websocket::error::upgrade_declined) << "the cookie alone";
  http::fields with_cookie;
  with_cookie.set(http::field::cookie, cookie);
  EXPECT_EQ(get("/assets/app.js", with_cookie).status, 200u);
  // Each window's page is served with its own token.
  Reply overlay_page = get(with_token("/?label=overlay", "overlay"));
  EXPECT_EQ(overlay_page.status, 200u);
  EXPECT_NE(std::string(overlay_page.headers[http::field::set_cookie]).find(server->token("overlay")),
            std::string::npos);
  open_socket(with_token("/ipc?label=overlay", "overlay"), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ServerTest, RefusesForeignHostsAndRepeatedOrigins) {
  struct Case {
    const char* what;
    std::vector<std::pair<http::field, std::string>> headers;
    unsigned status;
  };
  const std::string own_host = host();
  // The empty list in the first case lets get add the proper Host. A repeated header is refused
  // even when both values are equal, so the outcome never depends on which of the two is looked
  // at.
  const Case cases[] = {
      {"own host", {}, 200},
      {"rebound name", {{http::field::host, "evil.example:" + std::to_string(server->port())}}, 403},
      {"own address, other port", {{http::field::host, "127.0.0.1:1"}}, 403},
      {"no port", {{http::field::host, "127.0.0.1"}}, 403},
      {"two hosts", {{http::field::host, own_host}, {http::field::host, "evil.example"}}, 403},
      {"own origin", {{http::field::origin, server->origin()}}, 200},
      {"own origin, then a foreign one",
       {{http::field::origin, server->origin()}, {http::field::origin, "http://evil.example"}},
       403},
      {"own origin twice", {{http::field::origin, server->origin()}, {http::field::origin, server->origin()}}, 403},
  };
  for (const auto& c : cases) {
    http::fields extra;
    // insert keeps repeated headers, where set would replace the first with the second and turn
    // the double cases into single ones.
    for (const auto& [name, value] : c.headers) extra.insert(name, value);
    EXPECT_EQ(get(with_token("/"), extra).status, c.status) << c.what;
  }
  beast::error_code ec;
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(client_ioc);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // The first argument is the Host header and nothing more; the connection itself already goes to
  // the loopback address. A browser is in the same position when a foreign name resolves to this
  // machine.
  ws->handshake("evil.example:" + std::to_string(server->port()), with_token("/ipc?label=main"), ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined) << "socket through a rebound name";
}

TEST_F(ServerTest, CarriesMessagesBoundToTheWindowAndKeepsOrder) {
  beast::error_code ec;
  auto main = open_socket(with_token("/ipc?label=main"), ec);
  ASSERT_FALSE(ec);
  auto overlay = open_socket(with_token("/ipc?label=overlay", "overlay"), ec);
  ASSERT_FALSE(ec);
  // Both sockets must be registered with the server before anything is sent, since a message for a
  // window without a connection is dropped.
  ASSERT_TRUE(connections.wait_for(2));

  overlay->write(asio::buffer(std::string("hello")));
  EXPECT_EQ(read_text(*overlay), "re:hello");
  ASSERT_TRUE(messages.wait_for(1));
  // The label is taken from the connection; the text sent by the page says nothing about its
  // window.
  EXPECT_EQ(messages.items[0], "overlay:hello");

  for (int i = 0; i < 50; ++i) server->send("main", "event " + std::to_string(i));
  // A fatal check, because after one wrong or missing message the remaining reads could block.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(read_text(*main), "event " + std::to_string(i));
  // A label without a page is no error, so callers need not check for a connection first.
  server->send("nobody", "dropped");
}

TEST_F(ServerTest, ANewPageForAWindowReplacesTheOldConnection) {
  beast::error_code ec;
  auto first = open_socket(with_token("/ipc?label=main"), ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(connections.wait_for(1));
  auto second = open_socket(with_token("/ipc?label=main"), ec);
  ASSERT_FALSE(ec);
  // Waits until the second page is registered, so that the message below goes to it and not to the
  // first.
  ASSERT_TRUE(connections.wait_for(2));

  beast::flat_buffer buffer;
  // The server ends the old socket with a proper closing handshake, which the client sees as
  // closed and not as a broken connection.
  first->read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  server->send("main", "to the new page");
  EXPECT_EQ(read_text(*second), "to the new page");

  second->close(websocket::close_code::normal);
  ASSERT_TRUE(connections.wait_for(3));
  // There is no "main-" for the replaced socket. One arriving after the second "main+" would make
  // the application take the window for disconnected while its new page is live.
  EXPECT_EQ(connections.items, (std::vector<std::string>{"main+", "main+", "main-"}));
  EXPECT_FALSE(server->connected("main"));
}

TEST(ServerLifetime, TheOwnerMayDropTheServerFromAMessageHandler) {
  // The application can end while one of its pages' calls is being routed on the server's thread.
  std::promise<void> dropped;
  // A shared slot holding the server: the handler can empty it, and the test can afterwards see
  // that it is empty.
  auto server = std::make_shared<std::unique_ptr<Server>>();
  ServerOptions options;
  options.labels = {"main"};
  options.on_message = [server, &dropped](const std::string&, std::string, std::function<void(std::string)>) {
    // Destroys the server on its own thread, from inside its own callback. A destructor that
    // simply waited for that thread to finish would be waiting for itself.
    server->reset();
    dropped.set_value();
  };
  *server = std::make_unique<Server>(std::move(options));
  (*server)->start();
  // Token and port are copied now, because the server no longer exists once the message has been
  // handled.
  const std::string target = "/ipc?label=main&token=" + (*server)->token("main");
  const auto port = (*server)->port();

  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  ws.write(asio::buffer(std::string("bye")));
  // The promise is fulfilled after the reset has returned, so a ready future also means the slot
  // can be read here without a race.
  ASSERT_EQ(dropped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(*server, nullptr);
}

TEST(EmbeddedUi, HoldsThePage) {
  const EmbeddedFile* index = find_embedded_ui("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->bytes.find("<title>Orvenna</title>"), std::string_view::npos);
  // An unknown name gives null, which callers have to check before they use the result.
  EXPECT_EQ(find_embedded_ui("nothing.js"), nullptr);
  // Browsers ask for it on every load.
  const EmbeddedFile* icon = find_embedded_ui("favicon.ico");
  ASSERT_NE(icon, nullptr);
  // The length is given explicitly because the bytes start with a zero; without it the literal
  // would be taken as an empty string.
  EXPECT_EQ(icon->bytes.substr(0, 4), std::string_view("\0\0\1\0", 4));
  // The type is derived from the file name alone, without the content.
  EXPECT_EQ(content_type_for("favicon.ico"), "image/x-icon");
}

}  // namespace
}  // namespace platform::webview::browser
