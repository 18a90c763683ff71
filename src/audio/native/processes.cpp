// The meeting application's processes and output devices, and the running-application list.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "audio/native/native.hpp"
#include "audio/native/process_routines.hpp"
#include "platform/audio/processes.hpp"
#include "text/utf8.hpp"

namespace audio::native {
namespace {

namespace hal = platform::audio::hal;
namespace ws = platform::workspace;
using hal::ObjectID;

// Finds which audio-server process objects belong to a chosen application and which devices they
// play to, and returns the results as JSON or as an error text. selected_processes is the centre:
// it matches each process object by bundle identifier, executable path or ancestry, then reads its
// devices through playback_devices. The output snapshot and the output validation both build on
// it, as does the process tap. The application list is a separate path that sorts by folded name
// and attaches icons scaled, PNG-encoded and kept in a cache guarded by a mutex. Processes can
// exit between two reads, so a failed device read is checked against process_object_gone before it
// counts as an error.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr int kMaxAncestors = 11;
// Compared with each output's device UID in playback_devices to recognise the virtual microphone.
constexpr std::string_view kBridgeUid = "OrvennaMicrophone_UID";

// The property is read as unsigned but process IDs are signed, so 0xFFFFFFFF becomes -1;
// process_object_gone therefore tests for a positive value before using it. The optional status
// lets it tell a bad object from other failures.
std::optional<std::int32_t> read_pid(ObjectID process, hal::Status* status = nullptr) {
  std::uint32_t pid = 0;
  const auto s = hal::get_u32(process, {hal::sel::kProcessPID}, pid);
  if (status) *status = s;
  if (s != hal::status::kOk) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

// An unreadable or missing UID comes back empty, which never equals kBridgeUid, so such a device
// is treated as an ordinary one.
std::string read_uid(ObjectID device) {
  std::optional<std::string> uid;
  if (hal::get_string(device, {hal::sel::kDeviceUID}, uid) != hal::status::kOk || !uid) return {};
  return *uid;
}

// The application started the process, directly or through up to 11 generations of children.
bool descends_from(std::int32_t pid, std::int32_t app_pid) {
  std::int32_t current = pid;
  // IDs below 2 end the walk, since process 1 is the root of the user-space process tree and no
  // application.
  for (int taken = 0; current >= 2; ++taken) {
    if (current == app_pid) return true;
    // Checked after the comparison, so the process itself and 11 ancestors are compared, 12 IDs in
    // all. The limit also ends the walk if parent IDs read at different moments form a loop.
    if (taken == kMaxAncestors) return false;
    auto info = ws::process_info(current);
    if (!info) return false;
    current = info->parent;
  }
  return false;
}

// Tries the cheapest evidence first: the bundle identifier the audio server reports, then the
// executable's path, then the ancestry. Helpers often carry an identifier of their own, so a
// mismatch in the first test does not rule the process out.
bool belongs_to(ObjectID process, std::int32_t pid, std::string_view bundle_id,
                const std::vector<ws::RunningApplication>& apps) {
  std::optional<std::string> bundle;
  if (hal::get_string(process, {hal::sel::kProcessBundleID}, bundle) == hal::status::kOk && bundle &&
      *bundle == bundle_id) {
    return true;
  }
  std::string path;
  if (auto info = ws::process_info(pid)) path = info->executable.substr(0, kMaxPathBytes);
  for (const auto& app : apps) {
    // Helpers inside the bundle (renderers, audio services) carry the bundle's path.
    if (!path.empty() && !app.bundle_path.empty() && path.starts_with(app.bundle_path + "/")) return true;
    if (descends_from(pid, app.pid)) return true;
  }
  return false;
}

// Each group of three bytes becomes 24 bits and then four characters, with '=' for the missing
// bytes. The single byte 0x4D gives n = 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The size is rounded up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Most significant byte first, as PNG requires: 64 is written as 0, 0, 0, 64.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length, because the checksum covers the type and the data but not the length
  // field. An empty chunk therefore takes 12 bytes: length, type and checksum.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

constexpr std::uint32_t kIconSide = 64;

// Bilinear scaling: the high-quality interpolation an icon is drawn with.
std::vector<std::uint8_t> draw_icon(const ws::Icon& icon) {
  std::vector<std::uint8_t> out(kIconSide * kIconSide * 4);
  const auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<double>(icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4 + c]);
  };
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    // Maps pixel centres to pixel centres. With a height of 128, row 0 gives 0.5 * 128 / 64 - 0.5
    // = 0.5, halfway between source rows 0 and 1. With a height of 32 it gives -0.25, which the
    // clamp raises to 0.
    const double sy = std::clamp((y + 0.5) * icon.height / kIconSide - 0.5, 0.0, icon.height - 1.0);
    const auto y0 = static_cast<std::uint32_t>(sy);
    // On the last source row there is no next one, so the row is blended with itself instead of
    // reading past the end.
    const auto y1 = std::min(y0 + 1, icon.height - 1);
    const double fy = sy - y0;
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      const double sx = std::clamp((x + 0.5) * icon.width / kIconSide - 0.5, 0.0, icon.width - 1.0);
      const auto x0 = static_cast<std::uint32_t>(sx);
      const auto x1 = std::min(x0 + 1, icon.width - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 4; ++c) {
        const double v = (px(x0, y0, c) * (1 - fx) + px(x1, y0, c) * fx) * (1 - fy) +
                         (px(x0, y1, c) * (1 - fx) + px(x1, y1, c) * fx) * fy;
        // The added 0.5 rounds to the nearest value, as the cast alone would cut the fraction off.
        // The blend stays within 0 to 255, so the result fits a byte.
        out[(static_cast<std::size_t>(y) * kIconSide + x) * 4 + c] = static_cast<std::uint8_t>(v + 0.5);
      }
    }
  }
  return out;
}

