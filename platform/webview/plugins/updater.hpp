#pragma once
// The updater plugin: holds the "updater" entry of the application configuration (the manifest
// endpoints and the public key of the update signatures) for the application's own update logic.
// Its page operations are not offered: pages update through the application's commands.

#include <optional>
#include <string>
#include <vector>

#include "platform/webview/plugin.hpp"

namespace platform::webview::plugins {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the public-key file
};

class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  // Reads and checks the configuration entry; a malformed entry fails start-up.
  void initialize(AppHandle& app) override;
  Json call(std::string_view operation, const Json& args, const Caller& caller) override;

  // The configuration entry, or none when the application has none.
  const std::optional<UpdaterConfig>& config() const { return config_; }
  // Reads the entry from the plugin settings of an application configuration; throws Error
  // when it is present but malformed.
  static std::optional<UpdaterConfig> read(const Json& plugin_settings);

 private:
  std::optional<UpdaterConfig> config_;
};

}  // namespace platform::webview::plugins
