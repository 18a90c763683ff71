#pragma once
// Packages and signing keys made at test time: ustar archives written entry by entry (hostile
// entries included), gzip-compressed, and signed with the signing tool itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/base64.hpp"
#include "net/gzip.hpp"

namespace updates_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

inline std::string b64(const std::string& s) {
  return net::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// One archive entry; `type` is the ustar type flag.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string body{};
  unsigned mode = 0644;
  std::string link{};
  std::uint64_t size_override = ~0ull;  // a size field that lies about the body
};

inline TarEntry file(std::string name, std::string body, unsigned mode = 0644) {
  return {std::move(name), '0', std::move(body), mode};
}
inline TarEntry dir(std::string name) { return {std::move(name), '5', {}, 0755}; }
inline TarEntry slink(std::string name, std::string target) {
  return {std::move(name), '2', {}, 0777, std::move(target)};
}

inline std::string tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::strncpy(h, e.name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 1000u);
    std::snprintf(h + 116, 8, "%07o", 1000u);
    const std::uint64_t size = e.size_override != ~0ull ? e.size_override : e.body.size();
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 0u);
    h[156] = e.type;
    std::strncpy(h + 157, e.link.c_str(), 100);
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    out += e.body;
    out.append((512 - e.body.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& data) {
  auto bytes = net::gzip_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return std::string(bytes.begin(), bytes.end());
}

// The entries of an install tree of `version` whose program is `program`.
inline std::vector<TarEntry> tree(const std::string& version, const std::string& program = "#!/bin/sh\nexit 0\n") {
  return {dir("bin"), file("bin/orvenna", program, 0755), file("VERSION", version + "\n"), dir("share"),
          file("share/readme.txt", "resources of " + version)};
}

inline std::string package(const std::string& version) { return gzip(tar(tree(version))); }

inline int run(const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()); }

// A signing key pair made with the signing tool, without a password.
struct Signer {
  fs::path dir;
  fs::path pub = dir / "key.pub";
  fs::path sec = dir / "key.sec";

  explicit Signer(fs::path folder) : dir(std::move(folder)) {
    fs::create_directories(dir);
    EXPECT_EQ(run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "'"), 0);
  }
  // The configured form of the public key: the base64 of the key file.
  std::string pubkey() const { return b64(slurp(pub)); }

  // The signature file's text for `data`.
  std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "release") const {
    static int n = 0;
    const auto f = dir / ("data" + std::to_string(++n));
    spit(f, data);
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "' -m '" + f.string() +
                  "' -t '" + comment + "'"),
              0);
    return slurp(f.string() + ".minisig");
  }
  // Whether the signing tool accepts `signature` for `data` with this key.
  bool tool_verifies(const std::string& data, const std::string& signature) const {
    static int n = 0;
    const auto f = dir / ("check" + std::to_string(++n));
    spit(f, data);
    spit(f.string() + ".sig", signature);
    return run("minisign -V -q -p '" + pub.string() + "' -m '" + f.string() + "' -x '" + f.string() + ".sig'") == 0;
  }
};

// Every path under `root` with its type and content (links by target), to show a tree unchanged.
inline std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + std::to_string(static_cast<unsigned>(fs::status(it->path()).permissions())) + ":" +
                 slurp(it->path());
    }
  }
  return out;
}

}  // namespace updates_test
