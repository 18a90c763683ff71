/*
 * Reads the updater settings once, during initialize(), and keeps them for config(). An error
 * thrown by read() passes through initialize() and stops the application's build.
 */
#include "platform/webview/plugins/updater.hpp"

#include "platform/webview/error.hpp"
#include "platform/webview/app.hpp"

namespace platform::webview::plugins {

std::optional<UpdaterConfig> UpdaterPlugin::read(const Json& settings) {
  if (!settings.is_object() || !settings.contains("updater")) return std::nullopt;
  const Json& entry = settings["updater"];
  UpdaterConfig out;
  if (!entry.is_object() || !entry.contains("endpoints") || !entry["endpoints"].is_array() ||
      !entry.contains("pubkey") || !entry["pubkey"].is_string()) {
    throw Error("updater: the configuration needs `endpoints` and `pubkey`");
  }
  // One bad endpoint rejects the whole entry. rfind() from position 0 can match only at the start,
  // and case counts, so an upper-case scheme is refused too.
  for (const auto& e : entry["endpoints"]) {
    // Update manifests are only ever fetched over TLS.
    if (!e.is_string() || e.get<std::string>().rfind("https://", 0) != 0) {
      throw Error("updater: every endpoint must be an https address");
    }
    out.endpoints.push_back(e.get<std::string>());
  }
  // The key is kept as the text it is, without being decoded here.
  out.pubkey = entry["pubkey"].get<std::string>();
  return out;
}

void UpdaterPlugin::initialize(AppHandle& app) { config_ = read(app.config().plugins); }

Json UpdaterPlugin::call(std::string_view op, const Json&, const Caller&) {
  throw UnsupportedOperation(std::string(op));
}

}  // namespace platform::webview::plugins
