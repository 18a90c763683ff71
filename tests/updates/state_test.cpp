/*
 * Pins the update record and the version comparison without network or application. Each table row
 * puts a fresh record into the same fully filled condition, applies one change and compares the
 * public status, the held release and the installable package. The status columns and the held
 * release are separate: a failed check drops the release while its version and notes stay on
 * display. The comparator tests fix which releases count as newer and which version strings are
 * refused with an error.
 */
#include "updates/state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "error/ov_error.hpp"
#include "support/temp_dir.hpp"
#include "updates/version.hpp"

namespace {

using updates::Release;
using updates::UpdateState;
using Json = platform::webview::Json;

TEST(UpdateStatus, StartsIdleWithTheKeysInOrder) {
  UpdateState st("1.0.17");
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(Json(st.status()).dump(),
            R"({"phase":"idle","currentVersion":"1.0.17","version":null,"notes":null,"downloaded":0,"total":null,)"
            R"("error":null})");
}

// Every change applied to a record whose fields are all set: ready, with a release, its package,
// progress figures and the error of a refused installation.
TEST(UpdateStatus, EachChangeSetsItsColumnsAndLeavesTheRest) {
  struct Case {
    const char* change;
    std::function<void(UpdateState&)> apply;
    const char* status;
    // Whether release() still holds a value, whatever version the status shows.
    bool release_kept;
    // Whether the downloaded package is still there to install; a row that drops the release
    // expects no installable package either.
    bool package_kept;
  };
  // One folder serves all rows, since the packages made here differ only in the record that holds
  // them.
  const auto pkg_dir = test_support::make_temp_dir("ov-upd");
  // The order matters: download_starts clears the figures and the error, download_verified sets
  // both figures to 9, and install_refused comes last to leave "audio-active" beside the phase
  // "ready". A column that a change does not touch therefore shows up as 9, "n" or "audio-active".
  auto loaded = [&](UpdateState& st) {
    st.newer_release_found(Release{"1.0.18", "n", std::nullopt, "https://x/p", "sig"});
    st.download_starts();
    st.download_verified(std::make_shared<updates::Package>(pkg_dir / "p", 9, "1.0.18"));
    st.install_refused();
  };
  // Each row lists the full status after its change. For example, "no newer release" clears
  // version and notes but keeps 9 of 9 and the old error, because it sets neither, while "download
  // starts" resets the figures to 0 and null and clears the error.
  const std::vector<Case> cases = {
      {"check starts", [](UpdateState& s) { s.check_starts(); },
       R"({"phase":"checking","version":null,"notes":null,"downloaded":9,"total":9,"error":null})", false, false},
      {"facility unavailable", [](UpdateState& s) { s.facility_unavailable(); },
       R"({"phase":"error","version":"1.0.18","notes":"n","downloaded":9,"total":9,"error":"check"})", true, true},
      {"no newer release", [](UpdateState& s) { s.no_newer_release(); },
       R"({"phase":"current","version":null,"notes":null,"downloaded":9,"total":9,"error":"audio-active"})", false,
       false},
      {"newer release found",
       [](UpdateState& s) {
         // The new release has no notes, so null here shows that the old "n" was replaced; the
         // package of 1.0.18 must go too, as it does not belong to 2.0.0.
         s.newer_release_found(Release{"2.0.0", std::nullopt, {}, "u", "s"});
       },
       R"({"phase":"available","version":"2.0.0","notes":null,"downloaded":9,"total":9,"error":"audio-active"})", true,
       false},
      {"check fails", [](UpdateState& s) { s.check_fails(); },
       R"({"phase":"error","version":"1.0.18","notes":"n","downloaded":9,"total":9,"error":"check"})", false, false},
      {"download starts", [](UpdateState& s) { s.download_starts(); },
       R"({"phase":"downloading","version":"1.0.18","notes":"n","downloaded":0,"total":null,"error":null})", true,
       true},
      {"download progress", [](UpdateState& s) { s.download_progress(4, std::nullopt); },
       R"({"phase":"ready","version":"1.0.18","notes":"n","downloaded":4,"total":null,"error":"audio-active"})", true,
       true},
      {"user's download fails", [](UpdateState& s) { s.download_fails(true); },
       R"({"phase":"available","version":"1.0.18","notes":"n","downloaded":9,"total":9,"error":"download"})", true,
       false},
      {"background download fails", [](UpdateState& s) { s.download_fails(false); },
       R"({"phase":"available","version":"1.0.18","notes":"n","downloaded":9,"total":9,"error":null})", true, false},
      {"install starts", [](UpdateState& s) { s.install_starts(); },
       R"({"phase":"installing","version":"1.0.18","notes":"n","downloaded":9,"total":9,"error":null})", true, false},
      {"install fails", [](UpdateState& s) { s.install_fails(); },
       R"({"phase":"available","version":"1.0.18","notes":"n","downloaded":9,"total":9,"error":"install"})", true,
       true},
  };
  for (const auto& c : cases) {
    UpdateState st("1.0.17");
    loaded(st);
    c.apply(st);
    Json expected = Json::parse(c.status);
    expected["currentVersion"] = "1.0.17";
    Json got = st.status();
    got.erase("currentVersion");
    expected.erase("currentVersion");
    EXPECT_EQ(got, expected) << c.change;
    EXPECT_EQ(st.release().has_value(), c.release_kept) << c.change;
    // Taking for installation needs both a release and a package. It comes last, after the status
    // and the release have been compared.
    EXPECT_EQ(st.take_for_install().has_value(), c.package_kept && c.release_kept) << c.change;
  }
  // "download verified" from a fresh download: the package's length is both figures.
  UpdateState st("1.0.17");
  st.newer_release_found(Release{"1.0.18", "n", std::nullopt, "u", "s"});
  st.download_starts();
  // Leaves 3 of 100 in the record, so the 42 expected in both figures can only come from the
  // verified package.
  st.download_progress(3, 100);
  st.download_verified(std::make_shared<updates::Package>(pkg_dir / "q", 42, "1.0.18"));
  EXPECT_EQ(Json(st.status())["phase"], "ready");
  EXPECT_EQ(Json(st.status())["downloaded"], 42);
  EXPECT_EQ(Json(st.status())["total"], 42);
  std::filesystem::remove_all(pkg_dir);
}

TEST(UpdateStatus, TheBusyGateAdmitsOneHolder) {
  UpdateState st("1.0.17");
  auto first = st.try_busy();
  ASSERT_TRUE(first);
  EXPECT_FALSE(st.try_busy());
  // Destroying the holder is what reopens the gate; there is no separate release call.
  first.reset();
  EXPECT_TRUE(st.try_busy());
}

TEST(VersionComparator, DecidesWhatCountsAsNewer) {
  struct Case {
    const char* release;
    const char* running;
    bool newer;
  };
  // Numbers compare as numbers, so 1.10.0 is newer than 1.9.0. A pre-release is not offered even
  // when its numbers are higher, as with 1.1.0-beta.1, yet the final 1.0.17 replaces
  // 1.0.17-beta.2. Build metadata does not make 1.0.17+build5 newer than 1.0.17.
  const std::vector<Case> cases = {
      {"1.0.18", "1.0.17", true},         {"1.0.17", "1.0.17", false},       {"1.1.0-beta.1", "1.0.17", false},
      {"1.0.17+build5", "1.0.17", false}, {"1.0.17", "1.0.17-beta.2", true}, {"1.0.16", "1.0.17", false},
      {"2.0.0", "1.99.99", true},         {"1.10.0", "1.9.0", true},         {"1.0.18+b", "1.0.17", true},
      {"0.9.99", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::is_newer(c.release, c.running), c.newer) << c.release;
  // A malformed release must throw and not merely answer false, or a broken feed would look like
  // being up to date. The list includes a leading zero and an empty pre-release part.
  for (const char* bad : {"1.0", "v1.0.18", "1.0.x", "01.0.0", "1.0.0-", "", "1..0"}) {
    EXPECT_THROW(updates::is_newer(bad, "1.0.17"), OvError) << bad;
  }
}

}  // namespace
