/*
 * Shortens speech in two stages: pause trimming copies the block into scratch_, then overlap-add
 * picks frames from input_ and cross-fades them into out_. The speed moves in small steps towards
 * a target set by the backlog, and close to normal speed blocks bypass the second stage. Each
 * chosen frame leaves its tail twice, windowed in overlap_ for the next mix and plain in
 * continuation_ to steer the next search. Leaving compression or flushing splices the buffered
 * rest onto the output.
 */
#include "pipeline/catchup/wsola.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pipeline::catchup {

namespace {

constexpr float kQuiet = 0.004f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kMaxSpeed = 1.25f;
constexpr float kPassThroughBelow = 1.005f;

size_t round_half_away(double x) {
  const double r = std::round(x);  // halves away from zero
  return r <= 0.0 ? 0 : static_cast<size_t>(r);
}

}  // namespace

// At 48000 Hz the hop is 480 samples, the frame 960, the search radius 240, the coarse stride 4
// and the fade 192. The floor of 8000 keeps all of them above zero.
Wsola::Wsola(uint32_t device_rate)
    : rate_(std::max<uint32_t>(device_rate, 8000)),
      hop_(rate_ / 100),
      frame_len_(2 * hop_),
      search_radius_(rate_ / 200),
      coarse_stride_(std::max<size_t>(1, rate_ / 12000)),
      fade_len_(rate_ / 250),
      window_(frame_len_),
      overlap_(hop_, 0.0f),
      continuation_(hop_, 0.0f) {
  // Window values one hop apart add up to 1, so the falling half of one frame and the rising half
  // of the next keep the level.
  const float n = static_cast<float>(frame_len_);
  for (size_t i = 0; i < frame_len_; ++i) {
    window_[i] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(i) / n));
  }
  input_.reserve(8 * hop_);
  coarse_template_.reserve(hop_ / coarse_stride_ + 1);
  coarse_input_.reserve((2 * search_radius_ + hop_) / coarse_stride_ + 2);
  // Enough for one 40 ms block plus what compression or a cross-fade may hand back with it.
  out_.reserve(12 * hop_);
  scratch_.reserve(8 * hop_);
}

// With a fade of 192 samples the gains run 1/192, 2/192 and so on; the last step would be 1, so it
// only ends the fade.
void Wsola::fade_in_step(float& sample) {
  fade_pos_ += 1;
  if (fade_pos_ >= fade_len_) {
    fading_in_ = false;
  } else {
    sample *= static_cast<float>(fade_pos_) / static_cast<float>(fade_len_);
  }
}

// silence_run_ carries over between blocks, so a pause is measured across their borders. One
// sample at or above kQuiet starts the count again.
void Wsola::trim_pauses(std::span<const float> block, float backlog) {
  scratch_.clear();
  if (backlog < 2.0f) {
    trimming_ = false;
    silence_run_ = 0;
    for (float x : block) {
      if (fading_in_) fade_in_step(x);
      scratch_.push_back(x);
    }
    return;
  }
  const size_t kept_ms = backlog < 4.0f ? 160 : 120;
  const size_t pause = std::max<size_t>(1, static_cast<size_t>(rate_) * kept_ms / 1000);
  // At 48000 Hz and a backlog of 2 to 4 s, 7680 quiet samples are kept and the fade-out starts
  // after 7488: sample 7489 gets gain 191/192 and sample 7680 gets 0.
  const size_t fade_start = fade_len_ >= pause ? 0 : pause - fade_len_;
  for (float x : block) {
    if (std::fabs(x) < kQuiet) {
      silence_run_ += 1;
      if (silence_run_ > pause) {
        trimming_ = true;
        continue;
      }
      if (fading_in_) fade_in_step(x);
      if (silence_run_ > fade_start) {
        // The subtraction cannot wrap, because runs longer than the pause were skipped above.
        x *= static_cast<float>(pause - silence_run_) / static_cast<float>(fade_len_);
      }
      scratch_.push_back(x);
    } else {
      silence_run_ = 0;
      // Audio was cut just before this sample, and the kept part ended at zero, so speech has to
      // rise from zero again to avoid a click.
      if (trimming_) {
        trimming_ = false;
        fading_in_ = true;
        fade_pos_ = 0;
      }
      if (fading_in_) fade_in_step(x);
      scratch_.push_back(x);
    }
  }
}

size_t Wsola::rounded_position() const { return round_half_away(position_); }

// overlap_ already carries its falling window; only the new frame's first half is weighted here.
void Wsola::emit_crossfaded_hop(size_t best) {
  for (size_t i = 0; i < hop_; ++i) out_.push_back(overlap_[i] + input_[best + i] * window_[i]);
}

