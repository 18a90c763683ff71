/*
 * Checks that flush_source_audio saves a segment's recording as a WAV file in the audio cache and
 * then announces it with a "source-audio-ready" event. The call takes over the segment id and the
 * samples at once, while the file and the event follow later, so tests wait for the event or for a
 * log line.
 */
#include "pipeline/orchestrator/source_audio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
namespace orc = pipeline::orchestrator;
using platform::webview::Json;
using test_support::eventually;

struct SourceAudio : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  // Guards both lists, which the listener extends together so that they stay the same length.
  std::mutex mu;
  std::vector<Json> events;
  // The size of the announced file at the moment its event arrived.
  std::vector<std::uintmax_t> sizes_seen;

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    app.listen("source-audio-ready", [this](const Json& p) {
      // The error-code overload keeps a missing file from throwing inside the listener.
      std::error_code ec;
      const auto size = fs::file_size(p["path"].get<std::string>(), ec);
      std::lock_guard lock(mu);
      events.push_back(p);
      // A missing file is recorded as 0, which differs even from an empty recording, whose file
      // still has a header.
      sizes_seen.push_back(ec ? 0 : size);
    });
  }
  std::size_t event_count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

TEST_F(SourceAudio, TheRecordingIsWrittenWholeBeforeItIsAnnounced) {
  for (std::size_t samples : {24000u, 0u}) {
    SCOPED_TRACE(samples);
    const std::string id = "seg-" + std::to_string(samples);
    std::optional<std::string> segment_id = id;
    std::vector<float> recording(samples, 0.25f);
    const auto before = event_count();

    orc::flush_source_audio(segment_id, recording, app);
    // Both arguments are emptied by the time the call returns, so the caller can begin a new
    // segment without waiting for the write.
    EXPECT_FALSE(segment_id.has_value());
    EXPECT_TRUE(recording.empty());

    ASSERT_TRUE(eventually([&] { return event_count() == before + 1; }));
    const auto path = orc::audio_cache_dir() / (id + "-source.wav");
    // Locked only after the wait, because event_count() takes the same non-recursive mutex.
    std::lock_guard lock(mu);
    EXPECT_EQ(events.back(), (Json{{"segmentId", id}, {"path", path.string()}}));
    // Checks key order: "segmentId" comes first, where sorting by name would put "path" first.
    EXPECT_EQ(events.back().begin().key(), "segmentId");
    // A 44-byte WAV header plus two bytes per sample: 48044 for 24000 samples and 44 for none.
    EXPECT_EQ(sizes_seen.back(), 44 + 2 * samples);
  }
}

TEST_F(SourceAudio, WithoutASegmentNothingHappens) {
  std::optional<std::string> segment_id;
  std::vector<float> recording(100, 0.1f);
  orc::flush_source_audio(segment_id, recording, app);
  // Without an id the samples stay with the caller, unlike in the test above.
  EXPECT_EQ(recording.size(), 100u);
}

TEST_F(SourceAudio, AnUnusableFolderIsAWarnAndNoEvent) {
  // A file where the cache folder should be: no permission bits to lean on, so it holds for root too.
  const auto cache = dir / "run" / "orvenna" / "audio";
  // Creates only the parent, leaving the name "audio" free for the file written next.
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << "in the way";
  diagnostics::testing::CaptureLog log;
  std::optional<std::string> segment_id = "seg-ro";
  std::vector<float> recording(1600, 0.1f);
  orc::flush_source_audio(segment_id, recording, app);

  const auto prefix = "save source wav failed (" + (cache / "seg-ro-source.wav").string() + "): wav create ";
  // The text after "wav create " is left out of the comparison.
  EXPECT_TRUE(eventually([&] { return log.contains(prefix); }));
  // Looked at once the warning is logged, when the write has already failed.
  EXPECT_EQ(event_count(), 0u);
}

}  // namespace
