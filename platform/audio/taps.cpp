/*
 * Lets a client hear what chosen processes play, by joining taps, aggregate devices and IO
 * procedures in the current World. The free functions forward to World methods, which keep their
 * state under mutex_. An aggregate remembers its tap by UUID, and starting an IO procedure on it
 * installs mix_tap as the device's mixer and an input client that passes each mixed block to the
 * procedure. The calls go in order: tap, aggregate, procedure, start. A cycle in flight may need
 * mutex_ inside mix_tap, so stopping a client has to happen with that lock released.
 */
#include "platform/audio/taps.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/processes.hpp"
#include "platform/audio/world.hpp"

namespace platform::audio {

using namespace hal;

namespace {

// The key under which a tap object keeps its description.
std::tuple<FourCC, FourCC, std::uint32_t> description_key() {
  return {sel::kTapDescription, scope::kGlobal, kElementMain};
}

}  // namespace

// What one started IO procedure needs on the IO thread; only that thread touches it once started.
struct World::ProcCall {
  IOProc proc = nullptr;
  void* context = nullptr;
  ObjectID device = kUnknownObject;
  // When set, supplies the buffer list handed to the procedure in place of the mixed block.
  std::function<const BufferList*()> layout;
  Buffer buffer;
  // Points at `buffer` above, so both live here and stay valid while the procedure runs.
  BufferList list;
  TimeStamp time;
};

// ---- the hal:: calls

namespace hal {

namespace {
// Runs f on the current world, or answers kNotRunning when there is none, so the wrappers below
// need no check of their own.
template <class F>
Status on_world(F&& f) {
  auto* w = World::current();
  return w ? f(*w) : status::kNotRunning;
}
}  // namespace

Status create_process_tap(const TapDescription& d, ObjectID* tap) {
  return on_world([&](World& w) { return w.create_process_tap(d, tap); });
}
Status destroy_process_tap(ObjectID tap) {
  return on_world([&](World& w) { return w.destroy_process_tap(tap); });
}
Status create_aggregate_device(const AggregateDescription& d, ObjectID* device) {
  return on_world([&](World& w) { return w.create_aggregate_device(d, device); });
}
Status destroy_aggregate_device(ObjectID device) {
  return on_world([&](World& w) { return w.destroy_aggregate_device(device); });
}
Status create_io_proc(ObjectID device, IOProc proc, void* context, IOProcID* id) {
  return on_world([&](World& w) { return w.create_io_proc(device, proc, context, id); });
}
Status device_start(ObjectID device, IOProcID id) {
  return on_world([&](World& w) { return w.device_start(device, id); });
}
Status device_stop(ObjectID device, IOProcID id) {
  return on_world([&](World& w) { return w.device_stop(device, id); });
}
Status destroy_io_proc(ObjectID device, IOProcID id) {
  return on_world([&](World& w) { return w.destroy_io_proc(device, id); });
}

std::string new_uuid() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t hi, lo;
  {
    std::lock_guard lock(m);
    hi = gen();
    lo = gen();
  }
  // Only the top hex digit of the low 16 bits is replaced: 0xABCD becomes 0x4BCD. On the next line
  // the top two bits of lo become 10, so the fourth group starts with 8, 9, A or B.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                         // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

}  // namespace hal

// ---- World

World::RuleId World::fail_hal_call(std::string call, Status status, int times) {
  // The status travels through the general fault list as decimal text, and hal_fault turns it back
  // into a number.
  return fail_call(std::move(call), std::to_string(status), kUnknownObject, times);
}

namespace {
// A status fault of the call, taken before the world lock (the fault list has its own lock).
std::optional<Status> hal_fault(World& w, std::string_view call) {
  auto text = w.take_call_fault(call);
  if (!text) return std::nullopt;
  // std::stol throws on text that is not a number, so faults for these calls need a numeric text
  // such as fail_hal_call writes.
  return static_cast<Status>(std::stol(*text));
}
}  // namespace

std::vector<ObjectID> World::client_objects(FourCC object_class) const {
  std::lock_guard lock(mutex_);
  std::vector<ObjectID> out;
  for (auto& [id, o] : objects_)
    if (o.client_created && o.cls == object_class) out.push_back(id);
  return out;
}

// Each setting is read at its own moment: DenyAtCreate when a tap is created, NoCallbacks when a
// procedure starts, Silence on every mix. Switching to NoCallbacks therefore leaves procedures
// that are already running alone.
void World::set_system_audio_access(SystemAudioAccess access) {
  std::lock_guard lock(mutex_);
  system_audio_ = access;
}

// Takes effect at the next device_start, which copies the function into the procedure's call data;
// running procedures keep the one they started with.
void World::set_tap_input_layout(std::function<const BufferList*()> layout) {
  std::lock_guard lock(mutex_);
  tap_layout_ = std::move(layout);
}

bool World::process_muted(ObjectID process) const {
  std::lock_guard lock(mutex_);
  auto it = process_sounds_.find(process);
  // A process with no sound entry counts as not muted.
  return it != process_sounds_.end() && it->second.muted->load();
}

Status World::create_process_tap(const TapDescription& d, ObjectID* tap) {
  if (tap == nullptr) return status::kIllegalOperation;
  // The null check comes first, so a call refused for a null pointer does not use up a planned
  // fault.
  if (auto fault = hal_fault(*this, "create_process_tap")) return *fault;
  std::lock_guard lock(mutex_);
  if (system_audio_ == SystemAudioAccess::DenyAtCreate) return status::kPermissions;
  if (d.exclusive) return status::kIllegalOperation;
  // Every process is checked before an id is taken or an object stored, so a refusal leaves the
  // world unchanged.
  for (auto p : d.processes) {
    auto* o = find_locked(p);
    if (o == nullptr || o->cls != object_class::kProcess) return status::kBadObject;
  }
  while (objects_.count(next_id_)) ++next_id_;
  const ObjectID id = next_id_++;
  Object o{id, object_class::kTap, kSystemObject, {}, {}, {}, true, false, "process tap " + d.name, {}, 0, false};
  o.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class::kTap;
  o.props[{sel::kTapUID, scope::kGlobal, kElementMain}] = d.uuid;
  o.props[description_key()] = d;
  objects_.emplace(id, std::move(o));
  // A tap with TapMute::Muted silences its processes from here on, even before an aggregate uses
  // it.
  update_mutes_locked();
  *tap = id;
  return status::kOk;
}

// Aggregates that name this tap stay alive but find no tap at their next mix and add nothing. Its
// processes are heard again unless another tap still mutes them.
Status World::destroy_process_tap(ObjectID tap) {
  std::lock_guard lock(mutex_);
  auto* o = find_locked(tap);
  if (o == nullptr || o->cls != object_class::kTap) return status::kBadObject;
  objects_.erase(tap);
  update_mutes_locked();
  return status::kOk;
}

// Replaces the whole description after checking it, so a refused write keeps the old one. The UUID
// property is kept in step; since aggregates look taps up by UUID, a description with a new UUID
// detaches those made with the old one.
Status World::write_tap_locked(Object& tap, const Address&, const Value& in) {
  auto* d = std::get_if<TapDescription>(&in);
  if (d == nullptr) return status::kBadPropertySize;
  if (d->exclusive) return status::kIllegalOperation;
  for (auto p : d->processes) {
    auto* o = find_locked(p);
    if (o == nullptr || o->cls != object_class::kProcess) return status::kBadObject;
  }
  tap.props[description_key()] = *d;
  tap.props[{sel::kTapUID, scope::kGlobal, kElementMain}] = d->uuid;
  update_mutes_locked();
  return status::kOk;
}

// Walks the processes until one has an output device and takes the rate of its first. With process
// A lacking outputs and B playing to a 44100 Hz device, the result is 44100. If that device has no
// usable rate, later processes are not tried: the default output's rate is next, then 48000.
StreamFormat World::tap_format_locked(const Object& tap) const {
  const auto& d = std::get<TapDescription>(tap.props.at(description_key()));
  auto rate_of = [&](ObjectID device) -> std::optional<double> {
    auto* dev = find_locked(device);
    if (dev == nullptr) return std::nullopt;
    auto it = dev->props.find({sel::kNominalSampleRate, scope::kGlobal, kElementMain});
    if (it == dev->props.end() || !std::holds_alternative<double>(it->second)) return std::nullopt;
    return std::get<double>(it->second);
  };
  std::optional<double> rate;
  for (auto p : d.processes) {
    auto* o = find_locked(p);
    if (o == nullptr) continue;
    auto it = o->props.find({sel::kProcessDevices, scope::kOutput, kElementMain});
    if (it == o->props.end()) continue;
    const auto& outputs = std::get<std::vector<ObjectID>>(it->second);
    if (outputs.empty()) continue;
    rate = rate_of(outputs.front());
    break;
  }
  if (!rate) rate = rate_of(default_output_);
  StreamFormat f;  // stereo float32, packed
  f.sample_rate = rate.value_or(48000);
  return f;
}

Status World::create_aggregate_device(const AggregateDescription& d, ObjectID* device) {
  if (device == nullptr) return status::kIllegalOperation;
  if (auto fault = hal_fault(*this, "create_aggregate_device")) return *fault;
  std::lock_guard lock(mutex_);
  if (d.uid.empty() || d.taps.empty()) return status::kIllegalOperation;
  const Object* tap = nullptr;
  // Only the first tap entry is used, and it is matched by UUID against the live taps.
  for (auto& [id, o] : objects_)
    if (o.cls == object_class::kTap && std::get<TapDescription>(o.props.at(description_key())).uuid == d.taps[0].uid)
      tap = &o;
  if (tap == nullptr) return status::kIllegalOperation;
  const StreamFormat format = tap_format_locked(*tap);

  while (objects_.count(next_id_)) ++next_id_;
  const ObjectID id = next_id_++;
  while (objects_.count(next_id_)) ++next_id_;
  // next_id_ has already moved past the device's id, so the two ids differ although neither object
  // is stored yet.
  const ObjectID sid = next_id_++;
  Object dev{id,   object_class::kAggregateDevice, kSystemObject, {}, {}, {}, true, false, "aggregate " + d.name, {}, 0,
             false};
  dev.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class::kAggregateDevice;
  dev.props[{sel::kName, scope::kGlobal, kElementMain}] = d.name;
  dev.props[{sel::kDeviceUID, scope::kGlobal, kElementMain}] = d.uid;
  dev.props[{sel::kTransportType, scope::kGlobal, kElementMain}] = transport::kAggregate;
  dev.props[{sel::kNominalSampleRate, scope::kGlobal, kElementMain}] = format.sample_rate;
  dev.input_streams.push_back(sid);
  Object stream{sid, object_class::kStream, id, {}, {}, {}, false, false, {}, {}, 0, false};
  stream.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class::kStream;
  stream.props[{sel::kOwner, scope::kGlobal, kElementMain}] = id;
  stream.props[{sel::kStreamDirection, scope::kGlobal, kElementMain}] = std::uint32_t(1);
  stream.props[{sel::kStreamFormat, scope::kGlobal, kElementMain}] = format;
  objects_.emplace(id, std::move(dev));
  objects_.emplace(sid, std::move(stream));
  // The UUID is stored rather than the tap's id, so the tap is looked up afresh on each mix. The
  // rate is fixed here and does not follow later changes of the tap's format.
  Aggregate a;
  a.stream = sid;
  a.tap_uid = d.taps[0].uid;
  a.rate = format.sample_rate;
  aggregates_.emplace(id, std::move(a));
  *device = id;
  return status::kOk;
}

Status World::destroy_aggregate_device(ObjectID device) {
  // The ids are copied under the lock and the procedures destroyed after it is released, because
  // destroy_io_proc takes the lock itself and may wait for a cycle that needs it.
  std::vector<IOProcID> procs;
  {
    std::lock_guard lock(mutex_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return status::kBadObject;
    for (auto& [id, p] : it->second.procs) procs.push_back(id);
  }
  for (auto id : procs) destroy_io_proc(device, id);
  io_set_mixer(device, {});
  std::lock_guard lock(mutex_);
  // Looked up again because another thread may have destroyed the device while the lock was free;
  // the later caller gets kBadObject.
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return status::kBadObject;
  objects_.erase(it->second.stream);
  objects_.erase(device);
  aggregates_.erase(it);
  update_mutes_locked();
  return status::kOk;
}

Status World::create_io_proc(ObjectID device, IOProc proc, void* context, IOProcID* id) {
  if (proc == nullptr || id == nullptr) return status::kIllegalOperation;
  if (auto fault = hal_fault(*this, "create_io_proc")) return *fault;
  std::uint64_t resource;
  IOProcID pid;
  {
    std::lock_guard lock(mutex_);
    if (!aggregates_.count(device)) return status::kBadDevice;
    // Numbers come from one counter for all devices, so two procedures do not share an id even on
    // different aggregates.
    pid = next_proc_++;
  }
  resource = open_resource(fmt::format("IO procedure {} on device {}", pid, device));
  auto call = std::make_shared<ProcCall>();
  call->proc = proc;
  call->context = context;
  call->device = device;
  std::lock_guard lock(mutex_);
  // The lock was free while the resource was opened, so the device may be gone. In that case the
  // resource entry is withdrawn, or the teardown audit would count a procedure that was not
  // created.
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) {
    resources_.erase(resource);
    return status::kBadDevice;
  }
  it->second.procs[pid] = IOProcRecord{resource, false, std::nullopt, std::move(call)};
  *id = pid;
  return status::kOk;
}

Status World::device_start(ObjectID device, IOProcID id) {
  if (auto fault = hal_fault(*this, "device_start")) return *fault;
  std::shared_ptr<ProcCall> call;
  bool deliver;
  {
    std::lock_guard lock(mutex_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return status::kBadDevice;
    auto p = it->second.procs.find(id);
    if (p == it->second.procs.end()) return status::kIllegalOperation;
    // Starting a running procedure succeeds without adding a second client, which would call it
    // twice per cycle.
    if (p->second.running) return status::kOk;
    p->second.running = true;
    call = p->second.call;
    call->layout = tap_layout_;
    deliver = system_audio_ != SystemAudioAccess::NoCallbacks;
    // `running` is already set, so a muted-when-tapped tap silences its processes before the first
    // block is delivered.
    update_mutes_locked();
  }
  // The procedure still counts as running and still mutes, but it has no client, so device_stop
  // finds nothing to remove.
  if (!deliver) return status::kOk;
  // The mixer captures the device's id, not its record, and mix_tap looks the record up each time,
  // so it copes with an aggregate that has gone. A second procedure on the device just installs an
  // equivalent mixer.
  io_set_mixer(device, [this, device](std::int64_t first, std::uint32_t frames, std::uint32_t channels, float* out) {
    mix_tap(device, first, frames, channels, out);
  });
  InputClient client;
  client.label = fmt::format("IO procedure {} on device {}", id, device);
  // The lambda shares ownership of `call`, so the data outlives the procedure's record for as long
  // as the client exists.
  client.capture = [call](const float* block, std::uint32_t frames, std::uint32_t channels) {
    const BufferList* input = nullptr;
    if (call->layout) {
      input = call->layout();
    } else {
      // The size is in bytes: 512 stereo frames give 512 * 2 * 4 = 4096. The const_cast is needed
      // only because Buffer::data is a non-const pointer.
      call->buffer = {channels, frames * channels * std::uint32_t(sizeof(float)), const_cast<float*>(block)};
      call->list = {1, &call->buffer};
      input = &call->list;
    }
    call->proc(call->device, &call->time, input, &call->time, nullptr, &call->time, call->context);
    // Advanced after the call, so cycles of 512 frames see 0, 512, 1024. The count lives in
    // `call`, which survives a stop, so a restart continues from it.
    call->time.sample_time += frames;
  };
  const IOClientId client_id = add_input_client(device, std::move(client));
  std::lock_guard lock(mutex_);
  auto it = aggregates_.find(device);
  if (it != aggregates_.end())
    if (auto p = it->second.procs.find(id); p != it->second.procs.end()) {
      p->second.client = client_id;
      return status::kOk;
    }
  // Stopped or destroyed meanwhile.
  remove_io_client(client_id);
  return status::kOk;
}

Status World::device_stop(ObjectID device, IOProcID id) {
  std::optional<IOClientId> client;
  {
    std::lock_guard lock(mutex_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return status::kBadDevice;
    auto p = it->second.procs.find(id);
    if (p == it->second.procs.end()) return status::kIllegalOperation;
    // Taking the handle out means a second stop finds none and still answers kOk, without removing
    // the client twice.
    client = std::exchange(p->second.client, std::nullopt);
    p->second.running = false;
  }
  // Outside the world lock: the cycle in flight may be mixing the tap, which takes it.
  if (client) remove_io_client(*client);
  std::lock_guard lock(mutex_);
  update_mutes_locked();
  return status::kOk;
}

Status World::destroy_io_proc(ObjectID device, IOProcID id) {
  // Stopping first ensures that no cycle is using the procedure when its record goes. A wrong
  // device or id is reported by device_stop's status.
  if (Status s = device_stop(device, id); s != status::kOk) return s;
  std::lock_guard lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return status::kBadDevice;
  auto p = it->second.procs.find(id);
  if (p == it->second.procs.end()) return status::kIllegalOperation;
  resources_.erase(p->second.resource);
  it->second.procs.erase(p);
  return status::kOk;
}

// Recomputes every mute flag from scratch, so it must run under the lock after each change to
// taps, running procedures or sounds. A process is muted if at least one tap mutes it. Say tap X
// is Muted on process 7 and tap Y is MutedWhenTapped on 7 and 9: while Y is idle only 7 is silent,
// and once a procedure runs on Y's aggregate both are.
void World::update_mutes_locked() {
  std::set<ObjectID> muted;
  for (auto& [id, o] : objects_) {
    if (o.cls != object_class::kTap) continue;
    const auto& d = std::get<TapDescription>(o.props.at(description_key()));
    bool mute = d.mute == TapMute::Muted;
    // One running procedure on one aggregate naming this UUID is enough; an aggregate that is
    // merely created does not mute.
    if (d.mute == TapMute::MutedWhenTapped)
      for (auto& [aid, a] : aggregates_)
        if (a.tap_uid == d.uuid)
          for (auto& [pid, p] : a.procs) mute = mute || p.running;
    if (mute) muted.insert(d.processes.begin(), d.processes.end());
  }
  for (auto& [id, sound] : process_sounds_) sound.muted->store(muted.count(id) != 0);
}

// Adds each tapped process's samples to what `out` already holds; the early returns leave it
// untouched. The mute flag is not consulted, so the tap still hears processes that its own muting
// takes out of their devices.
void World::mix_tap(ObjectID aggregate, std::int64_t first, std::uint32_t frames, std::uint32_t channels, float* out) {
  std::lock_guard lock(mutex_);
  if (system_audio_ == SystemAudioAccess::Silence || channels == 0) return;
  auto a = aggregates_.find(aggregate);
  if (a == aggregates_.end()) return;
  const Object* tap = nullptr;
  for (auto& [id, o] : objects_)
    if (o.cls == object_class::kTap &&
        std::get<TapDescription>(o.props.at(description_key())).uuid == a->second.tap_uid)
      tap = &o;
  if (tap == nullptr) return;  // destroyed under the device: it hears nothing
  // Read from the description in every cycle, so a rewritten process list is heard from the next
  // mix on.
  for (auto p : std::get<TapDescription>(tap->props.at(description_key())).processes) {
    auto sound = process_sounds_.find(p);
    auto* o = find_locked(p);
    if (sound == process_sounds_.end() || o == nullptr) continue;
    // A process plays only while it has an output device.
    auto outputs = o->props.find({sel::kProcessDevices, scope::kOutput, kElementMain});
    if (outputs == o->props.end() || std::get<std::vector<ObjectID>>(outputs->second).empty()) continue;
    auto& source = a->second.at_rate[p];
    // Converted to the aggregate's rate the first time the process is heard, then reused, so later
    // cycles skip the conversion.
    if (!source) source = std::make_shared<const Source>(sound->second.source->at_rate(a->second.rate));
    // Samples are interleaved: frame 3, channel 1 of a stereo block lands at index 7. Positions
    // count from `first`, so successive blocks join without a gap. Channels past the second repeat
    // the source's channel 1.
    for (std::uint32_t i = 0; i < frames; ++i)
      for (std::uint32_t c = 0; c < channels; ++c)
        out[std::size_t(i) * channels + c] += source->sample(first + i, std::min<std::uint32_t>(c, 1), a->second.rate);
  }
}

// ---- what processes play

std::shared_ptr<std::atomic<bool>> World::begin_process_sound(ObjectID process, const Source& source) {
  std::lock_guard lock(mutex_);
  auto& s = process_sounds_[process];
  s.source = std::make_shared<const Source>(source);
  s.muted = std::make_shared<std::atomic<bool>>(false);
  // The fresh flag starts as false, so it is recomputed at once: a process that begins to play
  // under an active muting tap starts muted. The caller shares the flag and sees later changes
  // through it.
  update_mutes_locked();
  return s.muted;
}

void World::set_process_sound_clients(ObjectID process, std::vector<IOClientId> clients) {
  std::lock_guard lock(mutex_);
  // Meant to follow begin_process_sound: for an unknown process, operator[] would create an entry
  // without the source and flag set there.
  process_sounds_[process].clients = std::move(clients);
}

// Forgets the sound and hands its IO clients to the caller, who must remove them without holding
// the world lock. An unknown process gives an empty list.
std::vector<IOClientId> World::end_process_sound(ObjectID process) {
  std::lock_guard lock(mutex_);
  auto it = process_sounds_.find(process);
  if (it == process_sounds_.end()) return {};
  auto clients = std::move(it->second.clients);
  process_sounds_.erase(it);
  return clients;
}

void World::end_all_process_sounds() {
  std::vector<IOClientId> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : process_sounds_) clients.insert(clients.end(), s.clients.begin(), s.clients.end());
    process_sounds_.clear();
  }
  // Removed only after the lock is released, since removal waits for a cycle that may itself be
  // waiting for the lock in mix_tap.
  for (auto c : clients) remove_io_client(c);
}

}  // namespace platform::audio
