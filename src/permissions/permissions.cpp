/*
 * Turns the native microphone authorization into the application's own states and texts, refuses a
 * start without permission, and measures how loud a stream of samples gets. Every permission
 * reading asks the native layer afresh; the one thing kept between readings is a process-wide
 * atomic that holds repeated states out of the log. The measurement is independent of that: it
 * empties a ring at intervals for three seconds, then classes the highest level found.
 */
#include "permissions/permissions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "audio/native/ov_audio.h"
#include "diagnostics/log.hpp"
#include "text/shortest.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/clock.hpp"

namespace permissions {

namespace {
// No native status has this value, so the first reading of the process is always logged.
std::atomic<std::uint32_t> g_last_logged{std::numeric_limits<std::uint32_t>::max()};

constexpr auto kMeasureFor = std::chrono::seconds(3);
constexpr auto kPollEvery = std::chrono::milliseconds(20);
// About -100 dB relative to full scale. The comparison is strict, so a peak of exactly this value
// is still silent.
constexpr float kAudibleAbove = 0.00001F;
}  // namespace

MicrophonePermission from_native(std::int32_t status) noexcept {
  switch (status) {
    case 0:
      return MicrophonePermission::NotDetermined;
    case 1:
      return MicrophonePermission::Restricted;
    case 2:
      return MicrophonePermission::Denied;
    case 3:
      return MicrophonePermission::Granted;
    default:
      return MicrophonePermission::Unavailable;
  }
}

std::string_view to_json_text(MicrophonePermission p) noexcept {
  switch (p) {
    case MicrophonePermission::NotDetermined:
      return "not-determined";
    case MicrophonePermission::Restricted:
      return "restricted";
    case MicrophonePermission::Denied:
      return "denied";
    case MicrophonePermission::Granted:
      return "granted";
    // Leaves the switch so that a value outside the enumerators gets the same text.
    case MicrophonePermission::Unavailable:
      break;
  }
  return "unavailable";
}

std::string_view log_name(MicrophonePermission p) noexcept {
  switch (p) {
    case MicrophonePermission::NotDetermined:
      return "NotDetermined";
    case MicrophonePermission::Restricted:
      return "Restricted";
    case MicrophonePermission::Denied:
      return "Denied";
    case MicrophonePermission::Granted:
      return "Granted";
    case MicrophonePermission::Unavailable:
      break;
  }
  return "Unavailable";
}

MicrophonePermission read_microphone_permission() {
  auto raw = ov_audio_capture_authorization();
  auto permission = from_native(raw);
  // The exchange stores and compares in one step, so when several threads read the same new status
  // only one of them logs it. Readings of 3, 3, 2 log the first and the last.
  if (g_last_logged.exchange(static_cast<std::uint32_t>(raw)) != static_cast<std::uint32_t>(raw))
    diagnostics::info("permissions", "microphone permission state={}", log_name(permission));
  return permission;
}

void require_microphone_permission() {
  if (read_microphone_permission() != MicrophonePermission::Granted)
    throw error::OvError::other("Microphone permission is required before starting translation.");
}

nlohmann::ordered_json to_json(const InputCheck& check) {
  nlohmann::ordered_json j;
  j["state"] = check.state;
  j["peak"] = text::shortest(check.peak);
  return j;
}

InputCheck measure(rt::RingConsumer<float>& consumer) {
  namespace pa = platform::audio;
  const auto deadline = pa::audio_clock().now() + kMeasureFor;
  float peak = 0.0F;
  std::uint64_t read = 0;
  std::array<float, 4096> block{};
  // The time is tested before each drain, so samples that arrive during the last sleep stay
  // unread.
  while (pa::audio_clock().now() < deadline) {
    for (;;) {
      auto n = consumer.pop(std::span<float>(block));
      if (n == 0) break;
      // Counts non-finite samples too: a stream of nothing but NaN ends as "silent", not
      // "no-data".
      read += n;
      for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(block[i])) peak = std::max(peak, std::fabs(block[i]));
    }
    pa::sleep_for(kPollEvery);
  }
  InputCheck out;
  out.peak = std::min(peak, 1.0F);
  out.state = read == 0 ? "no-data" : out.peak > kAudibleAbove ? "audible" : "silent";
  return out;
}

}  // namespace permissions
