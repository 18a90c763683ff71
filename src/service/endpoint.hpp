#pragma once
// The managed service's built-in address: its https origin, fixed at build time.

namespace service {

inline constexpr const char* kBuiltInEndpoint = "https://api.orvenna.app";

}  // namespace service
