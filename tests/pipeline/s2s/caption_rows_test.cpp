/*
 * Runs CaptionRows against a clock that moves by hand and an app handle whose "caption" and
 * "audio-warning" events are collected in vectors, so each test reads back what the user interface
 * would receive. Text and speech go into the current row, a pause or an explicit close finishes
 * it, and a finished row without speech waits in a queue for audio that comes later. Closing a row
 * that has speech writes a WAV file under the runtime folder, which the fixture points at its
 * temporary directory. SilenceCollapser is checked apart from this, on plain sample vectors.
 */
#include "pipeline/s2s/caption_rows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "diagnostics/capture_log.hpp"
#include "pipeline/live_audio/live_audio.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace orc = pipeline::orchestrator;
using pipeline::s2s::CaptionRows;
using pipeline::s2s::SilenceCollapser;
using platform::webview::Json;
using namespace std::chrono_literals;

// Accepts only lowercase version 4 ids: the third group must start with 4 and the fourth with 8,
// 9, a or b. regex_match needs the whole string to fit, so extra text around an id fails.
bool is_uuid(const std::string& s) {
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, re);
}

struct Rows : test_support::AppFixture {
  CaptionRows::Instant now = CaptionRows::Instant{} + 1h;
  std::vector<Json> captions;
  std::vector<Json> warnings;
  platform::webview::AppHandle app = build();

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // Recordings are expected below this folder, as run/orvenna/audio, so both the variable and
    // the folder have to exist before a test closes a row with speech.
    fs::create_directories(dir / "run");
    app.listen("caption", [this](const Json& p) { captions.push_back(p); });
    app.listen("audio-warning", [this](const Json& p) { warnings.push_back(p); });
  }

  // The clock callback reads the fixture's `now` on each call, so a test ages an existing row
  // simply by adding to `now`. The generation 9 comes back in the warning payload.
  CaptionRows rows(orc::Direction direction = orc::Direction::Outgoing) {
    return CaptionRows(9, app, direction, "seg-1", std::string("/run/seg-1-source.wav"), "fr", [this] { return now; });
  }
};

TEST_F(Rows, InterleavedPiecesGrowOneRowUntilAPauseClosesIt) {
  auto r = rows();
  r.on_input_delta("Hello");
  now += 1s;
  r.on_output_delta("Bon");
  // "jour" comes 3.4 s after "Hello" but only 2.4 s after "Bon", and the row stays open: the pause
  // is measured from the last piece, not from the start of the row.
  now += 2400ms;  // short of the pause: still the same row
  r.on_output_delta("jour");
  r.on_input_delta(" there");
  ASSERT_EQ(captions.size(), 4u);
  for (const auto& c : captions) {
    EXPECT_EQ(c["id"], "seg-1");  // the first row takes the segment's id
    EXPECT_EQ(c["phase"], "llm");
    EXPECT_EQ(c["segmentId"], "seg-1");
    EXPECT_EQ(c["targetLanguage"], "fr");
    EXPECT_EQ(c["sourceAudioPath"], "/run/seg-1-source.wav");
    EXPECT_TRUE(c["translatedAudioPath"].is_null());
  }
  EXPECT_EQ(captions[3]["sourceText"], "Hello there");
  EXPECT_EQ(captions[3]["translatedText"], "Bonjour");

  // Exactly 2.5 s of quiet is enough to close. The next piece then sends two events, the old row
  // with phase "tts" and the new row with "llm", which takes the count from 4 to 6.
  now += 2500ms;
  r.on_output_delta("Et");
  ASSERT_EQ(captions.size(), 6u);
  EXPECT_EQ(captions[4]["id"], "seg-1");
  EXPECT_EQ(captions[4]["phase"], "tts");
  EXPECT_EQ(captions[4]["translatedText"], "Bonjour");
  const Json& next = captions[5];
  // Only the first row can use the segment's id; later ones need an id of their own so that the
  // two rows aren't taken for one.
  EXPECT_TRUE(is_uuid(next["id"])) << next["id"];
  EXPECT_EQ(next["phase"], "llm");
  EXPECT_EQ(next["sourceText"], "");
  EXPECT_EQ(next["translatedText"], "Et");
  EXPECT_GE(next["at"].get<std::uint64_t>(), captions[0]["at"].get<std::uint64_t>());
}

TEST_F(Rows, APauseOnARowWithoutTextClosesNothing) {
  auto r = rows();
  // Ten seconds is well past the pause, but the row has no text yet, so neither this wait nor the
  // next may close it. Both events must therefore carry the id seg-1.
  now += 10s;
  r.on_input_delta("");  // an empty piece still counts as activity and is sent
  now += 10s;
  r.on_input_delta("Hi");
  ASSERT_EQ(captions.size(), 2u);
  EXPECT_EQ(captions[1]["id"], "seg-1");
  EXPECT_EQ(r.pending_rows(), 0u);
}

