#pragma once
// The update facility: the release feed, the streamed and verified package download, and the
// installation of a package over the install tree.
//
// Install tree ("<root>"): <root>/bin/orvenna and <root>/VERSION, with the program's resources
// beside them. The package is a gzip-compressed ustar archive of such a tree, signed with the
// release key. A package counts as downloaded only when its signature verifies, its listing passes
// the archive rules (tar.hpp) and its own VERSION equals the feed's version and is newer than the
// running one: the feed itself is not signed, so the package's VERSION decides.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "rt/task.hpp"
#include "updates/minisign.hpp"
#include "updates/state.hpp"
#include "updates/tar.hpp"

namespace updates {

// The platform key of this build's packages in the feed.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// A package larger than this (announced or received) is refused.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

// Reads a feed document. Throws OvError for a malformed feed, a package address that is not
// https or a signature that is not base64.
Release parse_feed(std::string_view json_text);

// Reads and checks the listing of a package file; returns its VERSION (trimmed). Throws OvError.
std::string check_package_listing(const std::filesystem::path& file, const tar::Limits& limits = {});

// Replaces the tree at `root` with the package's content: extracted into a staging folder beside
// it, checked, swapped in one step, the old tree removed afterwards. Any failure up to and
// including the swap leaves `root` as it was and removes the staging folder. Blocking.
// `version` is the package's checked VERSION, which the extracted tree must repeat.
void install_package(const std::filesystem::path& package, const std::string& version,
                     const std::filesystem::path& root, const tar::Limits& limits = {});

class Facility {
 public:
  // Called with the bytes so far and the announced length, on every received chunk.
  using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

  Facility(std::shared_ptr<net::HttpClient> http, std::string endpoint, minisign::PublicKey key,
           std::string current_version, std::filesystem::path download_folder,
           std::uint64_t max_package = kMaxPackageBytes, tar::Limits limits = {});

  // The newer release, or none. Throws on a network failure, a server status other than success,
  // a malformed feed or an unparsable version.
  rt::Task<std::optional<Release>> check(std::chrono::milliseconds timeout) const;
  // Downloads into a private file and verifies it. Throws on any failure; the file is gone then.
  rt::Task<SharedPackage> download(Release release, std::chrono::milliseconds timeout, Progress progress) const;

 private:
  std::shared_ptr<net::HttpClient> http_;
  std::string endpoint_;
  minisign::PublicKey key_;
  std::string current_version_;
  std::filesystem::path folder_;
  std::uint64_t max_package_;
  tar::Limits limits_;
};

}  // namespace updates