// Reads up to best + 2 * hop_, so callers must have a whole frame buffered from best on.
void Wsola::take_frame_tail(size_t best) {
  for (size_t j = 0; j < hop_; ++j) {
    const float x = input_[best + hop_ + j];
    overlap_[j] = x * window_[hop_ + j];
    continuation_[j] = x;
  }
}

std::span<const float> Wsola::process_block(std::span<const float> block, float backlog) {
  out_.clear();
  trim_pauses(block, backlog);
  // A block that was entirely cut pause leaves the speed unchanged.
  if (scratch_.empty()) return {};

  // A backlog of 3 s gives 1.0, 6.5 s gives 1.125, and 10 s or more gives 1.25.
  const float target = backlog <= 3.0f ? 1.0f : 1.0f + 0.25f * std::min(1.0f, std::max(0.0f, (backlog - 3.0f) / 7.0f));
  // The speed changes by 0.5 per second of audio: a 40 ms block moves it by 0.02, so going from
  // 1.0 to 1.25 takes 13 blocks.
  const float step = std::max(0.5f * static_cast<float>(scratch_.size()) / static_cast<float>(rate_), 0.005f);
  speed_ = target > speed_ ? std::min(speed_ + step, target) : std::max(speed_ - step, target);
  const float e = std::clamp(speed_, 1.0f, kMaxSpeed);

  if (e > kPassThroughBelow) {
    input_.insert(input_.end(), scratch_.begin(), scratch_.end());
    if (!active_) {
      if (input_.size() < frame_len_) return {};
      // The first hop has no earlier frame to blend with, so it is played unchanged.
      out_.insert(out_.end(), input_.begin(), input_.begin() + static_cast<ptrdiff_t>(hop_));
      take_frame_tail(0);
      active_ = true;
      // At speed 1.25 and a hop of 480, reading advances 600 samples for every 480 played. The
      // position stays fractional so that rounding errors do not add up.
      position_ = static_cast<double>(hop_) * e;
    }
    for (;;) {
      const size_t p = rounded_position();
      // The search may pick a frame as late as p + search_radius_, and its tail ends one frame
      // length after that.
      if (input_.size() < frame_len_ + search_radius_ + p) break;
      const size_t best = find_best_offset_bounded(p, search_radius_);
      emit_crossfaded_hop(best);
      take_frame_tail(best);
      position_ += static_cast<double>(hop_) * e;
      const size_t next = rounded_position();
      // The next search can look back by the radius, so those samples must stay. Erasing waits for
      // more than two frames, which saves moving the buffer on every hop, and position_ shifts by
      // the same amount.
      const size_t consumed = next > search_radius_ ? next - search_radius_ : 0;
      if (consumed > 2 * frame_len_) {
        input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(consumed));
        position_ -= static_cast<double>(consumed);
      }
    }
    return out_;
  }

  // Back near normal speed: one last cross-fade joins the old frame to the buffered input, and the
  // rest follows unchanged. Until enough input is there, active_ stays set and the next call tries
  // again.
  if (active_) {
    input_.insert(input_.end(), scratch_.begin(), scratch_.end());
    const size_t p = rounded_position();
    if (input_.size() < hop_ + search_radius_ + p) return {};
    const size_t best = find_best_offset_bounded(p, search_radius_);
    emit_crossfaded_hop(best);
    out_.insert(out_.end(), input_.begin() + static_cast<ptrdiff_t>(best + hop_), input_.end());
    input_.clear();
    active_ = false;
    position_ = 0.0;
    return out_;
  }
  // Compression was due but never had a full frame; the samples held back must go out before this
  // block to keep their order.
  if (!input_.empty()) {
    out_.insert(out_.end(), input_.begin(), input_.end());
    out_.insert(out_.end(), scratch_.begin(), scratch_.end());
    input_.clear();
    return out_;
  }
  return scratch_;
}

