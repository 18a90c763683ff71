/*
 * Formats an errno value as strerror's wording followed by its number.
 */
#include "platform/webview/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace platform::webview {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace platform::webview