TEST_F(Rows, ARowWithSpeechIsKeptAsARecording) {
  auto r = rows();
  r.append_source("Hello");
  // 2400 samples at 24 kHz are 100 ms of speech. Adding them sends no event: the two captions
  // counted below come from the text and from the close.
  r.push_row_audio(std::vector<float>(2400, 0.5f));
  r.close_row();
  ASSERT_EQ(captions.size(), 2u);
  const Json& closed = captions[1];
  EXPECT_EQ(closed["phase"], "tts");
  const std::string path = closed["translatedAudioPath"];
  EXPECT_EQ(path, (dir / "run/orvenna/audio/seg-1-translated.wav").string());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The WAV header takes 44 bytes and each sample is stored in 16 bits, so 2400 samples add 4800
  // bytes.
  ASSERT_EQ(bytes.size(), 44u + 4800u);
  // The sample rate sits little-endian from byte 24 of the header: 0xC0 and 0x5D give 0x5DC0,
  // which is 24000. The casts keep 0xC0 from turning negative where char is signed.
  EXPECT_EQ(static_cast<unsigned char>(bytes[24]) | static_cast<unsigned char>(bytes[25]) << 8, 24000);
  // A row that got its recording at the close has nothing to wait for, and its sample buffer must
  // be empty so that the next row doesn't repeat the speech.
  EXPECT_EQ(r.pending_rows(), 0u);
  EXPECT_EQ(r.row_audio_samples(), 0u);
}

TEST_F(Rows, PendingRowsAreCompletedLaterOldestFirstAndCapped) {
  auto r = rows();
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    // The id is read before the close, because closing moves on to a new row with another id.
    ids.push_back(r.row_id());
    r.set_source("sentence " + std::to_string(i));
    if (i == 1) r.set_lag_ms(700);
    if (i == 1) r.set_spoken_window(std::pair<std::uint64_t, std::uint64_t>{1000, 2000});
    r.close_row();
    EXPECT_TRUE(captions.back()["translatedAudioPath"].is_null());
  }
  EXPECT_EQ(r.pending_rows(), 8u);  // the first of the nine was pushed out
  // Each row sends one caption for its text and one for its close, so index 3 belongs to the
  // second row, now the oldest one pending.
  const std::uint64_t at_of_second = captions[3]["at"];
  captions.clear();

  // An open row with text must not take the late audio. Its own caption is cleared away, so the
  // single event below can only be the completed pending row.
  r.set_source("current row");
  captions.clear();
  // The oldest pending row is sent again under its old id, with its text, time, lag and spoken
  // window unchanged; only the path of the recording is new.
  r.attach_sentence_audio(std::vector<float>(480, 0.1f));
  ASSERT_EQ(captions.size(), 1u);
  const Json& done = captions[0];
  EXPECT_EQ(done["id"], ids[1]);
  EXPECT_EQ(done["sourceText"], "sentence 1");
  EXPECT_EQ(done["phase"], "tts");
  EXPECT_EQ(done["at"], at_of_second);
  EXPECT_EQ(done["timings"]["lagMs"], 700);
  EXPECT_EQ(done["spokenStartAt"], 1000);
  EXPECT_EQ(done["spokenEndAt"], 2000);
  EXPECT_EQ(done["translatedAudioPath"], (dir / "run/orvenna/audio" / (ids[1] + "-translated.wav")).string());
  EXPECT_TRUE(fs::exists(done["translatedAudioPath"].get<std::string>()));

  // Empty audio still uses up one pending row, which keeps later audio in step with its sentence:
  // 8 pending, 7 after the first call, 6 after this one.
  r.attach_sentence_audio({});  // consumes the next pending row without a word
  EXPECT_EQ(captions.size(), 1u);
  EXPECT_EQ(r.pending_rows(), 6u);
}

TEST_F(Rows, LagBelongsToItsRowOnly) {
  auto r = rows();
  // The lag is set before the row has any text and must be kept until the first caption, then
  // through the close. The row after it starts with null again.
  r.set_lag_ms(1500);
  r.on_input_delta("a");
  EXPECT_EQ(captions.back()["timings"], (Json{{"asrMs", nullptr},
                                              {"llmMs", nullptr},
                                              {"ttsFirstByteMs", nullptr},
                                              {"ttsMs", nullptr},
                                              {"totalMs", nullptr},
                                              {"lagMs", 1500}}));
  r.close_row();
  EXPECT_EQ(captions.back()["timings"]["lagMs"], 1500);
  r.on_input_delta("b");
  EXPECT_TRUE(captions.back()["timings"]["lagMs"].is_null());
}

TEST_F(Rows, ResetAfterDisconnectForgetsWaitingSpeech) {
  auto r = rows();
  r.set_source("x");
  r.close_row();  // one pending row
  // This speech belongs to a row without text. The reset has to drop it along with the pending
  // row, or it would be joined to speech from the next connection.
  r.push_row_audio(std::vector<float>(100, 0.2f));
  captions.clear();
  r.reset_after_disconnect();  // the row has no text: nothing is sent
  EXPECT_TRUE(captions.empty());
  EXPECT_EQ(r.pending_rows(), 0u);
  EXPECT_EQ(r.row_audio_samples(), 0u);

  r.set_source("y");
  captions.clear();
  // A row that has text is closed visibly with phase "tts", but it isn't queued: the connection
  // that would have sent its audio is gone.
  r.reset_after_disconnect();
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0]["phase"], "tts");
  EXPECT_EQ(r.pending_rows(), 0u);
}

