/*
 * Reads requests from one connection in a loop, records each, asks the host for a reply and plays
 * it out with its delay, fault or chunking. Ordinary replies go through Beast's serializer;
 * truncated, chunked and length-less ones are written as raw text, which permits framing a
 * serializer would correct. The loop ends when a read fails, a fault ends the session, or the
 * connection is not to be kept alive.
 */
#pragma once
// The session template behind serve_http_plain and serve_http_tls; each of their files instantiates
// it for one stream type.

#include <boost/beast/http.hpp>

#include "support/fake_http_session.hpp"

namespace test_support::detail {

namespace http = beast::http;

template <class Stream>
asio::awaitable<void> http_session(Stream& stream, std::size_t index, HttpSessionHost& host) {
  // Outlives each parser, because a read may already have taken in bytes of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Raises Beast's default request limit of 1 MB, so large uploads get through.
    parser.body_limit(256 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto& req = parser.get();
    HttpRequest rec{std::string(req.method_string()), std::string(req.target()), to_headers(req), req.body(), index};
    const bool keep_alive = req.keep_alive();
    // Recorded before any delay or fault, so requests that never get an answer still show up.
    host.record(rec);
    HttpReply reply = host.reply_for(rec);
    if (reply.delay.count() > 0) co_await pause(reply.delay);
    switch (reply.fault) {
      case HttpReply::Fault::Stall:
        co_await wait_forever();
        co_return;
      case HttpReply::Fault::Close:
        beast::get_lowest_layer(stream).socket().close();
        co_return;
      case HttpReply::Fault::Truncate: {
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
        for (const auto& [k, v] : reply.headers) raw += k + ": " + v + "\r\n";
        // Announces the full size but sends half: a 10-byte body is declared as 10 and stops after
        // 5.
        raw += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        raw += reply.body.substr(0, reply.body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
        beast::get_lowest_layer(stream).socket().close();
        co_return;
      }
      case HttpReply::Fault::None:
        break;
    }
    if (reply.chunk > 0 || !reply.content_length) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      if (reply.content_length) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      } else {
        head += "Connection: close\r\n";
      }
      head += "\r\n";
      co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
      // Without a chunk size the whole body is one step; an empty body gives step 0, but then the
      // loop never runs.
      const std::size_t step = reply.chunk > 0 ? reply.chunk : reply.body.size();
      for (std::size_t at = 0; at < reply.body.size(); at += step) {
        if (reply.chunk_delay.count() > 0) co_await pause(reply.chunk_delay);
        // The last piece may be shorter: 10 bytes in chunks of 4 go out as 4, 4 and 2.
        const std::size_t n = std::min(step, reply.body.size() - at);
        co_await asio::async_write(stream, asio::buffer(reply.body.data() + at, n), asio::use_awaitable);
      }
      // Without a length, the end of the stream is the only sign that the body is complete.
      if (!reply.content_length || !keep_alive) {
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both);
        co_return;
      }
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    if (!keep_alive) {
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both);
      co_return;
    }
  }
}

}  // namespace test_support::detail
