/*
 * Publishes audio processes as objects in the world and, for those with a sound, plays it into
 * their output devices. add_audio_process creates the object, fills in its properties, appends it
 * to the system's process list and adds one output client per device; exit_audio_process undoes
 * this in reverse. The list is changed by reading it, editing the copy and writing it back, in
 * separate world calls.
 */
#include "platform/audio/processes.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/workspace/applications.hpp"

namespace platform::audio {

using namespace hal;

// Ids in use are skipped: with next_id_ at 7 and both 7 and 8 taken, the object gets 9 and
// next_id_ moves on to 10.
ObjectID World::add_object(FourCC object_class, std::string label) {
  std::lock_guard lock(mutex_);
  while (objects_.count(next_id_)) ++next_id_;
  ObjectID id = next_id_++;
  Object o{id, object_class, kSystemObject, {}, {}, {}, false, false, std::move(label), {}, 0, false};
  o.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class;
  objects_.emplace(id, std::move(o));
  return id;
}

// An unknown id throws just as a device, the system object or a client's own object does. The
// system's process list is not touched, so the caller drops the entry itself.
void World::remove_object(ObjectID object) {
  std::lock_guard lock(mutex_);
  auto* o = find_locked(object);
  if (o == nullptr || o->cls == object_class::kDevice || o->cls == object_class::kSystem || o->client_created) {
    throw std::invalid_argument("remove_object: not a published object");
  }
  objects_.erase(object);
}

namespace {

std::vector<ObjectID> process_list(World& world) {
  Value v;
  if (world.get(kSystemObject, {sel::kProcessObjectList}, v) != status::kOk) return {};
  return std::get<std::vector<ObjectID>>(v);
}

std::vector<ObjectID> device_list(World& world, ObjectID process, FourCC scope) {
  Value v;
  if (world.get(process, {sel::kProcessDevices, scope}, v) != status::kOk) return {};
  return std::get<std::vector<ObjectID>>(v);
}

double nominal_rate(World& world, ObjectID device) {
  Value v;
  if (world.get(device, {sel::kNominalSampleRate}, v) == status::kOk && std::holds_alternative<double>(v))
    return std::get<double>(v);
  // Used when the rate cannot be read or is not a double, so the sound can still be prepared for
  // the device.
  return 48000;
}

}  // namespace

ObjectID add_audio_process(World& world, const AudioProcessSpec& spec) {
  const ObjectID id = world.add_object(object_class::kProcess, "process " + std::to_string(spec.pid));
  world.set_property(id, {sel::kProcessPID}, static_cast<std::uint32_t>(spec.pid));
  world.set_property(id, {sel::kProcessBundleID}, spec.bundle_id);
  world.set_property(id, {sel::kProcessDevices, scope::kOutput}, spec.outputs);
  world.set_property(id, {sel::kProcessDevices, scope::kInput}, spec.inputs);
  auto list = process_list(world);
  list.push_back(id);
  world.set_property(kSystemObject, {sel::kProcessObjectList}, std::move(list));
  if (!spec.source) return id;
  auto muted = world.begin_process_sound(id, *spec.source);
  std::vector<IOClientId> clients;
  for (auto device : spec.outputs) {
    const double rate = nominal_rate(world, device);
    auto source = std::make_shared<const Source>(spec.source->at_rate(rate));
    // One counter per device: each device plays the sound from its own start and at its own pace.
    auto next = std::make_shared<std::int64_t>(0);  // only the device's IO thread touches it
    OutputClient client;
    client.channels = 2;
    client.label = "process " + std::to_string(spec.pid) + " playing";
    // The closure owns shares of the sound, the counter and the mute flag, so they live as long as
    // the client's callback does.
    client.render = [source, next, rate, muted](void* block, std::uint32_t frames) {
      auto* out = static_cast<float*>(block);
      // A muting tap silences the device's share of the process; it keeps its place in its sound.
      const bool silent = muted->load(std::memory_order_relaxed);
      // Samples are interleaved in pairs, matching the 2 channels asked for above: the second
      // channel of frame 3 goes to out[7].
      for (std::uint32_t i = 0; i < frames; ++i, ++*next)
        for (std::uint32_t ch = 0; ch < 2; ++ch) out[i * 2 + ch] = silent ? 0.0f : source->sample(*next, ch, rate);
    };
    clients.push_back(world.add_output_client(device, std::move(client)));
  }
  world.set_process_sound_clients(id, std::move(clients));
  return id;
}

void set_process_outputs(World& world, ObjectID process, std::vector<ObjectID> outputs) {
  world.set_property(process, {sel::kProcessDevices, scope::kOutput}, std::move(outputs));
}

void add_recording_client(World& world, ObjectID process, ObjectID device) {
  auto inputs = device_list(world, process, scope::kInput);
  // The device is added only if it is not listed yet, so repeated calls leave one entry.
  if (std::find(inputs.begin(), inputs.end(), device) == inputs.end()) inputs.push_back(device);
  world.set_property(process, {sel::kProcessDevices, scope::kInput}, std::move(inputs));
}

void exit_audio_process(World& world, ObjectID process, ProcessExit how) {
  for (auto c : world.end_process_sound(process)) world.remove_io_client(c);
  // The pid is read while the object still exists, since its properties go away with it.
  Value pid;
  if (world.get(process, {sel::kProcessPID}, pid) == status::kOk) {
    workspace::remove_process(static_cast<std::int32_t>(std::get<std::uint32_t>(pid)));
  }
  if (how == ProcessExit::LeaveStale) return;
  world.remove_object(process);
  auto list = process_list(world);
  std::erase(list, process);
  world.set_property(kSystemObject, {sel::kProcessObjectList}, std::move(list));
}

}  // namespace platform::audio