struct IconCache {
  std::mutex mutex;
  std::map<std::string, std::string> urls;
  int drawn = 0;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe;
// the mutex inside then guards the map and the counter.
IconCache& icon_cache() {
  static IconCache cache;
  return cache;
}

// Case-insensitive order by each code point's simple lowercase mapping. The C locale maps ASCII
// only, so the mapping comes from the C.UTF-8 tables whatever locale the program runs in.
std::u32string fold(const std::string& name) {
  // Created once and kept for the life of the process. If the locale is not available it is null,
  // and the loop falls back to towlower under the program's current locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  // The decoder below trusts the lead byte for the length and does not check the bytes that
  // follow, so the name has to be valid UTF-8 first.
  const std::string valid = text::utf8::to_lossy(name);
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte keeps its payload bits and each following byte adds six: C3 89 gives 3, then 3
    // << 6 | 9 = 0xC9, which folds to 0xE9.
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    const auto c = static_cast<wint_t>(cp);
    out.push_back(static_cast<char32_t>(utf8 ? towlower_l(c, utf8) : std::towlower(c)));
  }
  return out;
}

}  // namespace

// The caller must supply at least width * height * 4 bytes, since the rows are copied without a
// check.
std::vector<std::uint8_t> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> raw;
  // Each row takes one filter byte before its pixels, so a 64×64 icon needs 64 * 257 = 16448
  // bytes.
  raw.reserve(static_cast<std::size_t>(height) * (width * 4 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * width * 4);
    raw.insert(raw.end(), row, row + width * 4);
  }
  // Holds the largest possible compressed size going in and the actual size after compress2, which
  // is why the buffer is cut down afterwards.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> idat(size);
  if (compress2(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) return {};
  idat.resize(size);
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter choice, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", {});
  return png;
}

std::optional<std::string> icon_data_url(const ws::RunningApplication& app) {
  const std::string key = app.bundle_id.value_or("");
  auto& cache = icon_cache();
  {
    // Held only for the lookup, so that drawing and compressing one icon does not block other
    // callers.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.urls.find(key); it != cache.urls.end()) return it->second;
  }
  const auto& icon = app.icon;
  // The exact size match is what keeps draw_icon's indexing in bounds. A refusal is not cached, so
  // a later call with a usable icon can still succeed.
  if (!icon || !icon->drawable || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) {
    return std::nullopt;
  }
  const auto png = encode_png_rgba(kIconSide, kIconSide, draw_icon(*icon));
  if (png.empty()) return std::nullopt;
  std::string url = "data:image/png;base64," + base64(png);
  std::lock_guard lock(cache.mutex);
  ++cache.drawn;
  // emplace keeps an entry another thread stored in the meantime, and the returned text is
  // whichever one is in the map.
  return cache.urls.emplace(key, std::move(url)).first->second;
}

