#pragma once
// The application's fixed description, built into the program: identity, the two windows with
// every setting they are created with, the content security policy, the asset scopes, the update
// plugin's entry, and the grants of framework operations to the windows' pages.

#include "platform/webview/config.hpp"
#include "platform/webview/grants.hpp"
#include "service/endpoint.hpp"

namespace lib {

// The managed service's API origin, which the page may reach besides itself and the IPC channel.
inline constexpr const char* kServiceApiOrigin = service::kBuiltInEndpoint;
// The update manifest, fetched by the update checks.
inline constexpr const char* kUpdateManifestUrl = "https://updates.orvenna.app/mac/updates/latest.json";

platform::webview::AppConfig app_config();
platform::webview::GrantSet app_grants();

}  // namespace lib
