// Translated speech end to end on the real clock: the bridge's playback writer fills a real stream on
// the hosted virtual microphone, and a client recording from the microphone (the meeting application)
// hears the clips in the order they were reserved, whatever order they finished in.
//
// Set OV_E2E_RECORDING to a file path to keep what the meeting application heard as a WAV file.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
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

// A tone of `hz` at the stream's rate.
Chunk tone(double hz, std::size_t samples, std::uint32_t rate) {
  Chunk c(samples);
  for (std::size_t i = 0; i < samples; ++i) c[i] = 0.3f * float(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return c;
}

// The tones heard, in order: each 10 ms window with sound is given the nearest of the clip pitches
// by the spacing of its zero crossings; repeats collapse into one entry with its window count, and
// single windows (the ones where one clip gives way to the next) are left out.
std::vector<std::pair<int, int>> tones_heard(const std::vector<float>& s, std::uint32_t rate) {
  const std::size_t window = rate / 100;
  std::vector<std::pair<int, int>> out;
  for (std::size_t at = 0; at + window <= s.size(); at += window) {
    std::vector<double> crossings;
    for (std::size_t i = at + 1; i < at + window; ++i)
      if ((s[i - 1] < 0) != (s[i] < 0) && std::abs(s[i] - s[i - 1]) > 1e-3) crossings.push_back(double(i));
    if (crossings.size() < 3) continue;
    const double hz = double(crossings.size() - 1) / 2.0 * rate / (crossings.back() - crossings.front());
    int pitch = 440;
    for (int p : {660, 880})
      if (std::abs(hz - p) < std::abs(hz - pitch)) pitch = p;
    if (out.empty() || out.back().first != pitch) out.emplace_back(pitch, 0);
    out.back().second += 1;
  }
  std::erase_if(out, [](const auto& t) { return t.second < 2; });
  // Dropping a single window can leave two runs of one pitch side by side.
  std::vector<std::pair<int, int>> merged;
  for (auto& t : out) {
    if (!merged.empty() && merged.back().first == t.first)
      merged.back().second += t.second;
    else
      merged.push_back(t);
  }
  return merged;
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
  second->send(tone(660, clip, rate));
  second.reset();
  third->send(tone(880, clip, rate));
  third.reset();
  first->send(tone(440, clip, rate));
  first.reset();

  Recording heard;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    heard = w.input_recording(meeting);
    if (heard.frames() > 4 * clip && tones_heard(heard.samples[0], rate).size() == 3 &&
        tones_heard(std::vector<float>(heard.samples[0].end() - long(clip), heard.samples[0].end()), rate).empty())
      break;
  }
  running->store(false);
  writer.abort();
  w.remove_io_client(meeting);
  stream.reset();

  if (const char* keep = std::getenv("OV_E2E_RECORDING")) write_wav(keep, heard);
  ASSERT_EQ(heard.channels, 2u);
  const auto heard_tones = tones_heard(heard.samples[0], rate);
  ASSERT_EQ(heard_tones.size(), 3u);
  EXPECT_EQ(heard_tones[0].first, 440);
  EXPECT_EQ(heard_tones[1].first, 660);
  EXPECT_EQ(heard_tones[2].first, 880);
  for (auto& [pitch, windows] : heard_tones) EXPECT_NEAR(windows, 10, 2) << pitch;
  EXPECT_EQ(tones_heard(heard.samples[1], rate), heard_tones);
}

}  // namespace
