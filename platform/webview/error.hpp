#pragma once
// The framework's failures. what() is the text a page's call is rejected with, so it is written
// for the page ("window not found: overlay").

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/webview/json.hpp"

namespace platform::webview {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value quoted as a JSON string, so a page's odd input (quotes, control characters, broken
// UTF-8) cannot disturb the text around it.
inline std::string json_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "No such file or directory (os error 2)": an operating-system failure as the reports print it.
std::string os_error_text(int err);

}  // namespace platform::webview
