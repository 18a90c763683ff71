#include "pipeline/orchestrator/feeder.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "diagnostics/log.hpp"
#include "state/audio_fault.hpp"

namespace pipeline::orchestrator {

namespace {

constexpr std::uint32_t kChunkRate = 16000;
constexpr std::uint32_t kCaptureBlock = 1024;

std::optional<resample::StreamResampler> build_resampler(std::uint32_t from, std::uint32_t to, std::uint32_t block) {
  try {
    return resample::StreamResampler::with_block(from, to, block);
  } catch (const std::exception&) {
    // An absent resampler means no output on that path; the loop itself keeps running.
    return std::nullopt;
  }
}

}  // namespace

float level_dbfs(float sum_squares, std::uint64_t count) noexcept {
  const float rms = std::sqrt(sum_squares / static_cast<float>(count));
  return 20.0f * std::log10(std::max(rms, 0.00001f));
}

Feeder::Feeder(FeederInputs inputs) : in_(std::move(inputs)) {
  read_buffer_.reserve(kReadLimit);
  seen_mode_generation_ = in_.mode_generation->load(std::memory_order_acquire);
  capture_resampler_ = build_resampler(in_.capture_rate, kChunkRate, kCaptureBlock);
  level_window_started_ = in_.timing.read_now();
  if (in_.capture) in_.capture.clear();
}

Feeder::~Feeder() { exit(); }

void Feeder::exit() {
  if (ended_) return;
  ended_ = true;
}

void Feeder::read_capture() {
  read_buffer_.clear();
  if (!in_.capture) return;
  read_buffer_.resize(kReadLimit);
  read_buffer_.resize(in_.capture.pop(read_buffer_));
}

bool Feeder::level_window_and_watchdog() {
  const auto now = in_.timing.read_now();
  if (now < level_window_started_ || now - level_window_started_ < in_.timing.level_window) return true;
  const auto name = debug_name(in_.direction);
  if (level_sample_count_ > 0) {
    diagnostics::info("pipeline", "{} input level {:+.1f} dBFS (peak {:.3f}) over 3s", name,
                      level_dbfs(level_sum_squares_, level_sample_count_), level_peak_);
    level_peak_ = 0.0f;
  } else if (!read_buffer_.empty()) {
    // Samples that arrived in this very turn are capture activity, though they join the window later.
  } else if (in_.direction == Direction::Incoming) {
    diagnostics::info("pipeline", "{}: no meeting capture callbacks in the last 3s; waiting for application audio",
                      name);
  } else {
    diagnostics::warn("pipeline", "{}: {}", name, kSilentMicrophoneReason);
    in_.running->store(false, std::memory_order_release);
    state::stop_on_audio_fault(in_.app, in_.bridge_generation, kSilentMicrophoneReason);
    return false;
  }
  level_sum_squares_ = 0.0f;
  level_sample_count_ = 0;
  level_window_started_ = now;
  return true;
}

rt::Task<Feeder::Step> Feeder::turn() {
  if (ended_) co_return Step::Ended;
  if (!in_.running->load(std::memory_order_acquire)) {
    exit();
    co_return Step::Ended;
  }
  const auto generation = in_.mode_generation->load(std::memory_order_acquire);
  if (generation != seen_mode_generation_) {
    // A mode change starts the chunks afresh; at most one partial block of the old mode is lost.
    capture_resampler_ = build_resampler(in_.capture_rate, kChunkRate, kCaptureBlock);
    seen_mode_generation_ = generation;
  }

  read_capture();

  if (!level_window_and_watchdog()) {
    exit();
    co_return Step::Ended;
  }
  if (read_buffer_.empty()) co_return Step::Sleep;

  for (const float x : read_buffer_) {
    level_sum_squares_ += x * x;
    level_peak_ = std::max(level_peak_, std::fabs(x));
  }
  level_sample_count_ += read_buffer_.size();

  if (!capture_resampler_) co_return Step::Continue;
  try {
    last_chunk_ = capture_resampler_->process(read_buffer_);
  } catch (const std::exception& e) {
    diagnostics::warn("pipeline", "capture resampling failed: {}", e.what());
    co_return Step::Continue;
  }
  co_return Step::Continue;
}

rt::Task<void> feeder_task(FeederInputs inputs) {
  const auto sleep = inputs.timing.idle_sleep;
  Feeder feeder(std::move(inputs));
  for (;;) {
    const auto step = co_await feeder.turn();
    if (step == Feeder::Step::Ended) co_return;
    if (step == Feeder::Step::Sleep) co_await rt::sleep(sleep);
  }
}

}  // namespace pipeline::orchestrator
