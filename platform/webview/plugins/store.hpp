#pragma once
// The key-value store plugin: one ordered JSON map per file, shared by every window. A store is
// named by its path relative to the application's data folder ("settings.json"); the first use
// of a path reads the file (an absent file gives an empty store). Changes stay in memory until
// "save", which writes the whole map atomically (temporary file, fsync, rename) into a private
// folder, the file itself 0600. A file that is not a JSON object is set aside as
// "<name>.corrupt-<UTC time>" (kept, 0600) with a warning, and the store starts empty: refusing
// it would refuse every later start too, since reading it again never helps.
//
// Page operations ("plugin:store.<op>", every one takes "path"):
//   load {path, defaults?}  -> null            get_store {path} -> path or null
//   get {key} -> {"exists": bool, "value": v}  set {key, value} -> null
//   has {key} -> bool   delete {key} -> bool   keys -> [k]   values -> [v]   entries -> [[k, v]]
//   length -> n   clear -> null   reset -> null (back to the defaults given to load)
//   reload -> null (reads the file again)      save -> null

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/webview/log_sink.hpp"
#include "platform/webview/plugin.hpp"

namespace platform::webview::plugins {

class StorePlugin : public Plugin {
 public:
  StorePlugin() = default;
  // Stores under `folder` in place of the application's data folder.
  explicit StorePlugin(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::string name() const override { return "store"; }
  void initialize(AppHandle& app) override;
  Json call(std::string_view operation, const Json& args, const Caller& caller) override;

 private:
  struct Store {
    Json data = Json::object();
    Json defaults = Json::object();
  };
  // The file of a store path; throws Error for a path that leaves the folder.
  std::filesystem::path file_of(const std::string& path) const;
  Store& open(const std::string& path);
  Json read_file(const std::filesystem::path& file) const;
  void write_file(const std::filesystem::path& file, const Json& data) const;

  std::filesystem::path folder_;
  LogSink log_;
  std::mutex mutex_;
  std::map<std::string, Store> stores_;
};

}  // namespace platform::webview::plugins
