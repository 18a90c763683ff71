/*
 * Creates the simulated audio world, logs what the audio layer reports, and applies JSON requests
 * that change or inspect that world. load_for_program has to succeed first: it publishes the world
 * in g_world, and until then change_world only answers that none is loaded. Both functions hold
 * g_mutex throughout, so a request cannot meet a world that is still loading. The two logging
 * functions do not take the mutex themselves, which lets load_for_program call them while holding
 * it.
 */
#include "audio/scenario/scenario.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "audio/devices/devices.hpp"
#include "audio/process/native/process.hpp"
#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/plugin_devices.hpp"
#include "platform/audio/processes.hpp"
#include "platform/audio/scenario.hpp"
#include "platform/audio/world.hpp"

namespace audio::scenario {

namespace {
std::filesystem::path folder_of_default() { return platform::audio::hal_plugin_folder(); }
// Not recursive: code that runs under it must not call load_for_program or change_world on the
// same thread.
std::mutex g_mutex;
platform::audio::World* g_world = nullptr;  // lives until the process ends
}  // namespace

void load_for_program(const std::string& path) {
  std::lock_guard lock(g_mutex);
  if (g_world != nullptr) throw OvError::other("scenario: the audio world is already loaded");
  std::vector<std::string> report;
  try {
    std::string text =
        path.empty() ? std::string(platform::audio::default_scenario()) : platform::audio::read_scenario_file(path);
    // The shipped scenario's bundles are in the audio server's plug-in folder, where the installer
    // puts them; a file's are beside it.
    auto folder = path.empty() ? folder_of_default() : std::filesystem::absolute(path).parent_path();
    // Owned locally until load_scenario has returned. If that throws, the partly loaded world is
    // destroyed and g_world stays null, so a later call can try again.
    auto world = std::make_unique<platform::audio::World>(
        platform::audio::WorldOptions{.clock = platform::audio::ClockMode::Real, .on_leaks = [](auto&) {}});
    report = platform::audio::load_scenario(*world, text, folder);
    g_world = world.release();
  } catch (const std::exception& e) {
    throw OvError::other(e.what());
  }
  diagnostics::info("audio", "audio scenario loaded: {}", path.empty() ? "built-in default" : path);
  if (path.empty()) {
    // A restart of the audio server (the installer's and the uninstaller's last step) reloads the
    // plug-in folder, so an installed or removed virtual microphone shows at once.
    try {
      platform::audio::follow_restart_requests(*g_world, folder_of_default(),
                                               [](const std::string& line) { diagnostics::info("audio", "{}", line); });
    } catch (const std::exception& e) {
      // The world is already published at this point, so failing to follow restarts is only a
      // warning and the load still succeeds.
      diagnostics::warn("audio", "{}; installing the virtual microphone needs a restart of Orvenna", e.what());
    }
  }
  for (auto& line : report) diagnostics::info("audio", "{}", line);
#ifndef NDEBUG
  // Both functions turn an OvError into a log line, so a failed listing does not make the load
  // fail.
  log_device_listing();
  log_applications();
#endif
}

void log_device_listing() {
  try {
    auto listing = devices::list_device_names();
    for (auto* list : {&listing.inputs, &listing.outputs})
      for (auto& d : *list) diagnostics::info("audio", "device {}", devices::to_json(d).dump());
    if (listing.inputs.empty() && listing.outputs.empty()) diagnostics::info("audio", "no audio devices");
  } catch (const OvError& e) {
    diagnostics::warn("audio", "device listing failed: {}", e.display());
  }
}

void log_applications() {
  try {
    for (const auto& app : process::native::list_applications()) {
      std::string outputs;
      // The inner try keeps one unreadable application from ending the loop: its error text takes
      // the place of the JSON list, and the next application is still logged.
      try {
        auto list = nlohmann::ordered_json::array();
        for (const auto& o : process::native::read_output_snapshot(app.bundle_id, false)) {
          list.push_back({{"name", o.name},
                          {"routeSignature", o.route_signature},
                          {"deviceUid", o.device_uid},
                          {"isBuiltInSpeaker", o.is_built_in_speaker},
                          {"isHeadphones", o.is_headphones},
                          {"looksVirtual", o.looks_virtual}});
        }
        outputs = list.dump();
      } catch (const OvError& e) {
        outputs = e.display();
      }
      diagnostics::info("audio", "application {} \"{}\" outputs {}", app.bundle_id, app.name, outputs);
    }
  } catch (const OvError& e) {
    diagnostics::warn("audio", "application list failed: {}", e.display());
  }
}

std::string change_world(const std::string& request) {
  namespace hal = platform::audio::hal;
  std::lock_guard lock(g_mutex);
  if (g_world == nullptr) return "no audio world is loaded";
  auto& world = *g_world;
  // With exceptions turned off, malformed text gives a discarded value, which the is_object test
  // rejects along with arrays and numbers.
  const auto j = nlohmann::json::parse(request, nullptr, false);
  if (!j.is_object()) return "the request is not a JSON object";
  // A UID that is not a string maps to kUnknownObject, so callers answer it with "no such device".
  auto device = [&](const nlohmann::json& uid) {
    return uid.is_string() ? world.device_by_uid(uid.get<std::string>()) : hal::kUnknownObject;
  };
  // The size test makes each request form exact: {"unplug": uid, "audit": true} has two members
  // and falls through to the usage text. contains must come before the index, because [] on a
  // const object requires the key to exist.
  if (j.size() == 1 && j.contains("unplug")) {
    const auto id = device(j["unplug"]);
    if (id == hal::kUnknownObject) return "no such device";
    world.unplug(id);
    diagnostics::info("audio", "test world: unplugged {}", j["unplug"].get<std::string>());
    return {};
  }
  if (j.size() == 1 && j.contains("audit") && j["audit"] == true) {
    // What the audio code holds open now; after a stop, anything listed was not released.
    const auto open = world.audit();
    if (open.empty()) return {};
    std::string out = "open:";
    for (const auto& item : open) out += "\n  " + item;
    return out;
  }
  if (j.size() == 1 && j.contains("saveRecordings") && j["saveRecordings"] == true) {
    world.save_recordings();
    diagnostics::info("audio", "test world: recordings saved");
    return {};
  }
  // Past this check the application is a string and the outputs are an array; the array's elements
  // are checked one by one below.
  if (j.size() != 2 || !j.contains("application") || !j["application"].is_string() || !j.contains("outputs") ||
      !j["outputs"].is_array()) {
    return R"(expected {"application", "outputs"}, {"unplug"}, {"audit": true} or {"saveRecordings": true})";
  }
  // Every UID is resolved before any process is touched, so one unknown device in the list leaves
  // the world unchanged.
  std::vector<hal::ObjectID> outputs;
  for (const auto& uid : j["outputs"]) {
    const auto id = device(uid);
    if (id == hal::kUnknownObject) return "no such device";
    outputs.push_back(id);
  }
  const auto bundle = j["application"].get<std::string>();
  hal::Value list;
  if (world.get(hal::kSystemObject, {platform::audio::hal::sel::kProcessObjectList}, list) != hal::status::kOk) {
    return "the world lists no processes";
  }
  int changed = 0;
  for (auto process : std::get<std::vector<hal::ObjectID>>(list)) {
    hal::Value id;
    // A process whose bundle ID cannot be read is skipped, not treated as an error.
    if (world.get(process, {platform::audio::hal::sel::kProcessBundleID}, id) != hal::status::kOk) continue;
    if (const auto* text = std::get_if<std::string>(&id); text && *text == bundle) {
      platform::audio::set_process_outputs(world, process, outputs);
      // Counts processes, not applications: one bundle ID may match several, and each gets the
      // same outputs.
      ++changed;
    }
  }
  if (changed == 0) return "no such application";
  diagnostics::info("audio", "test world: {} plays to {} device(s)", bundle, outputs.size());
  return {};
}

}  // namespace audio::scenario
