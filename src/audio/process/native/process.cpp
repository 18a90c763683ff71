/*
 * Asks the native layer for running applications, or for one application's outputs, and turns the
 * JSON it returns into typed lists. Both readers own the returned text just long enough to parse
 * it and share one strict array parser. A failed native call, malformed JSON or a bad field
 * surfaces as the same kind of audio device error, so callers get a whole list or an exception.
 */
#include "audio/process/native/process.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/native/ov_audio.h"
#include "audio/native/snapshot_fields.hpp"
#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "text/json_strict.hpp"
#include "text/utf8.hpp"

namespace audio::process::native {
namespace {

using nlohmann::json;

using audio::native::bool_field;
using audio::native::text_field;
[[noreturn]] void bad(std::string message) { audio::native::snapshot_error(std::move(message)); }

// One bad item rejects the whole list. The prefix names the source, as in: Application list:
// missing key "name".
template <class Item>
std::vector<Item> parse_array(std::string_view text, std::string_view prefix, Item (*item)(const json&)) {
  try {
    json top = text::json_strict::parse(text, {.duplicate_text = "duplicate key \"{}\""});
    if (!top.is_array()) bad("expected an array");
    std::vector<Item> out;
    out.reserve(top.size());
    for (const auto& o : top) {
      if (!o.is_object()) bad("expected an object");
      out.push_back(item(o));
    }
    return out;
  } catch (const audio::native::SnapshotError& e) {
    throw OvError::audio_device_failed(fmt::format("{}: {}", prefix, e.message));
  } catch (const text::json_strict::Error& e) {
    throw OvError::audio_device_failed(fmt::format("{}: {}", prefix, e.what()));
  } catch (const json::exception& e) {
    throw OvError::audio_device_failed(fmt::format("{}: {}", prefix, e.what()));
  }
}

AudioApplication application_from(const json& o) {
  AudioApplication a;
  a.bundle_id = text_field(o, "bundleId");
  a.name = text_field(o, "name");
  // An absent icon is fine, but a present one must be a string, so a JSON null fails the list.
  if (o.contains("icon")) a.icon = text_field(o, "icon");
  return a;
}

ProcessOutput output_from(const json& o) {
  // Filled by position, so this order must match the members of ProcessOutput; swapping two
  // booleans would still compile.
  return {text_field(o, "name"),         text_field(o, "routeSignature"),
          text_field(o, "deviceUid"),    bool_field(o, "isBuiltInSpeaker"),
          bool_field(o, "isHeadphones"), bool_field(o, "looksVirtual")};
}

// The native text is released with free; the default deleter would use delete.
struct FreeText {
  void operator()(char* p) const noexcept { std::free(p); }
};

}  // namespace

std::vector<AudioApplication> parse_applications(std::string_view json_text) {
  return parse_array<AudioApplication>(json_text, "Application list", application_from);
}

std::vector<ProcessOutput> parse_output_snapshot(std::string_view json_text) {
  return parse_array<ProcessOutput>(json_text, "Meeting output snapshot", output_from);
}

std::vector<AudioApplication> list_applications() {
  std::unique_ptr<char, FreeText> raw(ov_process_apps());
  if (!raw) throw OvError::audio_device_failed("Cannot list running applications");
  return parse_applications(raw.get());
}

std::vector<ProcessOutput> read_output_snapshot(std::string_view bundle_id, bool log) {
  if (bundle_id.find('\0') != std::string_view::npos) throw OvError::audio_device_failed("Invalid application ID");
  const std::string id(bundle_id);
  std::array<char, 512> error{};
  std::unique_ptr<char, FreeText> raw(ov_process_output_snapshot(id.c_str(), error.data(), error.size()));
  if (!raw) throw OvError::audio_device_failed(text::utf8::to_lossy(std::string_view(error.data())));
  // Logged before parsing, so a snapshot that fails to parse still reaches the log. The level
  // check spares the conversions when nothing would be written.
  if (log && diagnostics::enabled(diagnostics::Level::Info)) {
    diagnostics::info("audio", "route preflight: meeting_app={} outputs={}", text::utf8::to_lossy(id),
                      text::utf8::to_lossy(std::string_view(raw.get())));
  }
  return parse_output_snapshot(raw.get());
}

}  // namespace audio::process::native
