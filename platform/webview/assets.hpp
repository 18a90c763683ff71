#pragma once
// The asset protocol's guard: a request names a local file, and only regular files that lie,
// after every link is resolved, under one of the scope folders are served.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/paths.hpp"

namespace platform::webview {

class AssetResolver {
 public:
  // `patterns` are folder patterns ending in "/**"; "$TEMP", "$APPCACHE" and "$RUNTIME" are resolved from paths.
  AssetResolver(const std::vector<std::string>& patterns, const Paths& paths);

  // The canonical path of the file to serve, or none when the request is refused.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

  // The scope folders as resolved (not yet canonical: they may not exist yet).
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

}  // namespace platform::webview
