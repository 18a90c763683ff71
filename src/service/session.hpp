#pragma once
// The managed service's session: its address, the bearer credential kept in the private session
// file of the application data folder, the builder of the service's WebSocket requests and the
// translation of its error replies into user texts.
//
// load_session runs once at start-up before anything else here; every other operation may be
// called from any thread afterwards. Failures throw OvError::other with the text the user sees.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/ws/connect_ws.hpp"

namespace platform::webview {
class AppHandle;
}

namespace service {

inline constexpr std::string_view kSessionFileName = "service-session.json";

inline constexpr std::string_view kNotConfigured = "Service is not configured";
inline constexpr std::string_view kNotConnected =
    "service_unavailable: Translation service is not connected in this build";
inline constexpr std::string_view kInvalidAddress = "Invalid service address";
inline constexpr std::string_view kNoCredential = "The translation service has no session credential";
inline constexpr std::string_view kInvalidCredential = "The translation service session credential is invalid";
inline constexpr std::string_view kNotSaved = "The translation service session could not be saved";

struct Credentials {
  std::string endpoint;
  std::string token;  // empty when there is none
};

// Loads the session from the application data folder with the built-in address.
void load_session(platform::webview::AppHandle& app);
// The same with an explicit data folder and service address. Only the first load sets the record.
void load_session(const std::filesystem::path& data_dir, std::string_view endpoint);

Credentials credentials();
std::optional<std::string> global_endpoint();
// Stores a new credential: the file is rewritten atomically first, the record changes after.
void save(std::string token);

bool valid_endpoint(std::string_view address);

// The authorised WebSocket request for a path of the service ("translate", "transcribe?companion=1").
pipeline::WsRequest managed_websocket_request(std::string_view path);

std::string readable_error(std::uint16_t status, std::string_view body);

namespace testing {
// Forgets the record, as before the load.
void reset();
}  // namespace testing

}  // namespace service
