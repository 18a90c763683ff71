#pragma once
// The simulated audio system behind the hal:: calls. A test (or the program, from a scenario file)
// builds one World; it installs itself process-wide while it lives, because the native layer's
// entry points take no context. Tests drive it (add and unplug devices, change properties and
// defaults), fault it (fail one property read or write, once or always; run a hook in the middle of
// a call that changes the world) and observe it (call counters). At teardown it audits what was left
// open: objects the code created and never destroyed, tracked resources, busy serial queues.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/audio/clock.hpp"
#include "platform/audio/hal.hpp"
#include "platform/audio/io.hpp"
#include "platform/audio/privacy.hpp"
#include "platform/audio/taps.hpp"

namespace platform::audio {

struct StreamSpec {
  bool input = false;
  std::uint32_t terminal = hal::terminal::kSpeaker;
  std::uint32_t channels = 2;
};

struct DeviceSpec {
  // A fixed object ID (must be unused); by default the next free one.
  std::optional<hal::ObjectID> id;
  std::optional<std::string> name;  // nullopt: the name property holds null
  std::string uid;                  // empty: the UID property holds null
  std::uint32_t transport = hal::transport::kUnknown;
  bool hidden = false;
  bool alive = true;
  std::optional<std::uint32_t> input_data_source;  // nullopt: no data source in that scope
  std::optional<std::uint32_t> output_data_source;
  double nominal_rate = 48000;
  std::vector<StreamSpec> streams;
  // Plays what it is given back into its input (the virtual microphone before its plug-in runs).
  bool loopback = false;
  // What the device's input hears (io.hpp); silence when unset.
  std::optional<Source> source;
  // Where the world writes what the device emitted when it goes (a WAV file); empty: nowhere.
  std::filesystem::path record_file;
};

// Answers the properties of objects that something else publishes into the world (a hosted plug-in's
// devices and streams). Called without any world lock held, possibly from several threads.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  // `key` is the source's own ID for the object.
  virtual hal::Status read(std::uint32_t key, const hal::Address& address, hal::Value& out) = 0;
  virtual hal::Status write(std::uint32_t key, const hal::Address& address, const hal::Value& in) = 0;
};

// A device whose properties come from a source. The world keeps its IDs, its stream lists and the
// class and owner of each object; every other property is the source's.
struct SourcedDevice {
  std::shared_ptr<ObjectSource> source;
  std::uint32_t key = 0;
  bool hidden = false;  // for electing a default when another device goes away
  struct Stream {
    bool input = false;
    std::uint32_t key = 0;
  };
  std::vector<Stream> streams;
};

class HostedPlugIn;
struct IOState;

enum class DefaultPolicy {
  Accept,             // the write succeeds and the default changes
  Reject,             // the write answers the policy's status
  AcceptUnconfirmed,  // the write answers success but the default stays as it was
};

// Which calls a fault or hook applies to. kUnknownObject, kWildcard scope and element mean "any".
struct Match {
  hal::ObjectID object = hal::kUnknownObject;
  hal::FourCC selector = hal::scope::kWildcard;
  hal::FourCC scope = hal::scope::kWildcard;
  std::uint32_t element = hal::kElementWildcard;
};

struct WorldOptions {
  ClockMode clock = ClockMode::Manual;
  double clock_scale = 1.0;  // for ClockMode::Scaled
  IOMode io = IOMode::Threaded;
  // Called at teardown with what was left open. Unset: the leaks go to stderr and the process aborts.
  std::function<void(const std::vector<std::string>&)> on_leaks;
};

class World {
 public:
  static constexpr int kPersistent = -1;
  using RuleId = std::uint64_t;

