// Translated speech end to end on the real clock: the bridge's playback writer fills a real stream on
// the hosted virtual microphone, and a client recording from the microphone (the meeting application)
// hears the clips in the order they were reserved, whatever order they finished in.
//
// Set OV_E2E_RECORDING to a file path to keep what the meeting application heard as a WAV file.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "audio/playback/playback.hpp"
#include "pipeline/orchestrator/playback_writer.hpp"
#include "platform/audio/io.hpp"
#include "platform/audio/world.hpp"
#include "support/app_fixture.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace pipeline::orchestrator;
using namespace std::chrono_literals;

namespace {

struct PlaybackEndToEnd : test_support::AppFixture {};

// Runs of one level in a recording, ignoring silence and the short ramps between levels.
std::vector<std::pair<float, std::size_t>> levels(const std::vector<float>& samples) {
  std::vector<std::pair<float, std::size_t>> runs;
  for (float s : samples) {
    if (std::abs(s) < 1e-4f) continue;
    if (runs.empty() || std::abs(runs.back().first - s) > 1e-4f) runs.emplace_back(s, 0);
    runs.back().second += 1;
  }
  std::erase_if(runs, [](const auto& r) { return r.second < 100; });
  return runs;
}

TEST_F(PlaybackEndToEnd, ClipsFinishedOutOfOrderAreHeardInReservationOrder) {
  auto options = test_support::checked_world();
  options.clock = ClockMode::Real;
  World w(options);
  w.load_plugin(OV_MICROPHONE_BUNDLE);
  auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
  ASSERT_NE(vmic, hal::kUnknownObject);
  auto app = build();

  auto mode = std::make_shared<std::atomic<MicMode>>(MicMode::Translate);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stream =
      audio::playback::open("Orvenna Microphone", nullptr, audio::playback::OriginalControl{mode, generation});
  auto meeting = w.record_from(vmic);

  auto [queue, clips] = PlaybackQueue::create();
  queue.set_mic_mode(mode);
  auto running = std::make_shared<std::atomic<bool>>(true);
  const std::uint32_t rate = stream->sample_rate();
  PlaybackWriterArgs args{app,     1,   Direction::Outgoing, queue, std::move(clips), stream->take_speech_producer(),
                          running, rate};
  auto writer = rt::spawn(run_playback_writer(std::move(args)));

  const std::size_t clip = rate / 10;  // 100 ms each
  auto first = queue.reserve_slot(false);
  auto second = queue.reserve_slot(false);
  auto third = queue.reserve_slot(false);
  second->send(Chunk(clip, 0.2f));
  second.reset();
  third->send(Chunk(clip, 0.3f));
  third.reset();
  first->send(Chunk(clip, 0.1f));
  first.reset();

  Recording heard;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    heard = w.input_recording(meeting);
    if (heard.frames() > 3 * clip && levels(heard.samples[0]).size() == 3 &&
        levels(std::vector<float>(heard.samples[0].end() - 2048, heard.samples[0].end())).empty())
      break;
  }
  running->store(false);
  writer.abort();
  w.remove_io_client(meeting);
  stream.reset();

  if (const char* keep = std::getenv("OV_E2E_RECORDING")) write_wav(keep, heard);
  ASSERT_EQ(heard.channels, 2u);
  auto runs = levels(heard.samples[0]);
  ASSERT_EQ(runs.size(), 3u);
  // Whatever gain the microphone applies, the levels keep their proportions and their order.
  EXPECT_NEAR(runs[1].first / runs[0].first, 2.0f, 0.01f);
  EXPECT_NEAR(runs[2].first / runs[0].first, 3.0f, 0.01f);
  for (auto& [level, length] : runs) EXPECT_NEAR(double(length), double(clip), 64.0) << level;
  EXPECT_EQ(levels(heard.samples[1]), runs);
}

}  // namespace
