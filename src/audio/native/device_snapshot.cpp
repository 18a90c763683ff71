/*
 * Reads the system's audio devices and describes them as JSON, one record for each device and
 * direction that has streams. The snapshot function walks the device list, skips hidden and
 * nameless devices, and asks route_properties to classify each direction from the transport, data
 * source, alive flag and stream terminal types. Property reads that fail inside that
 * classification become "unknown" or a false flag, not an error. The finished text is a malloc'd
 * copy.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/native/native.hpp"
#include "text/utf8.hpp"

namespace audio::native {

namespace hal = platform::audio::hal;
using hal::ObjectID;

std::optional<std::vector<ObjectID>> object_list_scope(ObjectID object, hal::FourCC selector, hal::FourCC scope) {
  std::vector<ObjectID> ids;
  if (hal::get_list(object, {selector, scope, hal::kElementMain}, ids) != hal::status::kOk) return std::nullopt;
  return ids;
}

std::string device_name(ObjectID device) {
  std::optional<std::string> name;
  if (hal::get_string(device, {hal::sel::kName}, name) != hal::status::kOk || !name) return {};
  // A device may report a name that is not valid UTF-8; it is repaired here, once, so the listing
  // shows it and a setter given the listed name finds the device again.
  return text::utf8::to_lossy(*name);
}

namespace {

// The value's decimal text, or "unknown" when the read fails.
std::optional<std::uint32_t> read_u32(ObjectID object, hal::FourCC selector, hal::FourCC scope, std::string& part) {
  // `part` is set on both paths, so a failed read still fills its place in the route signature.
  std::uint32_t v = 0;
  if (hal::get_u32(object, {selector, scope, hal::kElementMain}, v) != hal::status::kOk) {
    part = "unknown";
    return std::nullopt;
  }
  part = std::to_string(v);
  return v;
}

bool is_speaker_terminal(std::uint32_t t) { return t == hal::terminal::kSpeaker || t == hal::terminal::kUsbSpeaker; }
bool is_headphone_terminal(std::uint32_t t) {
  return t == hal::terminal::kHeadphones || t == hal::terminal::kUsbHeadphones || t == hal::terminal::kUsbHeadset;
}

}  // namespace

RouteProperties route_properties(ObjectID device, hal::FourCC scope) {
  RouteProperties r;
  auto streams = object_list_scope(device, hal::sel::kStreams, scope);
  // With no streams in this direction the default result goes back, and has_streams = false tells
  // the snapshot to leave the record out.
  if (!streams || streams->empty()) return r;
  r.has_streams = true;

  std::optional<std::string> uid_value;
  if (hal::get_string(device, {hal::sel::kDeviceUID}, uid_value) == hal::status::kOk && uid_value)
    r.device_uid = *uid_value;

  // The order of these parts is the order in the signature: device id, UID, transport, data
  // source, alive flag, then the terminals. `text` is reused by every read, so it has to be pushed
  // before the next one.
  std::vector<std::string> parts{std::to_string(device), r.device_uid};
  std::string text;
  auto transport = read_u32(device, hal::sel::kTransportType, hal::scope::kGlobal, text);
  parts.push_back(text);
  auto source = read_u32(device, hal::sel::kDataSource, scope, text);
  parts.push_back(text);
  auto alive = read_u32(device, hal::sel::kAlive, hal::scope::kGlobal, text);
  parts.push_back(text);

  std::vector<std::string> terminals;
  // Both start true and are narrowed by each stream. The stream list is not empty here, so a flag
  // that stays true was confirmed by at least one terminal.
  bool all_speaker = true, all_headphones = true;
  for (auto stream : *streams) {
    auto term = read_u32(stream, hal::sel::kTerminalType, hal::scope::kGlobal, text);
    terminals.push_back(text);
    // One unreadable terminal rules out both "all" answers, but its "unknown" stays in the
    // signature.
    if (!term) {
      all_speaker = all_headphones = false;
      continue;
    }
    all_speaker = all_speaker && is_speaker_terminal(*term);
    all_headphones = all_headphones && is_headphone_terminal(*term);
  }
  // Sorted as text, so "1936747378" comes before "769".
  std::sort(terminals.begin(), terminals.end());
  parts.insert(parts.end(), terminals.begin(), terminals.end());

  // A route is valid only with a UID and an alive flag that was read and is not 0. Without that,
  // the speaker, headphone and physical flags stay off and the signature stays empty.
  bool valid = !r.device_uid.empty() && alive && *alive != 0;
  bool output = scope == hal::scope::kOutput;
  bool built_in = transport && *transport == hal::transport::kBuiltIn;
  bool virtual_transport =
      transport && (*transport == hal::transport::kAggregate || *transport == hal::transport::kVirtual);

  // Does not depend on `valid`, so a device that is not alive can still be marked virtual.
  r.looks_virtual = virtual_transport;
  // A readable data source decides alone; the terminal types are consulted only when it cannot be
  // read.
  r.is_built_in_speaker =
      valid && output && built_in && (source ? *source == hal::data_source::kInternalSpeaker : all_speaker);
  // Built-in hardware counts as headphones only when its data source says so, with no fallback to
  // terminals. Any other transport that is not virtual needs a headphone terminal on every stream.
  r.is_headphones = valid && output && transport && !virtual_transport &&
                    (built_in ? (source && *source == hal::data_source::kHeadphones) : all_headphones);
  r.is_physical = (valid && transport && !virtual_transport && *transport != hal::transport::kUnknown) ? 1 : 0;

  // Example: device 42 with UID "uid-a", transport 1, unreadable data source, alive 1 and
  // terminals 769 and 1936747378 gives "42|uid-a|1|unknown|1|1936747378|769". Sorting keeps the
  // result the same when the streams are listed in another order.
  if (valid) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) r.route_signature += '|';
      r.route_signature += parts[i];
    }
  }
  return r;
}

}  // namespace audio::native

using namespace audio::native;
namespace hal = platform::audio::hal;

extern "C" char* ov_audio_device_snapshot(void) {
  try {
    std::uint32_t default_input = 0, default_output = 0;
    // Both defaults must be readable, or there is no snapshot: isSystemDefault is worked out from
    // them. A device list that cannot be read gives two empty arrays instead.
    if (hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultInput}, default_input) != hal::status::kOk) return nullptr;
    if (hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutput}, default_output) != hal::status::kOk)
      return nullptr;

    auto devices = object_list_scope(hal::kSystemObject, hal::sel::kDevices, hal::scope::kGlobal)
                       .value_or(std::vector<hal::ObjectID>{});
    nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array();
    for (auto id : devices) {
      std::uint32_t hidden = 0;
      // A device whose hidden flag cannot be read stays listed.
      if (hal::get_u32(id, {hal::sel::kHidden}, hidden) == hal::status::kOk && hidden != 0) continue;
      auto name = device_name(id);
      if (name.empty()) continue;
      // A device with streams both ways, such as a headset, gets one record in each array, each
      // with its own flags and signature.
      for (bool input : {true, false}) {
        auto r = route_properties(id, input ? hal::scope::kInput : hal::scope::kOutput);
        if (!r.has_streams) continue;
        nlohmann::json record = {
            {"name", name},
            {"direction", input ? "input" : "output"},
            {"defaultSampleRate", 0},
            {"channels", 0},
            {"looksVirtual", r.looks_virtual},
            {"isBridgeDevice", false},
            {"isSystemDefault", id == (input ? default_input : default_output)},
            {"isBuiltInSpeaker", r.is_built_in_speaker},
            {"isHeadphones", r.is_headphones},
            {"routeSignature", r.route_signature},
            {"deviceUid", r.device_uid},
        };
        (input ? inputs : outputs).push_back(std::move(record));
      }
    }
    nlohmann::json snapshot = {{"inputs", std::move(inputs)}, {"outputs", std::move(outputs)}};
    // Other texts arrive from devices too (UIDs): repaired, never a reason to fail the whole listing.
    return copy_c_string(snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    return nullptr;
  }
}
