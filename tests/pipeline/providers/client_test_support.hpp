#pragma once
// Small helpers shared by the HTTP client tests of this folder.

#include <functional>
#include <optional>
#include <string>

#include "error/ov_error.hpp"
#include "support/fake_http_server.hpp"

namespace test_support {

inline HttpReply reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The error a call throws, or nullopt when it succeeds.
inline std::optional<OvError> error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const OvError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace test_support