TEST_F(Rows, AnUnwritableRecordingLeavesTheRowWithoutAPath) {
  // A plain file takes the name of the folder that recordings need, so creating the WAV file must
  // fail. The temporary stream is closed at the end of the statement, before any row is made.
  std::ofstream(dir / "run" / "orvenna") << "not a folder";
  diagnostics::testing::CaptureLog log;
  auto r = rows();
  r.set_source("x");
  r.push_row_audio(std::vector<float>(10, 0.1f));
  r.close_row();
  EXPECT_EQ(captions.back()["phase"], "tts");
  EXPECT_TRUE(captions.back()["translatedAudioPath"].is_null());
  auto warn = log.messages("s2s");
  ASSERT_EQ(warn.size(), 1u);
  // rfind with position 0 tests for a prefix; what follows it is left open.
  EXPECT_EQ(warn[0].rfind("replay wav failed: wav create ", 0), 0u) << warn[0];

  r.set_source("y");
  r.close_row();
  r.attach_sentence_audio(std::vector<float>(10, 0.1f));  // dropped: no event for it
  EXPECT_EQ(captions.back()["sourceText"], "y");
  // Zero also shows that "x" was never queued after its failed recording. Had it been, the audio
  // would have gone to "x" and "y" would still be waiting.
  EXPECT_EQ(r.pending_rows(), 0u);
}

TEST_F(Rows, InputGapWarningPerDirection) {
  diagnostics::testing::CaptureLog log;
  rows(orc::Direction::Outgoing).warn_input_gap();
  rows(orc::Direction::Incoming).warn_input_gap();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].dump(),
            R"({"generation":9,"message":"Realtime outgoing connection unstable; some speech may be missing. )"
            R"(Please repeat the last sentence."})");
  EXPECT_EQ(warnings[1]["message"],
            "Realtime incoming connection unstable; some speech may be missing. Ask the other speaker to repeat.");
  EXPECT_TRUE(log.contains("Outgoing session=seg-1 input gap shown to user"));
  EXPECT_TRUE(log.contains("Incoming session=seg-1 input gap shown to user"));
}

TEST_F(Rows, DiscardedInputIsDrainedAndCounted) {
  auto clock_now = std::chrono::steady_clock::now();
  // The queue gets a clock that stands still, so the audio in it doesn't age while the test runs.
  auto [tx, rx] = pipeline::live_audio::channel([&] { return clock_now; });
  tx.send(std::vector<float>(16000, 0.1f));
  tx.send(std::vector<float>(16000, 0.1f));
  diagnostics::testing::CaptureLog log;
  rows().log_discarded_input(rx, "reconnect");
  // Two chunks of 16000 samples at 16 kHz make 2000 ms. The peak and the dropped count are cleared
  // too, so discarded audio doesn't show up in later figures.
  EXPECT_EQ(log.messages("realtime"),
            std::vector<std::string>{"Outgoing session=seg-1 reason=reconnect discarded_input_ms=2000"});
  EXPECT_EQ(rx.snapshot().queued_ms, 0u);
  EXPECT_EQ(rx.snapshot().high_water_ms, 0u);
  EXPECT_EQ(rx.take_dropped(), 0u);
}

TEST(SilenceCollapser, KeepsTheFirst9600SamplesOfEachQuietStretch) {
  SilenceCollapser c;
  EXPECT_EQ(c.process(std::vector<float>(20000, 0.003f)).size(), 9600u);

  SilenceCollapser d;
  std::vector<float> block(20000, -0.001f);
  block[10000] = 0.5f;  // one louder sample restarts the count
  auto out = d.process(block);
  // Of the first 10000 quiet samples 9600 pass, then the loud one at output index 9600, then 9600
  // of the 9999 that follow. Quietness goes by magnitude, so -0.001 counts as quiet.
  EXPECT_EQ(out.size(), 9600u + 1u + 9600u);
  EXPECT_EQ(out[9600], 0.5f);

  // The count carries over between blocks; NaN counts as sound.
  SilenceCollapser e;
  EXPECT_EQ(e.process(std::vector<float>(6000, 0.0f)).size(), 6000u);
  // The first block used 6000 of the 9600 allowed samples, which leaves 3600. Without a reset by
  // the NaN, the zero in the next block would be removed and one sample would come out.
  EXPECT_EQ(e.process(std::vector<float>(6000, 0.0f)).size(), 3600u);
  EXPECT_EQ(e.process(std::vector<float>{std::nanf(""), 0.0f}).size(), 2u);
}

}  // namespace
