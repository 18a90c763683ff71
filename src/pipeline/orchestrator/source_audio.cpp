/*
 * Hands a finished recording from the feeder to a background write. The caller's thread only
 * empties the cells and posts a job; the job writes the WAV and then announces it. The job owns
 * its id and samples, so the feeder may record the next segment meanwhile.
 */
#include "pipeline/orchestrator/source_audio.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "rt/runtime.hpp"
#include "text/utf8.hpp"

namespace pipeline::orchestrator {

namespace {

constexpr std::uint32_t kSourceRate = 16000;

void save(const std::string& id, const std::vector<float>& samples, const platform::webview::AppHandle& app) {
  const auto path = audio_cache_dir() / fmt::format("{}-source.wav", id);
  // The event below is sent only after this write succeeds, so a listener is not pointed at a
  // half-written file.
  try {
    write_wav_pcm16(path, samples, kSourceRate);
  } catch (const std::exception& e) {
    diagnostics::warn("pipeline", "save source wav failed ({}): {}", path.string(), e.what());
    return;
  }
  diagnostics::debug("pipeline", "source WAV saved: {}", path.string());

  platform::webview::Json payload = platform::webview::Json::object();
  payload["segmentId"] = id;
  // JSON strings must be valid UTF-8, which a native path need not be, hence the lossy conversion.
  payload["path"] = text::utf8::to_lossy(path.native());
  if (auto error = app.emit_json("source-audio-ready", payload)) {
    diagnostics::warn("pipeline", "emit source-audio-ready failed: {}", *error);
  } else {
    diagnostics::debug("pipeline", "source-audio-ready event emitted for segment_id={}", id);
  }
}

}  // namespace

void flush_source_audio(std::optional<std::string>& segment_id, std::vector<float>& source_recording,
                        const platform::webview::AppHandle& app) {
  if (!segment_id) return;
  std::string id = std::move(*segment_id);
  // A moved-from optional still holds a value, so without this reset the next flush would run
  // again with a leftover id.
  segment_id.reset();
  std::vector<float> samples = std::exchange(source_recording, {});
  diagnostics::debug("pipeline", "source audio flush for {} ({} samples = {:.2f}s)", id, samples.size(),
                     static_cast<float>(samples.size()) / static_cast<float>(kSourceRate));
  boost::asio::post(rt::runtime().blocking_executor(),
                    [id = std::move(id), samples = std::move(samples), app]() { save(id, samples, app); });
}

}  // namespace pipeline::orchestrator
