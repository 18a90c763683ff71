#include "platform/audio/processes.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/workspace/applications.hpp"

namespace platform::audio {

using namespace hal;

ObjectID World::add_object(FourCC object_class, std::string label) {
  std::lock_guard lock(mutex_);
  while (objects_.count(next_id_)) ++next_id_;
  ObjectID id = next_id_++;
  Object o{id, object_class, kSystemObject, {}, {}, {}, false, false, std::move(label), {}, 0, false};
  o.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class;
  objects_.emplace(id, std::move(o));
  return id;
}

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
  return id;
}

void set_process_outputs(World& world, ObjectID process, std::vector<ObjectID> outputs) {
  world.set_property(process, {sel::kProcessDevices, scope::kOutput}, std::move(outputs));
}

void add_recording_client(World& world, ObjectID process, ObjectID device) {
  auto inputs = device_list(world, process, scope::kInput);
  if (std::find(inputs.begin(), inputs.end(), device) == inputs.end()) inputs.push_back(device);
  world.set_property(process, {sel::kProcessDevices, scope::kInput}, std::move(inputs));
}

void exit_audio_process(World& world, ObjectID process, ProcessExit how) {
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
