/*
 * Turns the configured folder patterns into root folders once, at construction, and then measures
 * each request against them. A request is made canonical before it is compared, so links and
 * dot-dot parts cannot disguise where the file lies, and the caller gets that canonical path back.
 * A bad pattern throws while the resolver is built; a refused request just yields no path.
 */
#include "platform/webview/assets.hpp"

#include "platform/webview/error.hpp"

namespace platform::webview {

namespace {

std::string substitute(std::string pattern, const std::string& var, const std::filesystem::path& value) {
  if (pattern.rfind(var, 0) == 0) pattern = value.string() + pattern.substr(var.size());
  return pattern;
}

// Compares whole path components, not characters, so /data/app2/x is not within /data/app although
// the text begins the same.
bool within(const std::filesystem::path& file, const std::filesystem::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();  // strictly below the root
}

}  // namespace

AssetResolver::AssetResolver(const std::vector<std::string>& patterns, const Paths& paths) {
  for (const auto& p : patterns) {
    std::string s =
        substitute(substitute(substitute(p, "$TEMP", paths.temp), "$APPCACHE", paths.cache), "$RUNTIME", paths.runtime);
    // Only folder scopes ("<folder>/**") exist in our configuration; anything else is refused
    // rather than guessed at.
    const std::string suffix = "/**";
    if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) {
      throw Error("unsupported asset scope pattern: " + p);
    }
    roots_.emplace_back(std::filesystem::path(s.substr(0, s.size() - suffix.size())).lexically_normal());
  }
}

std::optional<std::filesystem::path> AssetResolver::resolve(const std::filesystem::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto file = std::filesystem::canonical(requested, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
  for (const auto& root : roots_) {
    // Made canonical on each request because the folder may appear after construction; a root that
    // cannot be resolved yet is skipped and the others still count.
    auto canonical_root = std::filesystem::canonical(root, ec);
    if (ec) continue;
    if (within(file, canonical_root)) return file;
  }
  return std::nullopt;
}

}  // namespace platform::webview
