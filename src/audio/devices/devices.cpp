/*
 * Turns the native layer's JSON snapshot of audio devices into a DeviceListing, and writes
 * listings back out as JSON. list_device_names drives the read: it fetches the C string, has
 * parse_snapshot check and convert it through list_from and device_from, then lets classify settle
 * the virtual and bridge flags from the names. The small field helpers stop at the first malformed
 * value, and parse_snapshot rewraps their errors and the JSON library's as one OvError. No state
 * is kept between calls.
 */
#include "audio/devices/devices.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/native/ov_audio.h"
#include "audio/native/snapshot_fields.hpp"
#include "error/ov_error.hpp"
#include "text/json_strict.hpp"

namespace audio::devices {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char* direction_text(Direction d) { return d == Direction::Input ? "input" : "output"; }

using native::bool_field;
using native::SnapshotError;
using native::text_field;
[[noreturn]] void bad(std::string message) { native::snapshot_error(std::move(message)); }
const json& field(const json& object, const char* key) { return native::snapshot_field(object, key); }

// Accepts a non-negative integer in either integer form the JSON library uses and refuses floats,
// so 48000 passes where 48000.0 fails. max is the top of the type the caller casts to.
std::uint64_t unsigned_field(const json& o, const char* key, std::uint64_t max) {
  auto& v = field(o, key);
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    bad(fmt::format("key \"{}\": expected an unsigned integer", key));
  auto n = v.get<std::uint64_t>();
  // Checked before the casts in device_from: a channel count of 65536 is refused here instead of
  // wrapping to 0.
  if (n > max) bad(fmt::format("key \"{}\": {} is out of range", key, n));
  return n;
}

AudioDevice device_from(const json& o) {
  if (!o.is_object()) bad("expected a device object");
  AudioDevice d;
  d.name = text_field(o, "name");
  auto dir = text_field(o, "direction");
  if (dir == "input")
    d.direction = Direction::Input;
  else if (dir == "output")
    d.direction = Direction::Output;
  else
    bad(fmt::format("key \"direction\": unknown direction \"{}\"", dir));
  d.default_sample_rate = static_cast<std::uint32_t>(unsigned_field(o, "defaultSampleRate", UINT32_MAX));
  d.channels = static_cast<std::uint16_t>(unsigned_field(o, "channels", UINT16_MAX));
  d.looks_virtual = bool_field(o, "looksVirtual");
  d.is_bridge_device = bool_field(o, "isBridgeDevice");
  d.is_system_default = bool_field(o, "isSystemDefault");
  d.is_built_in_speaker = bool_field(o, "isBuiltInSpeaker");
  d.is_headphones = bool_field(o, "isHeadphones");
  d.route_signature = text_field(o, "routeSignature");
  d.device_uid = text_field(o, "deviceUid");
  return d;
}

std::vector<AudioDevice> list_from(const json& top, const char* key) {
  auto& list = field(top, key);
  if (!list.is_array()) bad(fmt::format("key \"{}\": expected a list", key));
  std::vector<AudioDevice> out;
  // Snapshot order is kept, and one malformed device throws, so no partial list comes back.
  for (auto& item : list) out.push_back(device_from(item));
  return out;
}

// Matched on the lower-cased name, in this order; each pattern is lower-cased too.
constexpr std::array<std::string_view, 16> kVirtualPatterns = {
    "cadefaultdeviceaggregate-",
    "orvenna microphone",
    "loopwell",
    "vb-",
    "vb cable",
    "cable input",
    "cable output",
    "voicemeeter",
    "virtual audio",
    "microsoft teams audio",
    "wemeet audio",
    "soundflower",
    "loopback",
    "virtual mic",
    "virtual speaker",
    "iShowU",
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

ordered_json to_json(const AudioDevice& d) {
  // ordered_json writes keys in insertion order, so the order of these assignments is the output
  // order.
  ordered_json o;
  o["name"] = d.name;
  o["direction"] = direction_text(d.direction);
  o["defaultSampleRate"] = d.default_sample_rate;
  o["channels"] = d.channels;
  o["looksVirtual"] = d.looks_virtual;
  o["isBridgeDevice"] = d.is_bridge_device;
  o["isSystemDefault"] = d.is_system_default;
  o["isBuiltInSpeaker"] = d.is_built_in_speaker;
  o["isHeadphones"] = d.is_headphones;
  o["routeSignature"] = d.route_signature;
  o["deviceUid"] = d.device_uid;
  return o;
}

ordered_json to_json(const DeviceListing& l) {
  ordered_json o;
  // Created up front so that a listing with no inputs writes [] and not null.
  o["inputs"] = ordered_json::array();
  for (auto& d : l.inputs) o["inputs"].push_back(to_json(d));
  o["outputs"] = ordered_json::array();
  for (auto& d : l.outputs) o["outputs"].push_back(to_json(d));
  return o;
}

DeviceListing parse_snapshot(std::string_view text) {
  try {
    json top = text::json_strict::parse(text, {.duplicate_text = "duplicate key \"{}\""});
    if (!top.is_object()) bad("expected an object");
    DeviceListing listing;
    listing.inputs = list_from(top, "inputs");
    listing.outputs = list_from(top, "outputs");
    return listing;
  } catch (const SnapshotError& e) {
    throw OvError::audio_device_failed(fmt::format("Audio device snapshot: {}", e.message));
  } catch (const text::json_strict::Error& e) {
    throw OvError::audio_device_failed(fmt::format("Audio device snapshot: {}", e.what()));
  } catch (const json::exception& e) {
    throw OvError::audio_device_failed(fmt::format("Audio device snapshot: {}", e.what()));
  }
}

void classify(DeviceListing& listing) {
  for (auto* list : {&listing.inputs, &listing.outputs}) {
    for (auto& d : *list) {
      auto name = ascii_lower(d.name);
      for (auto pattern : kVirtualPatterns) {
        // The pattern is lowered as well because iShowU holds capitals and could otherwise match
        // nothing in a lowered name.
        if (name.find(ascii_lower(pattern)) != std::string::npos) {
          d.looks_virtual = true;
          break;
        }
      }
      // Assigned outright, so the snapshot's own value is replaced. The compare is case-sensitive:
      // a device called "orvenna microphone" is marked virtual by the patterns but not as the
      // bridge.
      d.is_bridge_device = d.name == kBridgeDeviceName;
    }
  }
}

DeviceListing list_device_names() {
  char* raw = ov_audio_device_snapshot();
  if (raw == nullptr) throw OvError::audio_device_failed("Cannot read system audio devices.");
  // Copied first because the native buffer is this function's to free, and it is gone before
  // parsing, which can throw.
  std::string text(raw);
  std::free(raw);
  auto listing = parse_snapshot(text);
  classify(listing);
  return listing;
}

}  // namespace audio::devices
