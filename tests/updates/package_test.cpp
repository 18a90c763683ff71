/*
 * Tests update packages in two parts: signature checks and installation. Each signature row is
 * judged both by the project's verifier and by the minisign tool, which must be installed, and
 * both must give the expected answer. The install tests write archives built in memory to a file,
 * pass it to the listing check or the installer, and compare the installed tree and its parent
 * folder with what they should hold. Each fixture gets its own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "error/ov_error.hpp"
#include "support/temp_dir.hpp"
#include "updates/facility.hpp"
#include "updates/kit.hpp"
#include "updates/minisign.hpp"

namespace {

using namespace updates_test;
namespace minisign = updates::minisign;

// A view without a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A key or signature that can't be parsed counts as not valid, just like a mismatch. Exceptions
// other than OvError escape and fail the test.
bool our_verify(const std::string& pubkey_b64, const std::string& data, const std::string& signature) {
  try {
    minisign::verify(minisign::parse_public_key_base64(pubkey_b64), minisign::parse_signature(signature), bytes(data));
    return true;
  } catch (const OvError&) {
    return false;
  }
}

TEST(Signature, AgreesWithTheSigningToolOnEveryRow) {
  test_support::TempDir temp("ov-sig");
  Signer key(temp.path() / "a");
  Signer other(temp.path() / "b");
  const std::string data = package("1.0.18");
  std::string changed = data;
  // Flips one bit in the middle, so the length stays the same and only the content differs.
  changed[changed.size() / 2] ^= 0x01;
  const std::string prehashed = key.sign(data);
  const std::string legacy = key.sign(data, true);
  // The signature line is base64, and its first bytes name the algorithm. "ED" is 0x45 0x44, which
  // encodes to a start of "RU", while "Ed" is 0x45 0x64 and starts with "RW". Asserting this
  // ensures that the rows below cover both formats.
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos) << "prehashed signatures start with ED";
  ASSERT_NE(legacy.find("\nRW"), std::string::npos) << "legacy signatures start with Ed";
  auto with_comment = [](std::string sig, const std::string& comment) {
    // The searched text is 18 characters long, newline included, so start lands on the comment
    // itself. Only the part up to the line's end is replaced, and both signatures in the file stay
    // as they were.
    auto start = sig.find("\ntrusted comment: ") + 18;
    return sig.replace(start, sig.find('\n', start) - start, comment);
  };
  // Keeps the untrusted comment and the signature line with its newline, and drops the trusted
  // comment and the signature that covers it.
  auto truncated = prehashed.substr(0, prehashed.find("\ntrusted comment:") + 1);
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"signed", data, prehashed, true},
      {"signed legacy", data, legacy, true},
      {"changed byte", changed, prehashed, false},
      {"changed byte legacy", changed, legacy, false},
      {"another key", data, other.sign(data), false},
      {"changed trusted comment", data, with_comment(prehashed, "release 9.9.9"), false},
      {"truncated signature file", data, truncated, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(our_verify(key.pubkey(), c.data, c.signature), c.valid) << c.name;
    EXPECT_EQ(key.tool_verifies(c.data, c.signature), c.valid) << c.name;
  }
}

struct InstallTest : ::testing::Test {
  // Must stay the first member: the paths below are built from it in declaration order.
  test_support::TempDir temp{"ov-install"};
  fs::path top = temp.path() / "opt";
  fs::path root = top / "orvenna";
  fs::path pkg = temp.path() / "package.tar.gz";

  void SetUp() override {
    fs::create_directories(root / "bin");
    spit(root / "bin" / "orvenna", "old program");
    fs::permissions(root / "bin" / "orvenna", fs::perms(0755));
    spit(root / "VERSION", "1.0.17\n");
  }
  // Any name besides "orvenna" here is a leftover of an install, such as a staging folder or the
  // old tree.
  std::vector<std::string> top_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(top)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(InstallTest, ASoundPackageReplacesTheTreeWithNormalisedModes) {
  auto entries = tree("1.0.18", "new program");
  entries.push_back(file("share/odd-mode.txt", "x", 0666));
  entries.push_back(slink("share/current", "readme.txt"));
  // The target climbs out of bin but stays inside the tree, so it is allowed. Reading through the
  // link below shows that it resolves after the install.
  entries.push_back(slink("bin/readme", "../share/readme.txt"));
  spit(pkg, gzip(tar(entries)));
  EXPECT_EQ(updates::check_package_listing(pkg), "1.0.18");
  updates::install_package(pkg, "1.0.18", root);
  EXPECT_EQ(slurp(root / "bin" / "orvenna"), "new program");
  EXPECT_EQ(slurp(root / "VERSION"), "1.0.18\n");
  EXPECT_EQ(slurp(root / "bin" / "readme"), "resources of 1.0.18");
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission bits, including setuid, setgid and sticky.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root / "bin" / "orvenna"), 0755u);
  // Packed as 0666, so the write bits for group and others must be gone.
  EXPECT_EQ(mode(root / "share" / "odd-mode.txt"), 0644u);
  EXPECT_EQ(mode(root / "share"), 0755u);
  EXPECT_EQ(top_names(), std::vector<std::string>{"orvenna"});  // old tree and staging gone
}

TEST_F(InstallTest, AnyRefusedArchiveLeavesTheTreeAndNoStaging) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    bool listing_passes = false;  // refused only when the tree is made
    updates::tar::Limits limits{};
  };
  // Puts the extra entries after a complete, valid tree, so that they are the one reason for a
  // refusal.
  auto with = [](std::vector<TarEntry> extra) {
    auto t = tree("1.0.18");
    t.insert(t.end(), extra.begin(), extra.end());
    return t;
  };
  // The caps are set below what the plain tree needs: the program text alone is 17 bytes against a
  // total of 16, and the tree has five entries against a cap of 3. The last two rows have
  // acceptable names and link targets, but clash once files are written.
  const std::vector<Case> cases = {
      {"parent name", with({file("../x", "escaped")})},
      {"nested parent name", with({file("share/../../x", "escaped")})},
      {"absolute name", with({file("/tmp/abs", "escaped")})},
      {"link out of the tree", with({slink("share/out", "../../x")})},
      {"absolute link", with({slink("share/passwd", "/etc/passwd")})},
      {"link to the top", with({slink("share/top", "..")})},
      {"hard link", with({TarEntry{"share/hard", '1', {}, 0644, "VERSION"}})},
      {"character device", with({TarEntry{"share/tty", '3', {}, 0644}})},
      {"block device", with({TarEntry{"share/disk", '4', {}, 0644}})},
      {"FIFO", with({TarEntry{"share/fifo", '6', {}, 0644}})},
      {"no program", {file("VERSION", "1.0.18\n"), dir("share")}},
      {"size cap", tree("1.0.18"), false, {.max_total = 16, .max_entries = 100}},
      {"entry count cap", tree("1.0.18"), false, {.max_total = 1 << 20, .max_entries = 3}},
      {"file written through an inside link", with({slink("lib", "share"), file("lib/x", "through")}), true},
      {"folder where a file is", with({dir("share/readme.txt")}), true},
  };
  // Taken once for all rows: each refusal must leave the tree as it was, so each row also starts
  // from the same state.
  const auto before = tree_state(root);
  for (const auto& c : cases) {
    spit(pkg, gzip(tar(c.entries)));
    if (c.listing_passes) {
      EXPECT_NO_THROW(updates::check_package_listing(pkg, c.limits)) << c.name;
    } else {
      EXPECT_THROW(updates::check_package_listing(pkg, c.limits), OvError) << c.name;
    }
    // Runs even when the listing was refused, so the installer must refuse by itself and not rely
    // on an earlier check.
    EXPECT_THROW(updates::install_package(pkg, "1.0.18", root, c.limits), OvError) << c.name;
    EXPECT_EQ(tree_state(root), before) << c.name;
    EXPECT_EQ(top_names(), std::vector<std::string>{"orvenna"}) << c.name;
  }
  // The name check above covers the folder that holds the tree; this looks one level further up.
  EXPECT_FALSE(fs::exists(temp.path() / "x"));
  EXPECT_FALSE(fs::exists("/tmp/abs"));
}

TEST_F(InstallTest, MalformedStreamsAreRefused) {
  const std::string good = tar(tree("1.0.18"));
  std::string bad_sum = good;
  // Byte 10 lies in the name field of the first header, past the end of "bin". It changes from 0
  // to 1, so the header's sum is one more than the checksum stored in it.
  bad_sum[10] ^= 1;
  struct Case {
    const char* name;
    std::string file;
  };
  // The two truncated rows fail at different layers: one cuts the compressed stream, the other
  // compresses a cut archive, so it unpacks fully but ends 188 bytes into the second 512-byte
  // header. The last row is well formed and fails only because its version isn't the one asked
  // for.
  const std::vector<Case> cases = {
      {"not compressed", good},
      {"truncated stream", gzip(good).substr(0, 200)},
      {"truncated archive", gzip(good.substr(0, 700))},
      {"checksum", gzip(bad_sum)},
      {"version mismatch", gzip(tar(tree("1.0.19")))},
  };
  const auto before = tree_state(root);
  for (const auto& c : cases) {
    spit(pkg, c.file);
    EXPECT_THROW(updates::install_package(pkg, "1.0.18", root), OvError) << c.name;
    EXPECT_EQ(tree_state(root), before) << c.name;
    EXPECT_EQ(top_names(), std::vector<std::string>{"orvenna"}) << c.name;
  }
}

}  // namespace
