#pragma once
// Audio-server plug-ins hosted by the simulated audio system. A World loads a plug-in bundle through
// the plug-in host (platform/plugin_host) and publishes each device the plug-in reports as a world
// device whose properties the plug-in answers: names, UIDs, transport, hidden flag, sample rate,
// stream terminals and formats. The world keeps the object IDs, the stream lists and each object's
// class and owner. When the plug-in reports that its device list changed, the world publishes the
// new devices and unplugs the ones that went.
//
// A plug-in library's state is process-wide, so a bundle is hosted by one world at a time; loading
// it a second time fails. The world unloads its plug-ins at teardown and reports as a leak any
// platform object a plug-in left alive.
//
// On the real or scaled clock the plug-ins' queued blocks run on the platform queue's own thread;
// on the manual clock they run when a test calls run_plugin_queue().
//
// DeviceIO is one IO client of a plug-in device: it plays into the device's output stream and
// records from its input stream in cycles placed on the world's clock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/clock.hpp"
#include "platform/audio/hal.hpp"

namespace platform::plugin_host {
class PlugIn;
}

namespace platform::audio {

class World;
class PlugInObjects;

class HostedPlugIn : public std::enable_shared_from_this<HostedPlugIn> {
 public:
  // Loads the bundle; throws std::runtime_error ("plug-in <folder>: <reason>"). Call publish() next.
  HostedPlugIn(World& world, const std::filesystem::path& bundle_folder);
  ~HostedPlugIn();
  HostedPlugIn(const HostedPlugIn&) = delete;
  HostedPlugIn& operator=(const HostedPlugIn&) = delete;

  // Publishes the devices the plug-in reports and starts following its device-list changes.
  void publish();
  // Stops IO left running, unloads the library and returns what was left behind (platform objects
  // the plug-in did not release). The world calls it at teardown.
  std::vector<std::string> unload();

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& identifier() const { return identifier_; }
  bool loaded() const;
  // The published world devices, in the plug-in's order.
  std::vector<hal::ObjectID> devices() const;
  // The plug-in's own ID for a published world device or stream; 0 when it is not the plug-in's.
  std::uint32_t plugin_object(hal::ObjectID world_object) const;
  // The host, for tests that reach past the world (notifications, storage, configuration changes).
  plugin_host::PlugIn& host() { return *plugin_; }

 private:
  friend class DeviceIO;
  void sync_devices();
  // IO clients share one timeline per plug-in, anchored when the first client starts.
  hal::Status start_client(std::uint32_t device, Instant now);
  void stop_client(std::uint32_t device);

  World& world_;
  std::filesystem::path folder_;
  std::string identifier_;
  std::int64_t baseline_objects_ = 0;
  bool threaded_ = false;
  std::unique_ptr<plugin_host::PlugIn> plugin_;
  std::shared_ptr<PlugInObjects> objects_;

  mutable std::mutex mutex_;
  bool closing_ = false;
  std::map<std::uint32_t, hal::ObjectID> published_;  // plug-in device -> world device
  std::map<hal::ObjectID, std::uint32_t> keys_;       // world device or stream -> plug-in object
  std::map<std::uint32_t, int> clients_;              // running IO clients per plug-in device
  std::atomic<std::int64_t> anchor_ns_{0};
};

// Runs the plug-ins' queued blocks that are due (manual clock); returns how many ran.
std::size_t run_plugin_queue();

// Where the program looks for plug-in bundles: "plugins" next to the executable, or in the folder
// above it (the build tree keeps the program in src/ and the bundles in plugins/).
std::filesystem::path program_plugin_folder();

// The simulated system's own folders, outside the program's install tree so that an update that
// replaces the program keeps what was installed: $OV_AUDIO_SYSTEM_ROOT, else
// "$XDG_DATA_HOME/orvenna-audio-system" (~/.local/share when XDG_DATA_HOME is unset). The stand-in
// system tools resolve it the same way.
std::filesystem::path system_root();
// "<system root>/Plug-Ins/HAL": the audio server's plug-in folder, loaded at start and at a restart.
std::filesystem::path hal_plugin_folder();
// The stand-in system tools (open, pkgutil, osascript, killall) shipped with the program: "tools"
// next to the executable or in the folder above it, like the plug-in folder.
std::filesystem::path program_tool_folder();

// The file the stand-in restart tool renames into the system root to restart the audio server.
inline constexpr const char* kRestartRequestFile = "audio-server.restart";

// Follows restart requests for the rest of the process on a thread of its own: each one restarts
// `folder` in `world` (World::restart_plugin_folder; the world must outlive the process's use of
// it) and hands the report lines to `log`. Creates the system root (0700) when it is missing.
// Throws std::runtime_error when the root cannot be watched.
void follow_restart_requests(World& world, std::filesystem::path folder, std::function<void(const std::string&)> log);

// One IO client of a plug-in device. Construction starts the device's IO and registers an open
// resource with the world; destruction stops it. play() and record() take no lock and allocate
// nothing: pass them `now` read from the world's clock (lock-free on the manual clock).
//
// A cycle of N frames at timeline position p (frames since the plug-in's first client started, on
// the world's clock) plays the block that will be heard at p + N and records the block heard at
// p - N, so what is played comes back 2 N frames later when cycles follow each other every N frames.
// Within one cycle record before playing, as a server does: a plug-in may wipe what it holds when
// asked for input it has not been given yet (before the timeline's start, for one).
class DeviceIO {
 public:
  // Throws std::invalid_argument when `device` is not a plug-in's device, std::runtime_error when
  // the plug-in refuses to start.
  DeviceIO(World& world, hal::ObjectID device);
  ~DeviceIO();
  DeviceIO(const DeviceIO&) = delete;
  DeviceIO& operator=(const DeviceIO&) = delete;

  std::uint32_t channels() const { return channels_; }
  double sample_rate() const { return rate_; }
  std::int64_t position(Instant now) const noexcept;
  // `interleaved` holds frames x channels() samples; the plug-in may process it in place.
  hal::Status play(Instant now, float* interleaved, std::uint32_t frames) noexcept;
  hal::Status record(Instant now, float* interleaved, std::uint32_t frames) noexcept;

 private:
  World& world_;
  std::shared_ptr<HostedPlugIn> plugin_;
  plugin_host::PlugIn* host_;
  std::uint32_t device_ = 0, input_stream_ = 0, output_stream_ = 0;
  std::uint32_t channels_ = 2;
  double rate_ = 48000;
  std::uint64_t resource_ = 0;
};

}  // namespace platform::audio