  explicit World(WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The installed world, or null.
  static World* current() noexcept;

  // ---- building and changing the world
  hal::ObjectID add_device(const DeviceSpec& spec);
  hal::ObjectID add_sourced_device(const SourcedDevice& spec);
  // Loads an audio-server plug-in bundle and publishes the devices it reports (plugin_devices.hpp).
  // The plug-in stays loaded until the world goes. Throws std::runtime_error naming the bundle and
  // the reason. Returns the published devices, hidden ones included.
  std::vector<hal::ObjectID> load_plugin(const std::filesystem::path& bundle_folder);
  // The hosted plug-in that publishes `device`, or null.
  std::shared_ptr<HostedPlugIn> plugin_of(hal::ObjectID device) const;
  // What an audio server restart does to a plug-in folder: the plug-ins loaded from `folder` are
  // unplugged and unloaded, then every bundle now in the folder is loaded, and a device standing in
  // for one of them (note_plugin_stand_in) is removed once its bundle loaded. Returns one line per
  // plug-in for the log; a bundle that fails to load is reported there, not thrown.
  std::vector<std::string> restart_plugin_folder(const std::filesystem::path& folder);
  // `device` stands in for the bundle at `bundle_folder` until a restart loads that bundle.
  void note_plugin_stand_in(const std::filesystem::path& bundle_folder, hal::ObjectID device);
  // Removes the device and its streams; its ID is never reused. A default that pointed at it moves
  // to the first remaining device with streams in that direction (or to none).
  void unplug(hal::ObjectID device);
  void set_property(hal::ObjectID object, const hal::Address& address, hal::Value value);
  void remove_property(hal::ObjectID object, const hal::Address& address);
  // Places a device at another position of the system's device list.
  void move_device(hal::ObjectID device, std::size_t position);

  void set_default(bool input, hal::ObjectID device);
  hal::ObjectID default_device(bool input) const;  // kUnknownObject: none
  void set_default_policy(bool input, DefaultPolicy policy, hal::Status reject_status = hal::status::kUnspecified);

  std::vector<hal::ObjectID> devices() const;
  std::vector<hal::ObjectID> streams(hal::ObjectID device, hal::FourCC scope) const;
  hal::ObjectID device_by_uid(const std::string& uid) const;  // kUnknownObject when absent
  bool exists(hal::ObjectID object) const;
  bool is_loopback(hal::ObjectID device) const;

  // ---- objects the audio code creates through the platform (taps, aggregate devices...)
  // They must be destroyed before the world goes; the audit lists the ones that were not.
  hal::ObjectID create_client_object(hal::FourCC object_class, std::string label);
  hal::Status destroy_client_object(hal::ObjectID object);
  // Objects the world itself publishes beyond devices (processes.hpp); removing one makes it a bad
  // object for every later call.
  hal::ObjectID add_object(hal::FourCC object_class, std::string label);
  void remove_object(hal::ObjectID object);
  // Anything else that must be closed (IO procs, running engines, sessions): an open record.
  std::uint64_t open_resource(std::string description);
  void close_resource(std::uint64_t id);

  // ---- process taps and aggregate devices (taps.hpp); the hal:: calls land here
  void set_system_audio_access(SystemAudioAccess access);
  // From now on IO procedures started on aggregate devices receive the buffer list `layout` returns
  // (on the IO thread, under the real-time mark) instead of the tap's interleaved stereo mix. Empty:
  // the mix again.
  void set_tap_input_layout(std::function<const hal::BufferList*()> layout);
  // The next `times` calls of that name ("create_process_tap", "create_aggregate_device",
  // "create_io_proc", "device_start") answer `status`.
  RuleId fail_hal_call(std::string call, hal::Status status, int times = kPersistent);
  // Objects of that class the audio code created and has not destroyed (taps, aggregate devices).
  std::vector<hal::ObjectID> client_objects(hal::FourCC object_class) const;
  // Whether a tap currently takes the process's sound out of its devices' mix.
  bool process_muted(hal::ObjectID process) const;
  hal::Status create_process_tap(const hal::TapDescription& description, hal::ObjectID* tap);
  hal::Status destroy_process_tap(hal::ObjectID tap);
  hal::Status create_aggregate_device(const hal::AggregateDescription& description, hal::ObjectID* device);
  hal::Status destroy_aggregate_device(hal::ObjectID device);
  hal::Status create_io_proc(hal::ObjectID device, hal::IOProc proc, void* context, hal::IOProcID* id);
  hal::Status device_start(hal::ObjectID device, hal::IOProcID id);
  hal::Status device_stop(hal::ObjectID device, hal::IOProcID id);
  hal::Status destroy_io_proc(hal::ObjectID device, hal::IOProcID id);

  // ---- what processes play (processes.hpp). The world ends every process's playing at teardown.
  // Registers the process's sound; the flag is set while a tap mutes it.
  std::shared_ptr<std::atomic<bool>> begin_process_sound(hal::ObjectID process, const Source& source);
  void set_process_sound_clients(hal::ObjectID process, std::vector<IOClientId> clients);
  // The IO clients through which the process played; it plays no more.
  std::vector<IOClientId> end_process_sound(hal::ObjectID process);

  // The microphone authorization and its prompt (privacy.hpp).
  Privacy& privacy() noexcept { return privacy_; }

  // ---- IO (io.hpp). Clients start the device's IO; the last one leaving stops it. Throws
  // std::invalid_argument for a device without streams in the client's direction.
  IOClientId add_output_client(hal::ObjectID device, OutputClient client);
  IOClientId add_input_client(hal::ObjectID device, InputClient client);
  void start_io_client(IOClientId client);
  // Returns after any cycle in progress, so the client's callbacks never run afterwards.
  void remove_io_client(IOClientId client);
  bool io_running(hal::ObjectID device) const;
  // Cycles the device has run since its IO started.
  std::int64_t io_cycles(hal::ObjectID device) const;
  // Stepped mode: runs `cycles` cycles of a running device on the calling thread.
  void step_io(hal::ObjectID device, int cycles);
  // Threaded mode: waits (in wall time, at most `wall_limit`) until the device has run every cycle
  // due at the clock's current time. False on time-out or when the device runs no IO.
  bool await_io(hal::ObjectID device, std::chrono::milliseconds wall_limit = std::chrono::seconds(5));
  void set_source(hal::ObjectID device, Source source);
  // From now on `to_input` also hears `from_output`'s output times `gain`.
  void couple_echo(hal::ObjectID from_output, hal::ObjectID to_input, float gain);
  void set_buffer_size(hal::ObjectID device, std::uint32_t frames);
  std::uint32_t buffer_size(hal::ObjectID device) const;
  // Keeps what the device emits from now on.
  void record_output(hal::ObjectID device);
  Recording output_recording(hal::ObjectID device) const;
  // Writes what each device with a scenario "record" file emitted so far to that file, as the
  // world's end does, so a program that keeps its world to the end can hand its recordings over.
  void save_recordings();
  // A client that keeps what it hears from the device's input (remove it with remove_io_client).
  IOClientId record_from(hal::ObjectID device);
  Recording input_recording(IOClientId recorder) const;

  // Named failures of the facades over the world (the output library, the sample converter): the
  // matching call fails with `text`, `times` times (or always). kUnknownObject matches any object.
  RuleId fail_call(std::string call, std::string text, hal::ObjectID object = hal::kUnknownObject,
                   int times = kPersistent);
  std::optional<std::string> take_call_fault(std::string_view call, hal::ObjectID object = hal::kUnknownObject);

  // ---- faults and hooks
  // The matching read or write answers `status` instead of running, `times` times (or always).
  RuleId fail_get(const Match& match, hal::Status status, int times = kPersistent);
  RuleId fail_set(const Match& match, hal::Status status, int times = kPersistent);
  // Runs `hook` (without any world lock held, so it may change the world) before or after the
  // matching call, `times` times (or always).
  RuleId before_get(const Match& match, std::function<void()> hook, int times = 1);
  RuleId after_get(const Match& match, std::function<void()> hook, int times = 1);
  RuleId before_set(const Match& match, std::function<void()> hook, int times = 1);
  RuleId after_set(const Match& match, std::function<void()> hook, int times = 1);
  void remove_rule(RuleId id);
  void clear_rules();

  // ---- observation
  // Calls of get or set with that selector (on one object, or any with kUnknownObject).
  int get_count(hal::FourCC selector, hal::ObjectID object = hal::kUnknownObject) const;
  int set_count(hal::FourCC selector, hal::ObjectID object = hal::kUnknownObject) const;
  // What is still open now: the teardown audit's list.
  std::vector<std::string> audit() const;

  // ---- the hal:: calls
  hal::Status get(hal::ObjectID object, const hal::Address& address, hal::Value& out);
  hal::Status set(hal::ObjectID object, const hal::Address& address, const hal::Value& in);
  bool has(hal::ObjectID object, const hal::Address& address);

 private:
  enum class Phase { BeforeGet, AfterGet, BeforeSet, AfterSet, FailGet, FailSet };
  struct Rule {
    RuleId id;
    Phase phase;
    Match match;
    int times;
    hal::Status status = 0;
    std::function<void()> hook;
  };
  using Key = std::tuple<hal::FourCC, hal::FourCC, std::uint32_t>;
  struct Object {
    hal::ObjectID id;
    hal::FourCC cls;
    hal::ObjectID owner;
    std::map<Key, hal::Value> props;
    std::vector<hal::ObjectID> input_streams, output_streams;
    bool client_created = false;
    bool loopback = false;
    std::string label;
    std::shared_ptr<ObjectSource> source;  // set for sourced objects
    std::uint32_t source_key = 0;
    bool hidden = false;  // sourced devices: the hidden flag seen when published
  };
  struct Delegate {
    std::shared_ptr<ObjectSource> source;
    std::uint32_t key;
  };

  hal::ObjectID add_device_locked(const DeviceSpec& spec);
  RuleId add_rule(Phase phase, const Match& match, int times, hal::Status status, std::function<void()> hook);
  std::vector<std::function<void()>> take_hooks(Phase phase, hal::ObjectID object, const hal::Address& address);
  std::optional<hal::Status> take_fault(Phase phase, hal::ObjectID object, const hal::Address& address);
  hal::Status read_locked(hal::ObjectID object, const hal::Address& address, hal::Value& out) const;
  hal::Status write_locked(hal::ObjectID object, const hal::Address& address, const hal::Value& in);
  // The source that answers this read or write, when the world itself does not.
  std::optional<Delegate> delegate_locked(hal::ObjectID object, const hal::Address& address) const;
  const Object* find_locked(hal::ObjectID id) const;
  Object* find_locked(hal::ObjectID id);
  bool has_streams_locked(hal::ObjectID device, bool input) const;
  void reelect_default_locked(bool input);
  // Taps (taps.cpp).
  struct ProcessSound {
    std::shared_ptr<const Source> source;
    std::shared_ptr<std::atomic<bool>> muted;
    std::vector<IOClientId> clients;
  };
  struct ProcCall;
  struct IOProcRecord {
    std::uint64_t resource = 0;
    bool running = false;
    std::optional<IOClientId> client;
    std::shared_ptr<ProcCall> call;
  };
  struct Aggregate {
    hal::ObjectID stream = hal::kUnknownObject;
    std::string tap_uid;
    double rate = 48000;
    std::map<hal::IOProcID, IOProcRecord> procs;
    std::map<hal::ObjectID, std::shared_ptr<const Source>> at_rate;  // tapped sources at the device's rate
  };
  hal::StreamFormat tap_format_locked(const Object& tap) const;
  hal::Status write_tap_locked(Object& tap, const hal::Address& address, const hal::Value& in);
  void update_mutes_locked();
  void mix_tap(hal::ObjectID aggregate, std::int64_t first, std::uint32_t frames, std::uint32_t channels, float* out);
  void end_all_process_sounds();

  WorldOptions options_;
  mutable std::mutex mutex_;
  std::map<hal::ObjectID, Object> objects_;
  std::vector<hal::ObjectID> device_order_;
  hal::ObjectID next_id_ = 2;
  hal::ObjectID default_input_ = hal::kUnknownObject;
  hal::ObjectID default_output_ = hal::kUnknownObject;
  DefaultPolicy input_policy_ = DefaultPolicy::Accept, output_policy_ = DefaultPolicy::Accept;
  hal::Status input_reject_ = 0, output_reject_ = 0;
  std::vector<Rule> rules_;
  RuleId next_rule_ = 1;
  std::map<std::pair<hal::FourCC, hal::ObjectID>, int> gets_, sets_;
  std::map<std::uint64_t, std::string> resources_;
  std::uint64_t next_resource_ = 1;
  std::vector<std::shared_ptr<HostedPlugIn>> plugins_;  // in load order
  std::map<std::filesystem::path, hal::ObjectID> plugin_stand_ins_;
  Privacy privacy_;
  std::map<hal::ObjectID, ProcessSound> process_sounds_;
  std::map<hal::ObjectID, Aggregate> aggregates_;
  hal::IOProcID next_proc_ = 1;
  SystemAudioAccess system_audio_ = SystemAudioAccess::Granted;
  std::function<const hal::BufferList*()> tap_layout_;
  // IO (io.cpp): the state behind the IO calls, and what the world's own calls tell it.
  struct IOStateDeleter {
    void operator()(IOState* state) const noexcept;
  };
  std::unique_ptr<IOState, IOStateDeleter> io_;
  void io_configure(hal::ObjectID device, const DeviceSpec& spec);
  void io_unplugged(hal::ObjectID device);
  // The device's input comes from `mixer` (called before each cycle, outside the real-time mark, with
  // the IO lock held) instead of its source.
  using Mixer = std::function<void(std::int64_t first, std::uint32_t frames, std::uint32_t channels, float* out)>;
  void io_set_mixer(hal::ObjectID device, Mixer mixer);
  void io_shutdown();
};

// Ready-made devices for tests and the shipped scenario.
namespace presets {
DeviceSpec builtin_microphone(std::string name = "Built-in Microphone");
DeviceSpec builtin_speaker(std::string name = "Built-in Speakers");
DeviceSpec usb_headset(std::string name = "USB Headset", std::string uid = "USBHeadset_UID");
DeviceSpec virtual_microphone();  // "Orvenna Microphone" as a plain loopback device
}  // namespace presets

}  // namespace platform::audio
