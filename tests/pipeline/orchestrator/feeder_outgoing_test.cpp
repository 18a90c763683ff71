/*
 * Drives the outgoing feeder turn by turn through changes of microphone mode and checks what each
 * mode starts, records and closes. Translate opens a segment, which goes to a realtime session or
 * to the staged processor, and its audio is also written to a WAV file announced by
 * "source-audio-ready". Original passes the voice through a ring and runs a caption session of its
 * own. Typed text and quick phrases enter by a separate channel and reserve playback clips. Time
 * comes from a counter the tests advance, while file writes finish in the background and have to
 * be waited for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/orchestrator/feeder.hpp"
#include "pipeline/orchestrator/session_spawn.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_parts.hpp"
#include "support/pipeline/fake_bridge_services.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace orc = pipeline::orchestrator;
using orc::Feeder;
using orc::MicMode;
using platform::webview::Json;
using test_support::eventually;

TEST(SourceRecording, KeepsOnlyTheNewestSamplesInTimeOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> appends;
    std::vector<float> kept;
  };
  // With a capacity of four, appending 1 to 3, then 4 and 5, then 6 pushes out 1 and 2 and leaves
  // 3, 4, 5, 6. A single append of six values keeps only its last four, whatever was stored
  // before.
  const std::vector<Case> cases = {
      {"under the cap", {{1, 2}, {3}}, {1, 2, 3}},
      {"exactly the cap", {{1, 2, 3, 4}}, {1, 2, 3, 4}},
      {"wraps", {{1, 2, 3}, {4, 5}, {6}}, {3, 4, 5, 6}},
      {"one append over the cap", {{1}, {2, 3, 4, 5, 6, 7}}, {4, 5, 6, 7}},
      {"many wraps", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10}}, {7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orc::SourceRecording r(4);
    for (const auto& a : c.appends) r.append(a);
    EXPECT_EQ(r.take(), c.kept);
    EXPECT_EQ(r.size(), 0u);
    // Taking must also reset the position in the buffer. After a wrap, a leftover offset or length
    // would bring back old samples next to the 9.
    r.append(std::vector<float>{9});
    EXPECT_EQ(r.take(), std::vector<float>{9});
  }
}

struct Outgoing : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  test_support::FakeBridgeServices engines;
  diagnostics::testing::CaptureLog log;
  orc::BridgeCells cells = orc::BridgeCells::make();
  // Nanoseconds of the fake clock. It is shared because the feeder's clock function holds its own
  // reference to it.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  fakes::FakeCaptureStream mic{journal, "mic"};
  std::shared_ptr<orc::PlaybackQueue> playback;
  std::optional<rt::Receiver<orc::ClipRx>> clips;
  // Guards `events`: the announcement of a finished recording arrives while the test is polling
  // for it.
  std::mutex mu;
  std::vector<Json> events;

  // The runtime directory is redirected before any feeder exists, so that recordings do not land
  // in the user's real one. The listener is also registered first, because an announcement made
  // earlier would be lost.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    auto [queue, rx] = orc::PlaybackQueue::create();
    playback = std::make_shared<orc::PlaybackQueue>(std::move(queue));
    clips = std::move(rx);
    app.listen("source-audio-ready", [this](const Json& p) {
      std::lock_guard lock(mu);
      events.push_back(p);
    });
  }
  std::vector<Json> ready() {
    std::lock_guard lock(mu);
    return events;
  }

  // Builds inputs around the shared `mic` and the fixture's cells. Tests that create several
  // feeders replace `capture` with a fresh stream afterwards.
  orc::FeederInputs inputs(settings::EngineMode engine) {
    orc::FeederInputs in(app);
    in.settings.engine = engine;
    in.direction = orc::Direction::Outgoing;
    in.capture = mic.take_consumer();
    in.capture_rate = 16000;
    in.output_rate = 48000;
    in.playback = playback;
    in.running = cells.running;
    in.mic_mode = cells.mic_mode;
    in.mode_generation = cells.mode_generation;
    in.timing.now = [ns = ns] { return orc::FeederInstant(std::chrono::nanoseconds(ns->load())); };
    in.services = engines.services();
    in.staged_providers = orc::ProviderSet{engines.asr, engines.llm, engines.tts};
    return in;
  }
  // The generation is raised before the mode is stored, so a reader that sees the new mode also
  // finds the new generation. In the opposite order, samples of the new mode could carry the old
  // stamp.
  void set_mode(MicMode mode) {
    cells.mode_generation->fetch_add(1);
    cells.mic_mode->store(mode);
  }
  // One turn of `n` samples, the clock moved on by their length.
  Feeder::Step feed(Feeder& f, std::size_t n = 1000) {
    std::vector<float> samples(n, 0.25f);
    mic.producer().push(samples);
    // At 16 kHz, 1000 samples move the clock by 62'500'000 ns. The cast comes first because the
    // intermediate product, 10^12 here, does not fit in 32 bits.
    ns->fetch_add(static_cast<std::int64_t>(n) * 1'000'000'000 / 16000);
    return rt::block_on(f.turn());
  }
  // Empties the queue without blocking and returns the number of samples. `ended` is set to true
  // only if the sender has closed the queue, not if it is just empty.
  static std::size_t drain(pipeline::live_audio::Receiver& rx, bool* ended = nullptr) {
    std::size_t n = 0;
    for (;;) {
      auto got = rx.try_recv();
      if (auto* chunk = std::get_if<pipeline::live_audio::ReceivedChunk>(&got)) {
        n += chunk->samples.size();
        continue;
      }
      if (ended)
        *ended = std::get<pipeline::live_audio::Receiver::TryEnd>(got) == pipeline::live_audio::Receiver::TryEnd::Ended;
      return n;
    }
  }
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : log.messages("pipeline")) n += m.find(text) != std::string::npos;
    return n;
  }
  // A WAV file here is a 44-byte header followed by two bytes a sample, so 80'000 samples make
  // 160'044 bytes. The file name is derived from the segment's id, which ties the event to its
  // recording.
  void expect_wav(const Json& event, std::size_t samples) {
    const auto id = event["segmentId"].get<std::string>();
    const auto path = orc::audio_cache_dir() / (id + "-source.wav");
    EXPECT_EQ(event["path"], path.string());
    EXPECT_EQ(fs::file_size(path), 44 + 2 * samples);
  }
};

TEST_F(Outgoing, TranslateThenMuteIsOneRealtimeSegmentWhoseRecordingIsWritten) {
  Feeder f(inputs(settings::EngineMode::RealtimeOpenai));
  set_mode(MicMode::Translate);
  std::size_t delivered = 0;
  for (int i = 0; i < 80; ++i) {
    feed(f);
    ASSERT_EQ(engines.sessions().size(), 1u);
    // Drained after each turn, so the total does not depend on how much the queue can hold.
    delivered += drain(*engines.sessions()[0].input);
  }
  const auto session = engines.sessions()[0];
  EXPECT_EQ(delivered, 80'000u);
  EXPECT_EQ(lines_with("Outgoing PTT realtime session started (id=" + session.id + ")"), 1u);
  // The session is told the path when it opens, long before the file exists; the event follows
  // only after the segment has ended.
  EXPECT_EQ(session.source_path, (orc::audio_cache_dir() / (session.id + "-source.wav")).string());
  EXPECT_TRUE(ready().empty());

  set_mode(MicMode::Mute);
  // No audio is pushed before this turn: the mode change alone must close the segment, even though
  // the turn reports that it had nothing to read.
  EXPECT_EQ(rt::block_on(f.turn()), Feeder::Step::Sleep);
  bool ended = false;
  drain(*session.input, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(lines_with("Outgoing PTT segment ended"), 1u);
  ASSERT_TRUE(eventually([&] { return ready().size() == 1; }));
  EXPECT_EQ(ready()[0]["segmentId"], session.id);
  expect_wav(ready()[0], 80'000);
  // Nothing more is recorded or started in Mute.
  feed(f);
  EXPECT_EQ(engines.sessions().size(), 1u);
}

TEST_F(Outgoing, StagedSegmentsRotateEveryNinetySecondsRealtimeOnesNever) {
  struct Case {
    settings::EngineMode engine;
    std::size_t segments;
  };
  // The 200 seconds of audio are cut at 90 s and 180 s for the staged engine, giving three
  // segments and two rotation lines. The realtime engine keeps one session throughout.
  for (const auto& c : {Case{settings::EngineMode::StagedDoubao, 3}, Case{settings::EngineMode::RealtimeGemini, 1}}) {
    SCOPED_TRACE(c.segments);
    log.clear();
    engines.clear_sessions();
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    auto in = inputs(c.engine);
    // Recorded sessions are cleared for each case but staged segments are not, so their count is
    // taken as a difference. The check after the loop needs the three from the first case.
    const auto before = engines.segments().size();
    fakes::FakeCaptureStream fresh(journal, "mic2");
    Feeder f([&] {
      // Replaces the consumer that inputs() took from the shared microphone, so each case reads
      // only its own samples.
      in.capture = fresh.take_consumer();
      return std::move(in);
    }());
    set_mode(MicMode::Translate);
    for (int i = 0; i < 3200; ++i) {  // 200 s
      std::vector<float> samples(1000, 0.25f);
      fresh.producer().push(samples);
      ns->fetch_add(62'500'000);
      rt::block_on(f.turn());
      for (const auto& s : engines.sessions()) drain(*s.input);
    }
    set_mode(MicMode::Mute);
    rt::block_on(f.turn());
    // An engine fills just one of the two lists, so the sum is the number of segments whichever
    // kind it opens.
    const std::size_t made = engines.segments().size() - before + engines.sessions().size();
    EXPECT_EQ(made, c.segments);
    EXPECT_EQ(lines_with("Outgoing PTT segment open 90s — rotating the ASR session"), c.segments - 1);
    ASSERT_TRUE(eventually([&] { return ready().size() == c.segments; }));
    std::size_t total = 0;
    for (const auto& e : ready()) {
      const auto id = e["segmentId"].get<std::string>();
      total += (fs::file_size(orc::audio_cache_dir() / (id + "-source.wav")) - 44) / 2;
    }
    // 3200 turns of 1000 samples: summed over the files, nothing may be lost or written twice
    // where one segment gives way to the next.
    EXPECT_EQ(total, 3'200'000u);
  }
  // The staged segments went to the processor with the engine's voice and languages.
  const auto segs = engines.segments();
  // Three from the staged case and none from the realtime one, which must not reach the staged
  // processor.
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].voice, "zh_female_vv_uranus_bigtts");
  EXPECT_EQ(segs[0].source_language, "en");
  EXPECT_EQ(segs[0].target_language, "zh");
  EXPECT_NE(segs[0].id, segs[1].id);
}

TEST_F(Outgoing, AStagedChunkStreamEndsWithTheSegment) {
  Feeder f(inputs(settings::EngineMode::StagedOpenai));
  set_mode(MicMode::Translate);
  feed(f);
  feed(f);
  ASSERT_EQ(engines.segments().size(), 1u);
  auto seg = engines.segments()[0];
  EXPECT_EQ(seg.voice, "alloy");
  // Leaving Translate for Original ends the segment just as Mute does.
  set_mode(MicMode::Original);
  rt::block_on(f.turn());
  // The loop finishes only when the chunk stream is closed, so a segment left open would hang the
  // test here.
  std::size_t got = 0;
  while (auto chunk = rt::block_on(seg.chunks->recv())) got += chunk->size();
  EXPECT_EQ(got, 2000u);
  EXPECT_TRUE(seg.end_of_input->get().has_value());
  // The recording's write finishes before the application goes.
  ASSERT_TRUE(eventually([&] { return ready().size() == 1; }));
}

TEST_F(Outgoing, AStopMidSegmentStillWritesItsRecording) {
  // Covers both ways out: clearing the flag and letting a turn notice it, and destroying the
  // feeder with no further turn. Either must hand the audio gathered so far to the writer.
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    // The first pass leaves the flag cleared, and a feeder started with it so would end before
    // reading anything.
    cells.running->store(true);
    fakes::FakeCaptureStream fresh(journal, "mic2");
    auto in = inputs(settings::EngineMode::RealtimeOpenai);
    in.capture = fresh.take_consumer();
    auto f = std::make_unique<Feeder>(std::move(in));
    set_mode(MicMode::Translate);
    for (int i = 0; i < 3; ++i) {
      std::vector<float> samples(1000, 0.25f);
      fresh.producer().push(samples);
      rt::block_on(f->turn());
    }
    if (abort) {
      f.reset();
    } else {
      cells.running->store(false);
      EXPECT_EQ(rt::block_on(f->turn()), Feeder::Step::Ended);
    }
    ASSERT_TRUE(eventually([&] { return ready().size() == 1; }));
    // Three turns of 1000 samples, so the file must hold the segment up to the stop.
    expect_wav(ready()[0], 3000);
  }
}

TEST_F(Outgoing, InjectedItemsReserveTheirClipsInQueueOrderAndMissingCredentialsOnlyWarn) {
  auto [tx, rx] = rt::unbounded_channel<orc::Injected>();
  auto in = inputs(settings::EngineMode::RealtimeOpenai);
  in.injected = std::move(rx);
  // An earlier clip, reserved before anything was queued.
  auto earlier = playback->reserve_slot(false);
  ASSERT_TRUE(earlier);
  Feeder f(std::move(in));
  ASSERT_EQ(tx.try_send(orc::InjectedText{"hello"}), rt::SendResult::Ok);
  ASSERT_EQ(tx.try_send(orc::InjectedPhrase{"one", "one"}), rt::SendResult::Ok);
  ASSERT_EQ(tx.try_send(orc::InjectedText{"again"}), rt::SendResult::Ok);
  // One turn works off the three waiting items. Each dropped item logs its own warning, hence two
  // lines for the texts and one for the phrase.
  rt::block_on(f.turn());
  EXPECT_EQ(lines_with("typed text dropped: no translation + synthesis credentials on file"), 2u);
  EXPECT_EQ(lines_with("quick phrase dropped: no speech synthesis credential on file"), 1u);
  // Only the earlier clip was reserved.
  EXPECT_TRUE(clips->try_recv().has_value());
  EXPECT_FALSE(clips->try_recv().has_value());
}

TEST_F(Outgoing, PhrasesQueuedInOneTurnPlayInQueueOrderAfterAnEarlierClip) {
  auto [tx, rx] = rt::unbounded_channel<orc::Injected>();
  auto in = inputs(settings::EngineMode::RealtimeOpenai);
  in.injected = std::move(rx);
  // Each text is spoken as 240 samples a character at 24 kHz, so a clip's length names its phrase.
  auto tts = std::make_shared<test_support::FakeTts>();
  // Given directly, so the phrases can be spoken although the settings hold no speech credential.
  in.phrase_tts = orc::PhraseTts{"alloy", tts};
  auto earlier = playback->reserve_slot(false);
  ASSERT_TRUE(earlier);
  Feeder f(std::move(in));
  // The lengths 5, 1 and 3 are in neither rising nor falling order, so sorting by size or by
  // finishing time cannot pass for queue order.
  for (const char* text : {"ccccc", "a", "bbb"}) {
    ASSERT_EQ(tx.try_send(orc::InjectedPhrase{text, text}), rt::SendResult::Ok);
  }
  rt::block_on(f.turn());
  // The earlier clip gets its samples only after the phrases were taken up. It must still come out
  // first, since the place in the queue is fixed at reservation and not when audio arrives.
  earlier->send(std::vector<float>(7, 0.5f));
  earlier.reset();

  // The writer's view: clips in reservation order, each read to its end.
  std::vector<std::size_t> played;
  for (int i = 0; i < 4; ++i) {
    auto clip = clips->try_recv();
    ASSERT_TRUE(clip.has_value()) << i;
    std::size_t n = 0;
    // Polls until the clip is closed. Samples can arrive between the last empty read and the
    // closed check, so one more read follows the wait to pick them up.
    ASSERT_TRUE(eventually([&] {
      while (auto chunk = clip->samples.try_recv()) n += chunk->size();
      return clip->samples.is_closed();
    }));
    while (auto chunk = clip->samples.try_recv()) n += chunk->size();
    played.push_back(n);
  }
  EXPECT_EQ(played, (std::vector<std::size_t>{7, 5 * 480, 1 * 480, 3 * 480}));  // 48 kHz output
  EXPECT_FALSE(clips->try_recv().has_value());
}

TEST_F(Outgoing, OriginalVoiceIsWrittenOnlyInOriginalStampedWithTheTurnsGeneration) {
  auto [prod, cons] = rt::SpscRing<orc::OriginalSample>::make(4096);
  auto in = inputs(settings::EngineMode::RealtimeOpenai);
  in.original_producer = std::move(prod);
  Feeder f(std::move(in));
  set_mode(MicMode::Original);
  const auto original = cells.mode_generation->load();
  feed(f, 1024);
  // Larger than the ring, so a pop is limited by what the ring holds and not by this buffer.
  std::vector<orc::OriginalSample> out(8192);
  const auto got = cons.pop(out);
  // The voice is converted from 16 to 48 kHz: 1024 samples become about 3072.
  EXPECT_NEAR(static_cast<double>(got), 3072.0, 4.0);  // 1024 samples at 16 kHz, a few held back
  for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i].generation, original);

  set_mode(MicMode::Translate);
  feed(f, 1024);
  // In Translate the untranslated voice must not reach the ring at all, or listeners would hear
  // both.
  EXPECT_EQ(cons.pop(out), 0u);

  // A full ring drops what does not fit instead of waiting.
  set_mode(MicMode::Original);
  // Nothing is popped between these turns, which offer about 9216 samples to a ring of 4096.
  for (int i = 0; i < 3; ++i) feed(f, 1024);
  EXPECT_EQ(cons.pop(out), 4096u);
  EXPECT_EQ(out[0].generation, cells.mode_generation->load());
  // The visit to Translate above opened a segment, whose recording has to be written before the
  // fixture goes away.
  ASSERT_TRUE(eventually([&] { return ready().size() == 1; }));
}

TEST_F(Outgoing, EachVisitToOriginalHasItsOwnCaptionSessionAndOnlyTheLastStoppedOneMayFinish) {
  Feeder f(inputs(settings::EngineMode::RealtimeOpenai));
  set_mode(MicMode::Original);
  feed(f);
  ASSERT_EQ(engines.original_captions().size(), 1u);
  const auto first = engines.original_captions()[0];
  EXPECT_EQ(first.language, "en");
  EXPECT_TRUE(first.has_asr);
  EXPECT_TRUE(first.active->load());
  EXPECT_EQ(drain(*first.input), 1000u);

  set_mode(MicMode::Translate);
  feed(f);
  // Leaving Original clears `active` and closes the audio queue, but the session may still finish
  // what it has heard; `ended` would mean it was cut off.
  EXPECT_FALSE(first.active->load());
  bool ended = false;
  drain(*first.input, &ended);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(first.ended->load());  // retired, not aborted

  set_mode(MicMode::Original);
  feed(f);
  ASSERT_EQ(engines.original_captions().size(), 2u);
  const auto second = engines.original_captions()[1];
  EXPECT_TRUE(second.active->load());
  // Starting the second session does not yet cut off the first.
  EXPECT_FALSE(first.ended->load());

  set_mode(MicMode::Mute);
  feed(f);
  // Only one stopped session may linger. Retiring the second takes that place and aborts the
  // first, while the second is now the one allowed to finish.
  EXPECT_TRUE(eventually([&] { return first.ended->load(); }));
  EXPECT_FALSE(second.active->load());
  EXPECT_FALSE(second.ended->load());
  EXPECT_EQ(engines.original_captions().size(), 2u);
  ASSERT_TRUE(eventually([&] { return ready().size() == 1; }));
}

TEST_F(Outgoing, TheEndOfTheFeederAbortsItsCaptionSessions) {
  auto f = std::make_unique<Feeder>(inputs(settings::EngineMode::RealtimeOpenai));
  set_mode(MicMode::Original);
  feed(*f);
  const auto session = engines.original_captions().at(0);
  // Unlike a mode change, destroying the feeder leaves no session to finish by itself: the current
  // one is made inactive and aborted as well.
  f.reset();
  EXPECT_FALSE(session.active->load());
  EXPECT_TRUE(eventually([&] { return session.ended->load(); }));
}

}  // namespace
