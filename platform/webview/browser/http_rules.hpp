#pragma once
// The browser backend's request rules, kept free of any networking so they can be checked alone:
// the per-run token, the Origin check, byte ranges, content types and the page's policy header.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::webview::browser {

// A fresh random token for one run: 32 bytes from the system's generator, as 64 hex digits.
std::string random_token();

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// The decoded query parameters of a request target ("/ipc?label=main&token=x"); the first value
// of a repeated key wins. Malformed percent escapes make the whole query unreadable (empty map).
std::map<std::string, std::string> query_params(std::string_view target);

// The target's path without the query, percent-decoded; none when the escapes are malformed or
// decode to a NUL byte.
std::optional<std::string> decoded_path(std::string_view target);

// The value of one cookie in a Cookie header, if present.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// The cookie through which the page's own sub-resources (scripts, styles, media) carry the token.
// Its name holds the port, since browsers share cookies between the ports of one host.
std::string token_cookie_name(std::uint16_t port);

// An Origin header is acceptable when it is absent (same-origin navigations and non-browser
// clients send none) or exactly the server's own origin.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view own_origin);

// A Host header is acceptable only when it names the server's own loopback address and port: a
// page of a foreign site whose name was rebound to 127.0.0.1 still sends its own name.
bool host_allowed(std::string_view host, std::uint16_t port);

// One byte range of a file of `size` bytes, both ends inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeResult { Whole, Partial, Unsatisfiable };

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n"). A header that is not a single byte
// range is ignored (the whole file is sent), as HTTP allows; a range that lies past the end of the
// file is unsatisfiable.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& range);

// The Content-Type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view name);

// The page's policy with the server's own WebSocket origin added to connect-src (the directive is
// created, after default-src's sources, when the policy has none).
std::string policy_with_socket(std::string_view policy, std::string_view ws_origin);

}  // namespace platform::webview::browser
