/*
 * Turns a device listing and the meeting application's reported outputs into one RouteSnapshot, or
 * throws with a sentence telling the user what to change. RouteSnapshot::build picks the
 * microphone through selected and the speaker through meeting_output, derives the echo class from
 * both views of that speaker, and then looks up the bridge device. settle_startup runs build again
 * on fresh readings and compares the result with the earlier snapshot. No state is kept here
 * between calls: the caller hands the first snapshot back as `before`.
 */
#include "audio/route/route.hpp"

#include <algorithm>

#include "diagnostics/log.hpp"

namespace audio::route {
namespace {

using devices::AudioDevice;
using process::ProcessOutput;

[[noreturn]] void fail(std::string_view text) { throw OvError::audio_device_failed(std::string(text)); }

// Keeps virtual devices and the bridge out of both physical lookups; build finds the bridge by
// name instead.
bool is_candidate(const AudioDevice& d) { return !d.looks_virtual && !d.is_bridge_device; }

constexpr std::string_view kBuiltInSpeaker = "built-in-speaker";
constexpr std::string_view kConfirmedHeadphones = "confirmed-headphones";
constexpr std::string_view kOverride = "external-processing-override";
constexpr std::string_view kUnclassified = "unclassified-output";

}  // namespace

AudioDevice selected(const std::vector<AudioDevice>& devices, const std::optional<std::string>& name) {
  auto matches = [&](const AudioDevice& d) {
    return is_candidate(d) && (name ? d.name == *name : d.is_system_default);
  };
  auto it = std::find_if(devices.begin(), devices.end(), matches);
  if (it == devices.end())
    fail("The selected audio device is unavailable. Choose a connected device in Settings > Audio.");
  // An ambiguous choice is refused rather than settled by list order: with two candidates named
  // "USB Mic", the search from std::next(it) hits the second and fails. An empty UID is refused
  // because settle_startup compares devices by UID.
  if (std::find_if(std::next(it), devices.end(), matches) != devices.end() || it->route_signature.empty() ||
      it->device_uid.empty()) {
    fail("Cannot uniquely identify the selected audio device. Check Settings > Audio.");
  }
  return *it;
}

AudioDevice meeting_output(const std::vector<AudioDevice>& outputs, const std::vector<ProcessOutput>& meeting) {
  if (meeting.empty()) {
    fail(
        "No audio output was detected for the selected meeting application. Check the selected meeting "
        "application and its speaker setting, then retry.");
  }
  // Tested before the empty-identity check below, so a virtual output that also lacks a UID gets
  // the advice about virtual outputs.
  if (std::any_of(meeting.begin(), meeting.end(), [](const ProcessOutput& o) {
        return o.looks_virtual || o.device_uid == devices::kBridgeDeviceUid;
      })) {
    fail(
        "In the meeting application, select physical headphones or speakers, not an aggregate or virtual "
        "output, then retry.");
  }
  if (std::any_of(meeting.begin(), meeting.end(),
                  [](const ProcessOutput& o) { return o.route_signature.empty() || o.device_uid.empty(); })) {
    fail("Cannot read the meeting application's audio output. Check its speaker setting and retry.");
  }
  // front() relies on the empty check above. Several entries are fine while they agree on UID and
  // signature: {A, A} passes, {A, B} fails.
  const ProcessOutput& first = meeting.front();
  if (std::any_of(meeting.begin(), meeting.end(), [&](const ProcessOutput& o) {
        return o.device_uid != first.device_uid || o.route_signature != first.route_signature;
      })) {
    fail(
        "The meeting application has multiple audio outputs. Select one physical speaker or headset in the "
        "meeting application, then retry.");
  }
  auto matches = [&](const AudioDevice& d) { return d.device_uid == first.device_uid && is_candidate(d); };
  auto it = std::find_if(outputs.begin(), outputs.end(), matches);
  if (it == outputs.end())
    fail("The meeting application's speaker is unavailable. Check its speaker setting and retry.");
  // Counts over the whole listing, virtual devices included, and `it` counts itself. A virtual
  // device with the speaker's name therefore makes 2 and is refused below.
  const auto same_name =
      std::count_if(outputs.begin(), outputs.end(), [&](const AudioDevice& d) { return d.name == it->name; });
  if (std::find_if(std::next(it), outputs.end(), matches) != outputs.end() ||
      it->route_signature != first.route_signature || same_name != 1) {
    fail("Cannot uniquely identify the meeting application's speaker. Check its speaker setting and retry.");
  }
  return *it;
}

std::vector<std::string> sorted_unique_uids(const std::vector<ProcessOutput>& outputs) {
  std::vector<std::string> uids;
  uids.reserve(outputs.size());
  for (const auto& o : outputs) uids.push_back(o.device_uid);
  // std::unique drops only neighbouring equals, so the sort must come first: {B, A, B} becomes {A,
  // B, B}, then {A, B}.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

RouteSnapshot RouteSnapshot::build(const devices::DeviceListing& listing, const std::optional<std::string>& microphone,
                                   const std::optional<std::string>& override_uid, bool external_processing,
                                   std::vector<ProcessOutput> meeting_outputs) {
  const AudioDevice input = selected(listing.inputs, microphone);
  const AudioDevice output = meeting_output(listing.outputs, meeting_outputs);

  RouteSnapshot s;
  // The override counts only for the exact UID it was given for. It is recorded even when another
  // class wins below, because settle_startup passes it on.
  s.override_matched = external_processing && override_uid && *override_uid == output.device_uid;
  const bool any_speaker = std::any_of(meeting_outputs.begin(), meeting_outputs.end(),
                                       [](const ProcessOutput& o) { return o.is_built_in_speaker; });
  // all_of is true for an empty list, but meeting_output has already thrown in that case.
  const bool all_headphones = std::all_of(meeting_outputs.begin(), meeting_outputs.end(),
                                          [](const ProcessOutput& o) { return o.is_headphones; });
  // The order of the branches is the rule. One sign of the built-in speaker, from the listing or
  // from a meeting entry, outranks the override and keeps echo cancellation on. Headphones need
  // the listing and every entry to agree; if one entry differs, the override decides, and without
  // it cancellation is on.
  if (output.is_built_in_speaker || any_speaker) {
    s.echo_reason = kBuiltInSpeaker;
    s.aec = true;
  } else if (output.is_headphones && all_headphones) {
    s.echo_reason = kConfirmedHeadphones;
  } else if (s.override_matched) {
    s.echo_reason = kOverride;
  } else {
    s.echo_reason = kUnclassified;
    s.aec = true;
  }
  // Voice processing follows the system defaults, so echo cancellation on any other pair would
  // cancel against the wrong speaker.
  if (s.aec && !(input.is_system_default && output.is_system_default)) {
    fail(
        "Echo protection requires the selected microphone and output to match Mac Sound settings. Confirm "
        "audio setup in Settings > Audio.");
  }
  auto virt = std::find_if(listing.outputs.begin(), listing.outputs.end(),
                           [](const AudioDevice& d) { return d.name == devices::kBridgeDeviceName; });
  if (virt == listing.outputs.end() || virt->route_signature.empty() || virt->device_uid.empty()) {
    fail("Install the Bridge virtual microphone in Settings > Audio, then retry.");
  }
  // meeting_output has shown that all signatures are equal, so the stable sort keeps the given
  // order here. Only neighbours equal in every field merge: entries with the same UID but
  // different names both stay.
  if (meeting_outputs.size() >= 2) {
    std::stable_sort(
        meeting_outputs.begin(), meeting_outputs.end(),
        [](const ProcessOutput& a, const ProcessOutput& b) { return a.route_signature < b.route_signature; });
    meeting_outputs.erase(std::unique(meeting_outputs.begin(), meeting_outputs.end()), meeting_outputs.end());
  }
  s.input_name = input.name;
  s.output_name = output.name;
  s.input_uid = input.device_uid;
  s.output_uid = output.device_uid;
  s.virtual_uid = virt->device_uid;
  s.input_signature = input.route_signature;
  s.output_signature = output.route_signature;
  s.virtual_signature = virt->route_signature;
  s.meeting_outputs = std::move(meeting_outputs);
  s.override_uid = override_uid;
  s.input_follows_default = !microphone.has_value();
  return s;
}

RouteSnapshot RouteSnapshot::settle_startup(const RouteSnapshot& before, std::string_view bundle_id,
                                            const RouteReaders& readers) {
  // Waits 300 ms before the second and third readings, so 600 ms at most. Only an empty meeting
  // output is retried, and the listing is read again with it so that both belong to the same
  // attempt. If the third is empty too, build throws the "No audio output" error.
  constexpr int kReadings = 3;
  devices::DeviceListing listing;
  std::vector<ProcessOutput> outputs;
  for (int reading = 1; reading <= kReadings; ++reading) {
    if (reading > 1) {
      diagnostics::info("audio", "post-open route not ready: empty meeting output; retry={}", reading - 1);
      readers.sleep(std::chrono::milliseconds(300));
    }
    listing = readers.listing();
    outputs = readers.meeting_outputs(bundle_id, false);
    if (!outputs.empty()) break;
  }
  // A microphone that followed the default is looked up as the default again, not by its old name,
  // so a moved default shows up as a different input UID.
  const std::optional<std::string> microphone =
      before.input_follows_default ? std::nullopt : std::optional<std::string>(before.input_name);
  // Passing override_matched as the external-processing flag means an override that did not apply
  // before cannot start to apply now.
  RouteSnapshot after = build(listing, microphone, before.override_uid, before.override_matched, std::move(outputs));

  // Names, signatures and echo_reason are left out of the comparison. A switch between the
  // headphones and override classes on the same devices passes, since both leave echo cancellation
  // off.
  const bool same_input = before.input_uid == after.input_uid;
  const bool same_output = before.output_uid == after.output_uid;
  const bool same_virtual = before.virtual_uid == after.virtual_uid;
  const bool same_meeting = sorted_unique_uids(before.meeting_outputs) == sorted_unique_uids(after.meeting_outputs);
  if (same_input && same_output && same_virtual && before.aec == after.aec && same_meeting) return after;
  diagnostics::warn("audio",
                    "post-open route changed: before_aec={} before_reason={} after_aec={} after_reason={} "
                    "same_input={} same_output={} same_virtual={} same_meeting={}",
                    before.aec, before.echo_reason, after.aec, after.echo_reason, same_input, same_output, same_virtual,
                    same_meeting);
  throw RouteChanged{};
}

}  // namespace audio::route