int icons_drawn() noexcept {
  std::lock_guard lock(icon_cache().mutex);
  return icon_cache().drawn;
}

std::optional<std::vector<ObjectID>> playback_devices(ObjectID process, bool* duplex_omitted) {
  if (duplex_omitted) *duplex_omitted = false;
  auto outputs = object_list_scope(process, hal::sel::kProcessDevices, hal::scope::kOutput);
  if (!outputs) return std::nullopt;
  std::vector<ObjectID> bridge;
  bool physical = false;
  for (auto d : *outputs) {
    // Only the exact UID marks the virtual microphone; any other output counts as physical only if
    // its route says so.
    if (read_uid(d) == kBridgeUid) {
      bridge.push_back(d);
    } else if (route_properties(d, hal::scope::kOutput).is_physical == 1) {
      physical = true;
    }
  }
  // The list is changed only when the virtual microphone and a physical device are both present.
  // If the virtual microphone is the sole output it stays, so the caller sees where the sound
  // really goes.
  if (bridge.empty() || !physical) return outputs;
  auto inputs = object_list_scope(process, hal::sel::kProcessDevices, hal::scope::kInput);
  if (!inputs) return std::nullopt;
  std::vector<ObjectID> kept;
  for (auto d : *outputs) {
    const bool recorded = std::find(inputs->begin(), inputs->end(), d) != inputs->end();
    // Dropped only if the process also has it as an input. Outputs of speakers and the virtual
    // microphone, with the latter among the inputs, leave just the speakers and set the flag.
    if (recorded && std::find(bridge.begin(), bridge.end(), d) != bridge.end()) {
      if (duplex_omitted) *duplex_omitted = true;
      continue;
    }
    kept.push_back(d);
  }
  return kept;
}

// Asks three sources in turn: the object itself, the process behind it, and the server's current
// list. If that list cannot be read the answer is false, so the caller reports an error rather
// than silently skipping a live process.
bool process_object_gone(ObjectID process) {
  hal::Status status = hal::status::kOk;
  auto pid = read_pid(process, &status);
  if (status == hal::status::kBadObject) return true;
  if (pid && *pid > 0 && ws::signal_zero(*pid) == ESRCH) return true;
  auto list = object_list_scope(hal::kSystemObject, hal::sel::kProcessObjectList, hal::scope::kGlobal);
  return list && std::find(list->begin(), list->end(), process) == list->end();
}

// The checks run from the most basic to the most specific, so the message names the first thing
// the user has to put right. With allow_empty an application without a matching process yields an
// empty list instead of an error.
std::variant<std::vector<ObjectID>, std::string> selected_processes(std::string_view bundle_id,
                                                                    const std::optional<std::string>& required_output,
                                                                    bool allow_empty) {
  const auto self = ws::self();
  if (bundle_id == self.bundle_id) return std::string(kOwnAppText);
  std::vector<ws::RunningApplication> apps;
  for (auto& app : ws::running_applications()) {
    if (app.bundle_id && *app.bundle_id == bundle_id) apps.push_back(std::move(app));
  }
  if (apps.empty()) return std::string(kNotRunningText);
  auto objects = object_list_scope(hal::kSystemObject, hal::sel::kProcessObjectList, hal::scope::kGlobal);
  if (!objects) return std::string(kUnreadableOutputText);
  std::vector<ObjectID> result;
  for (auto object : *objects) {
    auto pid = read_pid(object);
    // An object without a readable ID is passed over, and so is this program's own process.
    if (!pid || *pid == self.pid) continue;
    if (!belongs_to(object, *pid, bundle_id, apps)) continue;
    auto devices = playback_devices(object);
    if (!devices) {
      // The process ended after the list was read, so it is skipped and does not fail the whole
      // selection.
      if (process_object_gone(object)) continue;
      return std::string(kUnreadableOutputText);
    }
    if (required_output && !required_output->empty()) {
      for (auto d : *devices) {
        // A single device with another name rejects the entire selection, even when other devices
        // or processes do match.
        if (device_name(d) != *required_output) return std::string(kOtherOutputText);
      }
    }
    result.push_back(object);
  }
  if (result.empty() && !allow_empty) return std::string(kNoOutputText);
  return result;
}

}  // namespace audio::native