namespace {

struct Sums {
  float dot;
  float energy;
};

// Four floats in one vector register (SSE on x86-64, NEON on ARM).
using V4 = float __attribute__((vector_size(16)));

V4 load4(const float* p) {
  V4 v;
  // memcpy reads from any address; the pointers here need not be aligned to 16 bytes.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The dot product of `a` and `b` over `n` samples, and the energy of `b`, summed in eight
// interleaved partial sums held in vector registers. A single running sum would keep the compiler
// from vectorising (float addition is not associative); this order differs from it only in the
// last bits of a score.
Sums lane_sums(const float* a, const float* b, size_t n) {
  V4 dot0{}, dot1{}, energy0{}, energy1{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const V4 a0 = load4(a + i), a1 = load4(a + i + 4);
    const V4 b0 = load4(b + i), b1 = load4(b + i + 4);
    dot0 += a0 * b0;
    dot1 += a1 * b1;
    energy0 += b0 * b0;
    energy1 += b1 * b1;
  }
  const V4 dot = dot0 + dot1;
  const V4 energy = energy0 + energy1;
  Sums out{(dot[0] + dot[1]) + (dot[2] + dot[3]), (energy[0] + energy[1]) + (energy[2] + energy[3])};
  for (; i < n; ++i) {
    out.dot += a[i] * b[i];
    out.energy += b[i] * b[i];
  }
  return out;
}

// Dividing by the candidate's own energy keeps a loud passage from winning by volume alone. The
// template's energy is the same for all candidates and is left out; the small constant avoids
// dividing by zero in silence.
float score(Sums s) { return s.dot / std::sqrt(s.energy + 1e-8f); }

}  // namespace

// Scores every s-th offset on thinned samples first, then each offset near the winner on all
// samples. input_ must hold expected + radius + hop_ samples.
size_t Wsola::find_best_offset_bounded(size_t expected, size_t radius) const {
  if (radius == 0 || hop_ == 0) return expected;
  const size_t s = coarse_stride_;
  float template_energy = 0.0f;
  for (size_t i = 0; i < hop_; i += s) template_energy += continuation_[i] * continuation_[i];
  // Near silence gives nothing to match, so the expected position stands.
  if (template_energy < 1e-8f) return expected;

  const size_t lo = expected > radius ? expected - radius : 0;
  const size_t hi = expected + radius;

  // The coarse candidates lo, lo + s, ... all read every s-th sample from lo on: taken once into
  // contiguous buffers, each candidate's sums run over adjacent samples.
  const size_t taps = (hop_ + s - 1) / s;
  // With hop 480, radius 240 and stride 4 there are 121 candidates of 120 taps, which share 240
  // samples.
  const size_t candidates = (hi - lo) / s + 1;
  coarse_template_.clear();
  for (size_t i = 0; i < hop_; i += s) coarse_template_.push_back(continuation_[i]);
  coarse_input_.clear();
  for (size_t k = 0; k < candidates + taps - 1; ++k) coarse_input_.push_back(input_[lo + k * s]);

  size_t best = expected;
  float best_score = -std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < candidates; ++k) {
    const float sc = score(lane_sums(coarse_template_.data(), coarse_input_.data() + k, taps));
    if (sc > best_score) {
      best_score = sc;
      best = lo + k * s;
    }
  }
  if (s <= 1) return best;

  // The coarse winner may lie at the edge, so its neighbourhood is cut to the allowed range;
  // beyond it a read could pass the end of input_.
  const size_t fine_lo = std::max(best > s ? best - s : 0, lo);
  const size_t fine_hi = std::min(best + s, hi);
  best_score = -std::numeric_limits<float>::infinity();
  for (size_t c = fine_lo; c <= fine_hi; ++c) {
    const float sc = score(lane_sums(continuation_.data(), input_.data() + c, hop_));
    if (sc > best_score) {
      best_score = sc;
      best = c;
    }
  }
  return best;
}

std::span<const float> Wsola::flush() {
  out_.clear();
  if (active_) {
    const size_t p = rounded_position();
    if (input_.size() >= p + hop_) {
      // The radius shrinks to what is buffered: with 100 samples beyond p + hop_, the search
      // reaches only 100 ahead.
      const size_t radius = std::min(input_.size() - p - hop_, search_radius_);
      const size_t best = find_best_offset_bounded(p, radius);
      emit_crossfaded_hop(best);
      out_.insert(out_.end(), input_.begin() + static_cast<ptrdiff_t>(best + hop_), input_.end());
    } else {
      // Too little input for a full hop: missing samples count as silence, and the old frame's
      // tail still fades out.
      for (size_t i = 0; i < hop_; ++i) {
        const float y = p + i < input_.size() ? input_[p + i] : 0.0f;
        out_.push_back(overlap_[i] + y * window_[i]);
      }
    }
    active_ = false;
  } else {
    out_.insert(out_.end(), input_.begin(), input_.end());
  }
  input_.clear();
  position_ = 0.0;
  reset_after_flush();
  return out_;
}

// overlap_ and continuation_ keep old samples, which does no harm: process_block refills both
// before it mixes or searches again.
void Wsola::reset_after_flush() {
  silence_run_ = 0;
  fade_pos_ = 0;
  trimming_ = false;
  fading_in_ = false;
  speed_ = 1.0f;
}

}  // namespace pipeline::catchup
