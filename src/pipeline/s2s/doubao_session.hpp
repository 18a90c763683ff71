#pragma once
// The Doubao session loop's own decisions on top of the shared task loop.

#include <optional>
#include <string>
#include <string_view>

namespace pipeline::s2s {

// The user message a failed connection stops the whole bridge with, when retrying cannot help:
// room captions that the service will not start, the service's idle cut, a refused session
// credential or request. None: the loop reconnects as usual.
std::optional<std::string> doubao_terminal_message(std::string_view error, bool room);

}  // namespace pipeline::s2s
