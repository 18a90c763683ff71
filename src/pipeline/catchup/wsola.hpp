#pragma once
// Catch-up for translated speech that arrives faster than the listener hears it: pauses are
// shortened once the backlog reaches 2 s, and from 3 s the speech is played up to 1.25x faster by
// waveform-similarity overlap-add, which keeps the pitch. One processor per output, owned by that
// output's playback writer; every flush returns it to normal speed.
//
// process_block() runs once per 40 ms block on the writer task; after warm-up it never allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pipeline::catchup {

class Wsola {
 public:
  explicit Wsola(uint32_t device_rate);

  // One block of speech and the current backlog in seconds; returns the samples to play now
  // (possibly none). The returned span stays valid until the next call.
  std::span<const float> process_block(std::span<const float> block, float backlog_seconds);

  // The samples still owed, then a reset of speed and pause trimming. Valid until the next call.
  std::span<const float> flush();

  // The start of the frame within the buffered input that best continues what was played, searched
  // within `radius` of `expected`.
  size_t find_best_offset_bounded(size_t expected, size_t radius) const;

  float speed() const noexcept { return speed_; }
  uint32_t rate() const noexcept { return rate_; }
  size_t hop() const noexcept { return hop_; }
  size_t fade_len() const noexcept { return fade_len_; }

 private:
  void trim_pauses(std::span<const float> block, float backlog);
  void fade_in_step(float& sample);
  size_t rounded_position() const;
  void emit_crossfaded_hop(size_t best);
  void take_frame_tail(size_t best);
  void reset_after_flush();

  uint32_t rate_;
  size_t hop_;            // H: 10 ms synthesis hop
  size_t frame_len_;      // N = 2H
  size_t search_radius_;  // R: 5 ms
  size_t coarse_stride_;  // S
  size_t fade_len_;       // F: 4 ms

  std::vector<float> window_;        // periodic Hann over 2H
  std::vector<float> input_;         // buffered input of the time compressor
  std::vector<float> overlap_;       // windowed second half of the last chosen frame
  std::vector<float> continuation_;  // the same samples unwindowed
  std::vector<float> scratch_;       // the block after pause trimming
  std::vector<float> out_;           // what the last call returned
  // The search's coarse pass: every coarse_stride_-th sample of the continuation and of the input.
  mutable std::vector<float> coarse_template_;
  mutable std::vector<float> coarse_input_;
  double position_ = 0.0;
  bool active_ = false;

  size_t silence_run_ = 0;
  size_t fade_pos_ = 0;
  bool trimming_ = false;
  bool fading_in_ = false;

  float speed_ = 1.0f;
};

}  // namespace pipeline::catchup