using namespace audio::native;
namespace hal = platform::audio::hal;

extern "C" char* ov_process_apps(void) {
  const auto self = platform::workspace::self();
  struct Entry {
    std::u32string key;
    nlohmann::ordered_json record;
  };
  std::vector<Entry> entries;
  for (const auto& app : platform::workspace::running_applications()) {
    // Leaves out background and accessory applications, those without an identifier to select them
    // by, and this program itself.
    if (app.policy != platform::workspace::ActivationPolicy::Regular || !app.bundle_id ||
        *app.bundle_id == self.bundle_id) {
      continue;
    }
    nlohmann::ordered_json record;
    // The JSON library throws on invalid UTF-8 when it writes the text, so both strings are
    // repaired first.
    record["bundleId"] = text::utf8::to_lossy(*app.bundle_id);
    record["name"] = text::utf8::to_lossy(app.name.value_or(*app.bundle_id));
    if (auto icon = icon_data_url(app)) record["icon"] = *icon;
    // Braced initialisers are evaluated left to right, so the key is computed from the name before
    // the record is moved away.
    entries.push_back({fold(record["name"].get<std::string>()), std::move(record)});
  }
  // Stable, so applications whose names fold to the same key keep the system's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  auto array = nlohmann::ordered_json::array();
  for (auto& e : entries) array.push_back(std::move(e.record));
  try {
    return copy_c_string(array.dump());
  } catch (const std::exception&) {
    return copy_c_string("[]");
  }
}

extern "C" char* ov_process_output_snapshot(const char* bundle_id, char* error, size_t error_size) {
  // No output is required and an empty result is allowed, so an application that is running
  // without audio gives an empty array and not an error.
  auto selected = selected_processes(bundle_id ? bundle_id : "", std::nullopt, true);
  if (auto* message = std::get_if<std::string>(&selected)) {
    write_error(error, error_size, *message);
    return nullptr;
  }
  // One record per device, in the order the devices were first met.
  std::vector<hal::ObjectID> order;
  // The map is ordered by object ID, which is why the order of first meeting is kept in a separate
  // list.
  std::map<hal::ObjectID, nlohmann::ordered_json> records;
  for (auto process : std::get<std::vector<hal::ObjectID>>(selected)) {
    bool duplex = false;
    auto devices = playback_devices(process, &duplex);
    if (!devices) {
      if (process_object_gone(process)) continue;
      write_error(error, error_size, kUnreadableOutputText);
      return nullptr;
    }
    for (auto d : *devices) {
      if (auto it = records.find(d); it != records.end()) {
        // Several processes can share a device. The record is built once, but the flag is raised
        // if any of them had the virtual microphone left out.
        if (duplex) it->second["duplexInputOmitted"] = true;
        continue;
      }
      const auto route = route_properties(d, hal::scope::kOutput);
      // A device without a signature could not be told apart from others, so the whole snapshot
      // fails instead of leaving it out.
      if (route.route_signature.empty()) {
        write_error(error, error_size, kUnidentifiedDeviceText);
        return nullptr;
      }
      nlohmann::ordered_json r;
      r["name"] = device_name(d);
      r["duplexInputOmitted"] = duplex;
      r["routeSignature"] = route.route_signature;
      r["deviceUid"] = route.device_uid;
      r["isBuiltInSpeaker"] = route.is_built_in_speaker;
      r["isHeadphones"] = route.is_headphones;
      r["looksVirtual"] = route.looks_virtual;
      records.emplace(d, std::move(r));
      order.push_back(d);
    }
  }
  auto array = nlohmann::ordered_json::array();
  for (auto d : order) array.push_back(records[d]);
  try {
    return copy_c_string(array.dump());
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" bool ov_process_validate_output(const char* bundle_id, const char* output_name, char* error,
                                           size_t error_size) {
  std::optional<std::string> required;
  if (output_name) required = output_name;
  // Empty results are refused here, unlike in the snapshot: a start check has to find at least one
  // process of the application.
  auto selected = selected_processes(bundle_id ? bundle_id : "", required, false);
  if (auto* message = std::get_if<std::string>(&selected)) {
    write_error(error, error_size, *message);
    return false;
  }
  return true;
}
