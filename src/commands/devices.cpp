// The device and meeting-route commands: listings, the meeting application's output, and the two
// commands that change the system's default devices.
//
// Every command does its device work as one job on the blocking pool. The two that change
// defaults hold AppState::lifecycle from before their guard until the job's outcome is in, so no
// bridge can start while the defaults move; the others take no lock and may run at any time.

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "audio/devices/devices.hpp"
#include "audio/native/ov_audio.h"
#include "audio/process/native/process.hpp"
#include "audio/route/route.hpp"
#include "commands/driver.hpp"
#include "commands/groups.hpp"
#include "error/ov_error.hpp"
#include "state/app_state.hpp"
#include "text/utf8.hpp"

namespace commands {

namespace {

namespace dev = audio::devices;
namespace proc = audio::process;
using platform::webview::AppHandle;

constexpr std::string_view kGuardText = "Stop Orvenna before changing the system microphone.";
constexpr std::string_view kRoomMicrophoneId = "source:room-microphone";
constexpr std::string_view kRoomMicrophoneName = "Mac microphone";

enum class JoinPrefix { No, Yes };

// Runs `job` on the blocking pool. The audio layer's own errors pass unchanged; anything else ended
// the job abnormally and is answered with its text, prefixed for the two device-list commands.
//
// Every task awaited here is named first: g++ 12 destroys the temporaries of a co_await expression
// twice when the awaited task throws.
template <class F>
auto device_job(F job, JoinPrefix prefix) -> rt::Task<std::invoke_result_t<F&>> {
  auto blocking = rt::spawn_blocking(std::move(job));
  try {
    co_return co_await std::move(blocking);
  } catch (const OvError&) {
    throw;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception()) || prefix == JoinPrefix::No) throw;
    throw OvError::other(fmt::format("join error: {}", e.what()));
  }
}

Json application_json(const proc::AudioApplication& a) {
  Json j = Json::object();
  j["bundleId"] = a.bundle_id;
  j["name"] = a.name;
  j["icon"] = a.icon ? Json(*a.icon) : Json(nullptr);
  return j;
}

// Refuses while a bridge exists or is on its way up or down; waiting and error pass.
void check_no_bridge(state::AppState& st) {
  if (st.has_bridge()) throw OvError::other(std::string(kGuardText));
  switch (st.status().phase) {
    case state::Phase::Starting:
    case state::Phase::Running:
    case state::Phase::Stopping:
      throw OvError::other(std::string(kGuardText));
    default:
      break;
  }
}

template <class F>
rt::Task<Json> guarded(AppHandle app, F job) {
  auto& st = app.state<state::AppState>();
  auto lifecycle = co_await st.lifecycle.lock();
  check_no_bridge(st);
  auto task = device_job(std::move(job), JoinPrefix::No);
  co_return co_await std::move(task);
}

rt::Task<Json> listing(JoinPrefix prefix) {
  return device_job([] { return dev::to_json(dev::list_device_names()); }, prefix);
}

rt::Task<Json> listing_with_driver_status(AppHandle app) {
  return device_job(
      [app] {
        auto l = dev::list_device_names();
        Json j = Json::object();
        j["devices"] = dev::to_json(l);
        j["bridgeDriverStatus"] = bridge_driver_status_from_listing(app.state<DriverEnvironment>(), &l);
        return j;
      },
      JoinPrefix::Yes);
}

rt::Task<Json> audio_applications() {
  return device_job(
      [] {
        Json list = Json::array();
        for (const auto& a : proc::native::list_applications()) list.push_back(application_json(a));
        list.push_back(application_json({std::string(kRoomMicrophoneId), std::string(kRoomMicrophoneName), {}}));
        return list;
      },
      JoinPrefix::No);
}

rt::Task<Json> meeting_audio_output(std::string bundle_id) {
  return device_job(
      [bundle_id = std::move(bundle_id)] {
        auto l = dev::list_device_names();
        auto outputs = proc::native::read_output_snapshot(bundle_id, false);
        Json j = Json::object();
        try {
          j["output"] = dev::to_json(audio::route::meeting_output(l.outputs, outputs));
          j["issue"] = nullptr;
        } catch (const OvError& e) {
          // A failed match is what the page shows beside the setting, not a failed call.
          j["output"] = nullptr;
          j["issue"] = e.display();
        }
        return j;
      },
      JoinPrefix::No);
}

struct EchoDevices {
  std::string input;
  std::string output;
  std::string output_uid;
  std::string bundle_id;
};

Json prepare_echo_devices(const EchoDevices& a) {
  auto l = dev::list_device_names();
  auto outputs = proc::native::read_output_snapshot(a.bundle_id, false);
  auto device = audio::route::meeting_output(l.outputs, outputs);
  // Both the identity and the name the page showed: a renamed device is not the one the user chose.
  if (device.device_uid != a.output_uid || device.name != a.output) {
    throw OvError::audio_device_failed(std::string(audio::route::kRouteChangedText));
  }
  dev::align_echo_devices(l, a.input, a.output);
  return dev::to_json(dev::list_device_names());
}

Json set_system_microphone(const std::string& name) {
  auto l = dev::list_device_names();
  bool found = false;
  for (const auto& d : l.inputs)
    if (d.name == name && !d.looks_virtual && !d.is_bridge_device) found = true;
  if (!found) throw OvError::audio_device_failed("Select a connected physical microphone.");
  if (name.find('\0') != std::string::npos) throw OvError::audio_device_failed("Invalid input name");
  std::array<char, 512> reason{};
  if (!ov_set_default_input(name.c_str(), reason.data(), reason.size())) {
    reason.back() = '\0';
    throw OvError::audio_device_failed(text::utf8::to_lossy(std::string_view(reason.data())));
  }
  return dev::to_json(dev::list_device_names());
}

}  // namespace

void register_devices(Table& table) {
  table.async("audio_device_snapshot", Logged::Yes, no_args, [](Call, NoArgs) { return listing(JoinPrefix::No); });
  table.async("list_audio_devices", Logged::Yes, no_args, [](Call, NoArgs) { return listing(JoinPrefix::Yes); });
  table.async("list_audio_devices_with_bridge_driver_status", Logged::Yes, no_args,
              [](Call call, NoArgs) { return listing_with_driver_status(std::move(call.app)); });
  table.async("list_audio_applications", Logged::Yes, no_args, [](Call, NoArgs) { return audio_applications(); });
  table.async(
      "meeting_audio_output", Logged::Yes, [](const Args& a) { return a.required<std::string>("bundleId"); },
      [](Call, std::string bundle_id) { return meeting_audio_output(std::move(bundle_id)); });
  table.async(
      "prepare_echo_devices", Logged::Yes,
      [](const Args& a) {
        return EchoDevices{a.required<std::string>("input"), a.required<std::string>("output"),
                           a.required<std::string>("outputUid"), a.required<std::string>("bundleId")};
      },
      [](Call call, EchoDevices args) {
        return guarded(std::move(call.app), [args = std::move(args)] { return prepare_echo_devices(args); });
      });
  table.async(
      "set_system_microphone", Logged::Yes, [](const Args& a) { return a.required<std::string>("name"); },
      [](Call call, std::string name) {
        return guarded(std::move(call.app), [name = std::move(name)] { return set_system_microphone(name); });
      });
}

}  // namespace commands
