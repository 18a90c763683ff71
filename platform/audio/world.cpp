/*
 * Implements the simulated audio system: a table of objects with properties, guarded by one mutex,
 * that answers property reads and writes. The constructor claims a process-wide slot and sets the
 * clock; tests then add devices, change properties and install rules. A get or set runs matching
 * hooks without the lock, then under it counts the call and looks for a fault, and otherwise
 * answers from the table or hands the call to the object's source once the lock is released.
 * Helpers ending in _locked expect the mutex to be held, except add_device_locked, which takes it.
 * The destructor audits what is still open, stops IO, unloads plug-ins and reports leaks.
 */
#include "platform/audio/world.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/audio/dispatch.hpp"
#include "platform/audio/plugin_devices.hpp"
#include "platform/audio/realtime.hpp"

namespace platform::audio {

using namespace hal;

// IOState is only forward-declared in the header, so the constructor obtains one through this
// function and io_ releases it through its own deleter.
IOState* make_io_state(World& world, IOMode mode);

namespace {
// Null while no world exists. The constructor claims it and the destructor clears it, so worlds
// can follow one another but not overlap.
std::atomic<World*> g_world{nullptr};

// Wildcards count only on the rule's side, and all four fields must agree. A Match with just a
// selector set therefore fits that property on every object, scope and element, and a default
// Match fits every call.
bool matches(const Match& m, ObjectID object, const Address& a) {
  return (m.object == kUnknownObject || m.object == object) &&
         (m.selector == scope::kWildcard || m.selector == a.selector) &&
         (m.scope == scope::kWildcard || m.scope == a.scope) &&
         (m.element == kElementWildcard || m.element == a.element);
}
}  // namespace

World::World(WorldOptions options) : options_(std::move(options)) {
  World* expected = nullptr;
  // The atomic exchange lets just one of two racing constructors win. The loser throws before
  // touching the clock or the violation list, and since its destructor never runs, the installed
  // world stays in place.
  if (!g_world.compare_exchange_strong(expected, this))
    throw std::logic_error("only one simulated audio world may exist at a time");
  io_.reset(make_io_state(*this, options_.io));
  // The violation list is shared by the process and audit() reports it, so entries left from an
  // earlier world would otherwise count as leaks of this one.
  realtime::clear_violations();
  // The device list and the defaults are not stored as properties here. read_locked computes them
  // from device_order_ and the default members, so they cannot go stale.
  Object system{kSystemObject, object_class::kSystem, kUnknownObject, {}, {}, {}, false, false, "system", {}, 0, false};
  // No process has played or recorded yet (processes.hpp).
  system.props[{fcc("prs#"), scope::kGlobal, kElementMain}] = std::vector<ObjectID>{};
  objects_.emplace(kSystemObject, std::move(system));
  switch (options_.clock) {
    case ClockMode::Real:
      audio_clock().set_real();
      break;
    case ClockMode::Scaled:
      audio_clock().set_scaled(options_.clock_scale);
      break;
    case ClockMode::Manual:
      audio_clock().set_manual();
      break;
  }
}

World::~World() {
  // The simulated processes end with their world; what the audio code opened is still audited.
  end_all_process_sounds();
  // Taken before IO stops and the plug-ins unload, so the list shows what was open when teardown
  // began. Unloading appends its own leaks to it below.
  auto leaks = audit();
  // Devices stop their IO before the plug-ins that some of them play through go.
  io_shutdown();
  // Plug-ins are unloaded before the world goes, last loaded first; what one left behind is a leak.
  std::vector<std::shared_ptr<HostedPlugIn>> plugins;
  {
    // The list is swapped out under the lock so that unload() runs without it; the mutex is not
    // recursive, and a call back into the world would deadlock.
    std::lock_guard lock(mutex_);
    plugins.swap(plugins_);
  }
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it)
    for (auto& l : (*it)->unload()) leaks.push_back(std::move(l));
  // The references held here are dropped while current() still returns this world.
  plugins.clear();
  g_world.store(nullptr);
  // The clock is process-wide too. Without this, code running after a manual or scaled world would
  // still see simulated time.
  audio_clock().set_real();
  if (leaks.empty()) return;
  // A handler takes over the reporting completely: nothing is printed and the process goes on.
  if (options_.on_leaks) {
    options_.on_leaks(leaks);
    return;
  }
  std::fprintf(stderr, "simulated audio world torn down with %zu open item(s):\n", leaks.size());
  for (auto& l : leaks) std::fprintf(stderr, "  %s\n", l.c_str());
  // A destructor cannot usefully throw, so aborting is what makes a leak impossible to overlook
  // when no handler is set.
  std::abort();
}

World* World::current() noexcept { return g_world.load(); }

// ---- building

ObjectID World::add_device(const DeviceSpec& spec) {
  // The lock is taken and released inside this call, so io_configure runs without it, on a device
  // that is already in the table.
  ObjectID id = add_device_locked(spec);
  io_configure(id, spec);
  return id;
}

// Despite its suffix this takes mutex_ itself; calling it with the mutex held would deadlock.
ObjectID World::add_device_locked(const DeviceSpec& spec) {
  std::lock_guard lock(mutex_);
  ObjectID id = next_id_;
  if (spec.id) {
    // Checked before anything is changed, so a refused ID leaves the world as it was. The system
    // object's ID and everything below it are reserved.
    if (*spec.id <= kSystemObject || objects_.count(*spec.id)) throw std::invalid_argument("add_device: ID in use");
    id = *spec.id;
  }
  // Keeps the counter above every ID handed out. With next_id_ at 2, a fixed ID of 40 moves it to
  // 41, and the device's first stream gets 41; a fixed ID below the counter leaves it alone.
  next_id_ = std::max(next_id_, id + 1);
  Object dev{id,    object_class::kDevice, kSystemObject,          {}, {}, {},
             false, spec.loopback,         spec.name.value_or(""), {}, 0,  false};
  auto put = [&](FourCC sel, Value v, FourCC sc = scope::kGlobal) {
    dev.props[{sel, sc, kElementMain}] = std::move(v);
  };
  put(sel::kClass, object_class::kDevice);
  // A missing name is stored as an explicit null. Reading it succeeds with an empty value, which
  // callers must handle differently from kUnknownProperty.
  put(sel::kName, spec.name ? Value(*spec.name) : Value(std::monostate{}));
  put(sel::kDeviceUID, spec.uid.empty() ? Value(std::monostate{}) : Value(spec.uid));
  put(sel::kTransportType, spec.transport);
  put(sel::kHidden, std::uint32_t(spec.hidden ? 1 : 0));
  put(sel::kAlive, std::uint32_t(spec.alive ? 1 : 0));
  put(sel::kNominalSampleRate, spec.nominal_rate);
  // Stored only in its own scope and only when given. Asking the other direction finds no global
  // entry to fall back on and answers kUnknownProperty.
  if (spec.input_data_source) put(sel::kDataSource, *spec.input_data_source, scope::kInput);
  if (spec.output_data_source) put(sel::kDataSource, *spec.output_data_source, scope::kOutput);
  for (const auto& s : spec.streams) {
    while (objects_.count(next_id_)) ++next_id_;
    ObjectID sid = next_id_++;
    Object stream{sid, object_class::kStream, id, {}, {}, {}, false, false, {}, {}, 0, false};
    StreamFormat format;
    format.sample_rate = spec.nominal_rate;
    format.channels_per_frame = s.channels;
    // Four bytes per channel, with frame and packet the same size: a stereo stream gets 8, a mono
    // one 4.
    format.bytes_per_frame = format.bytes_per_packet = 4 * s.channels;
    stream.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class::kStream;
    stream.props[{sel::kOwner, scope::kGlobal, kElementMain}] = id;
    stream.props[{sel::kTerminalType, scope::kGlobal, kElementMain}] = s.terminal;
    stream.props[{sel::kStreamDirection, scope::kGlobal, kElementMain}] = std::uint32_t(s.input ? 1 : 0);
    stream.props[{sel::kStreamFormat, scope::kGlobal, kElementMain}] = format;
    objects_.emplace(sid, std::move(stream));
    (s.input ? dev.input_streams : dev.output_streams).push_back(sid);
  }
  // The device goes in last because the loop above fills its stream lists. The lock is held
  // throughout, so nobody sees streams whose owner is missing.
  objects_.emplace(id, std::move(dev));
  device_order_.push_back(id);
  return id;
}

ObjectID World::add_sourced_device(const SourcedDevice& spec) {
  if (!spec.source) throw std::invalid_argument("add_sourced_device: no source");
  std::lock_guard lock(mutex_);
  while (objects_.count(next_id_)) ++next_id_;
  ObjectID id = next_id_++;
  Object dev{id, object_class::kDevice, kSystemObject, {},         {}, {}, false, false,
             {}, spec.source,           spec.key,      spec.hidden};
  // Only class and owner are stored. Any further property put here would hide the source's answer,
  // because delegate_locked prefers stored values.
  dev.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class::kDevice;
  dev.props[{sel::kOwner, scope::kGlobal, kElementMain}] = kSystemObject;
  for (const auto& s : spec.streams) {
    while (objects_.count(next_id_)) ++next_id_;
    ObjectID sid = next_id_++;
    Object stream{sid, object_class::kStream, id, {}, {}, {}, false, false, {}, spec.source, s.key, false};
    stream.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class::kStream;
    stream.props[{sel::kOwner, scope::kGlobal, kElementMain}] = id;
    objects_.emplace(sid, std::move(stream));
    (s.input ? dev.input_streams : dev.output_streams).push_back(sid);
  }
  objects_.emplace(id, std::move(dev));
  device_order_.push_back(id);
  return id;
}

void World::unplug(ObjectID device) {
  // The device's IO ends first (its clients hear of it), without the world lock: the IO thread may
  // be reading properties.
  io_unplugged(device);
  std::lock_guard lock(mutex_);
  auto* dev = find_locked(device);
  // Also rejects streams, taps and aggregate devices, which have their own ways out of the table.
  if (dev == nullptr || dev->cls != object_class::kDevice) throw std::invalid_argument("unplug: no such device");
  for (auto s : dev->input_streams) objects_.erase(s);
  for (auto s : dev->output_streams) objects_.erase(s);
  // Comes after the two loops because dev points into this map entry and they read its stream
  // lists.
  objects_.erase(device);
  // Must precede the elections below: they look up every ID in device_order_ and use the result
  // without a null check.
  std::erase(device_order_, device);
  if (default_input_ == device) reelect_default_locked(true);
  if (default_output_ == device) reelect_default_locked(false);
}

// Picks the first visible device in list order that has streams in the wanted direction, so
// move_device influences the outcome. If none qualifies, the default becomes kUnknownObject.
void World::reelect_default_locked(bool input) {
  ObjectID chosen = kUnknownObject;
  for (auto id : device_order_) {
    auto* d = find_locked(id);
    auto hidden = d->props.find({sel::kHidden, scope::kGlobal, kElementMain});
    // A stored hidden property wins. Sourced devices normally have none, and their source may not
    // be asked under the lock, so the flag copied at publication is used for them.
    bool is_hidden = hidden != d->props.end() ? hidden->second == Value(std::uint32_t(1)) : d->hidden;
    if (!is_hidden && has_streams_locked(id, input)) {
      chosen = id;
      break;
    }
  }
  (input ? default_input_ : default_output_) = chosen;
}

// Writes straight into the table, past rules, counters and the checks in write_locked. On a
// sourced object the stored value hides the source's from then on. Values that read_locked
// computes, such as the system's device list, are not affected.
void World::set_property(ObjectID object, const Address& address, Value value) {
  std::lock_guard lock(mutex_);
  auto* o = find_locked(object);
  if (o == nullptr) throw std::invalid_argument("set_property: no such object");
  o->props[{address.selector, address.scope, address.element}] = std::move(value);
}

// An unknown object or property is ignored. On a sourced object, removing an override lets the
// source answer again.
void World::remove_property(ObjectID object, const Address& address) {
  std::lock_guard lock(mutex_);
  if (auto* o = find_locked(object)) o->props.erase({address.selector, address.scope, address.element});
}

void World::move_device(ObjectID device, std::size_t position) {
  std::lock_guard lock(mutex_);
  auto it = std::find(device_order_.begin(), device_order_.end(), device);
  if (it == device_order_.end()) throw std::invalid_argument("move_device: no such device");
  device_order_.erase(it);
  // The position refers to the list without the device and is capped at its end. From 5, 7, 9,
  // moving 5 to position 1 gives 7, 5, 9; moving it to position 10 gives 7, 9, 5.
  device_order_.insert(device_order_.begin() + std::min(position, device_order_.size()), device);
}

// Sets the default directly, whatever the policy says; kUnknownObject clears it. Adding a device
// does not make it a default, so a test that needs one calls this.
void World::set_default(bool input, ObjectID device) {
  std::lock_guard lock(mutex_);
  if (device != kUnknownObject && !has_streams_locked(device, input))
    throw std::invalid_argument("set_default: the device has no streams in that direction");
  (input ? default_input_ : default_output_) = device;
}

ObjectID World::default_device(bool input) const {
  std::lock_guard lock(mutex_);
  return input ? default_input_ : default_output_;
}

// The status matters only under Reject. The policy governs writes made through set(), not
// set_default or the election after an unplug.
void World::set_default_policy(bool input, DefaultPolicy policy, Status reject_status) {
  std::lock_guard lock(mutex_);
  (input ? input_policy_ : output_policy_) = policy;
  (input ? input_reject_ : output_reject_) = reject_status;
}

std::vector<ObjectID> World::devices() const {
  std::lock_guard lock(mutex_);
  return device_order_;
}

std::vector<ObjectID> World::streams(ObjectID device, FourCC sc) const {
  std::lock_guard lock(mutex_);
  auto* d = find_locked(device);
  if (d == nullptr) return {};
  if (sc == scope::kInput) return d->input_streams;
  if (sc == scope::kOutput) return d->output_streams;
  // Any scope other than input or output yields both lists, inputs first, in the same order
  // read_locked uses.
  auto all = d->input_streams;
  all.insert(all.end(), d->output_streams.begin(), d->output_streams.end());
  return all;
}

// Stored UIDs are compared first, under the lock, and sourced devices are only collected. A stored
// match therefore wins even over a sourced device that stands earlier in the list.
ObjectID World::device_by_uid(const std::string& uid) const {
  std::vector<std::pair<ObjectID, Delegate>> sourced;
  {
    std::lock_guard lock(mutex_);
    for (auto id : device_order_) {
      if (auto d = delegate_locked(id, {sel::kDeviceUID})) {
        sourced.emplace_back(id, std::move(*d));
        continue;
      }
      auto& props = objects_.at(id).props;
      auto it = props.find({sel::kDeviceUID, scope::kGlobal, kElementMain});
      if (it != props.end() && it->second == Value(uid)) return id;
    }
  }
  // Asked without the world lock, as every read of a source is.
  for (auto& [id, d] : sourced) {
    Value v;
    if (d.source->read(d.key, {sel::kDeviceUID}, v) == status::kOk && v == Value(uid)) return id;
  }
  return kUnknownObject;
}

bool World::exists(ObjectID object) const {
  std::lock_guard lock(mutex_);
  return find_locked(object) != nullptr;
}

bool World::is_loopback(ObjectID device) const {
  std::lock_guard lock(mutex_);
  auto* d = find_locked(device);
  return d != nullptr && d->loopback;
}

// The pointer is good only while mutex_ stays held. Inserting into the map leaves it valid, but
// another thread could erase the object once the lock is gone.
const World::Object* World::find_locked(ObjectID id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}
World::Object* World::find_locked(ObjectID id) {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

// Only plain devices qualify. An aggregate device has a different class, so it can be neither set
// nor elected as a default.
bool World::has_streams_locked(ObjectID device, bool input) const {
  auto* d = find_locked(device);
  return d != nullptr && d->cls == object_class::kDevice && !(input ? d->input_streams : d->output_streams).empty();
}

// ---- client objects and resources

ObjectID World::create_client_object(FourCC object_class, std::string label) {
  std::lock_guard lock(mutex_);
  while (objects_.count(next_id_)) ++next_id_;
  ObjectID id = next_id_++;
  // The first of the two flags is client_created. It makes audit() list the object and lets
  // destroy_client_object remove it.
  Object o{id, object_class, kSystemObject, {}, {}, {}, true, false, std::move(label), {}, 0, false};
  o.props[{sel::kClass, scope::kGlobal, kElementMain}] = object_class;
  objects_.emplace(id, std::move(o));
  return id;
}

Status World::destroy_client_object(ObjectID object) {
  std::lock_guard lock(mutex_);
  auto* o = find_locked(object);
  // Objects the world made itself are refused like unknown ones, so audio code cannot destroy a
  // device this way. A second destroy of the same object also gets kBadObject.
  if (o == nullptr || !o->client_created) return status::kBadObject;
  objects_.erase(object);
  return status::kOk;
}

std::uint64_t World::open_resource(std::string description) {
  std::lock_guard lock(mutex_);
  // Numbering starts at 1, so 0 is never a valid record.
  auto id = next_resource_++;
  resources_.emplace(id, std::move(description));
  return id;
}

void World::close_resource(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Closing an unknown or already closed record does nothing.
  resources_.erase(id);
}

// Only reads, so it can be called at any time without changing what teardown reports. The lock
// covers just the world's own tables; the queues and the real-time violations are kept outside the
// world.
std::vector<std::string> World::audit() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, o] : objects_)
      if (o.client_created) out.push_back(fmt::format("object {} {} ({}) not destroyed", id, fcc_text(o.cls), o.label));
    for (auto& [id, d] : resources_) out.push_back(fmt::format("{} still open", d));
  }
  for (auto& q : queues_with_pending_blocks()) out.push_back(std::move(q));
  for (auto& call : realtime::violations()) out.push_back(fmt::format("real-time thread called {}", call));
  return out;
}

// ---- rules

World::RuleId World::add_rule(Phase phase, const Match& match, int times, Status status, std::function<void()> hook) {
  // Rules keep the order in which they were added, which decides both the order of hooks and which
  // fault comes first. A negative count never runs out; a count of 0 never fires.
  std::lock_guard lock(mutex_);
  RuleId id = next_rule_++;
  rules_.push_back(Rule{id, phase, match, times, status, std::move(hook)});
  return id;
}

World::RuleId World::fail_get(const Match& m, Status s, int times) { return add_rule(Phase::FailGet, m, times, s, {}); }
World::RuleId World::fail_set(const Match& m, Status s, int times) { return add_rule(Phase::FailSet, m, times, s, {}); }
World::RuleId World::before_get(const Match& m, std::function<void()> h, int times) {
  return add_rule(Phase::BeforeGet, m, times, 0, std::move(h));
}
World::RuleId World::after_get(const Match& m, std::function<void()> h, int times) {
  return add_rule(Phase::AfterGet, m, times, 0, std::move(h));
}
World::RuleId World::before_set(const Match& m, std::function<void()> h, int times) {
  return add_rule(Phase::BeforeSet, m, times, 0, std::move(h));
}
World::RuleId World::after_set(const Match& m, std::function<void()> h, int times) {
  return add_rule(Phase::AfterSet, m, times, 0, std::move(h));
}

void World::remove_rule(RuleId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(rules_, [&](const Rule& r) { return r.id == id; });
}

void World::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Returns every matching hook, in order of addition, for the caller to run unlocked. Counts are
// used up here, before the hooks run, so a hook meant for one call can make the same call itself
// without being triggered again.
std::vector<std::function<void()>> World::take_hooks(Phase phase, ObjectID object, const Address& address) {
  std::lock_guard lock(mutex_);
  std::vector<std::function<void()>> out;
  for (auto& r : rules_) {
    if (r.phase != phase || r.times == 0 || !matches(r.match, object, address)) continue;
    // Copied rather than moved: a persistent rule needs its hook again, and the hook may remove
    // its own rule while it runs.
    out.push_back(r.hook);
    if (r.times > 0) --r.times;
  }
  // Used-up rules go after the loop, because erasing inside it would invalidate the iteration.
  std::erase_if(rules_, [](const Rule& r) { return r.times == 0; });
  return out;
}

// The caller must hold mutex_. Only the first matching rule applies and is counted: with a rule
// for two calls added before one for a single call, calls one and two get the first status, call
// three the second, and call four runs normally.
std::optional<Status> World::take_fault(Phase phase, ObjectID object, const Address& address) {
  for (auto& r : rules_) {
    if (r.phase != phase || r.times == 0 || !matches(r.match, object, address)) continue;
    Status s = r.status;
    // Erasing shifts the elements and leaves r unusable, hence the status saved beforehand, the ID
    // captured by value and the immediate return.
    if (r.times > 0 && --r.times == 0) std::erase_if(rules_, [id = r.id](const Rule& x) { return x.id == id; });
    return s;
  }
  return std::nullopt;
}

// Adds up all scopes and elements of the selector. Calls that a fault answered are included; has()
// is not counted.
int World::get_count(FourCC selector, ObjectID object) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& [k, c] : gets_)
    if (k.first == selector && (object == kUnknownObject || k.second == object)) n += c;
  return n;
}

int World::set_count(FourCC selector, ObjectID object) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (auto& [k, c] : sets_)
    if (k.first == selector && (object == kUnknownObject || k.second == object)) n += c;
  return n;
}

// ---- the calls

Status World::get(ObjectID object, const Address& address, Value& out) {
  // Reported on every call, even if the lock would be free, since a real-time thread must not risk
  // waiting for it.
  realtime::report("a property read (the world lock)");
  for (auto& h : take_hooks(Phase::BeforeGet, object, address)) h();
  Status s = status::kOk;
  // Holds a shared reference, so the source stays alive even if the device is unplugged between
  // releasing the lock and asking it.
  std::optional<Delegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // Counted before the fault check, and after the before-hooks, whose own reads add to the same
    // counters.
    ++gets_[{address.selector, object}];
    auto fault = take_fault(Phase::FailGet, object, address);
    if (fault)
      s = *fault;
    else if (!(delegate = delegate_locked(object, address)))
      s = read_locked(object, address, out);
  }
  // The source runs without the world lock: it may call back into the world.
  if (delegate) s = delegate->source->read(delegate->key, address, out);
  // Runs after failures and injected faults as well. The status is already settled, so what a hook
  // changes shows only in later calls.
  for (auto& h : take_hooks(Phase::AfterGet, object, address)) h();
  return s;
}

Status World::set(ObjectID object, const Address& address, const Value& in) {
  realtime::report("a property write (the world lock)");
  for (auto& h : take_hooks(Phase::BeforeSet, object, address)) h();
  Status s = status::kOk;
  std::optional<Delegate> delegate;
  {
    std::lock_guard lock(mutex_);
    ++sets_[{address.selector, object}];
    auto fault = take_fault(Phase::FailSet, object, address);
    if (fault)
      s = *fault;
    else if (!(delegate = delegate_locked(object, address)))
      s = write_locked(object, address, in);
  }
  // An injected fault leaves delegate empty, so the source never learns of a write that was made
  // to fail.
  if (delegate) s = delegate->source->write(delegate->key, address, in);
  for (auto& h : take_hooks(Phase::AfterSet, object, address)) h();
  return s;
}

// Tests for existence by reading and discarding the value. Hooks, faults and counters play no
// part, so a property with a failing read rule still shows as present.
bool World::has(ObjectID object, const Address& address) {
  realtime::report("a property read (the world lock)");
  Value ignored;
  std::optional<Delegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (!(delegate = delegate_locked(object, address))) return read_locked(object, address, ignored) == status::kOk;
  }
  return delegate->source->read(delegate->key, address, ignored) == status::kOk;
}

std::optional<World::Delegate> World::delegate_locked(ObjectID object, const Address& a) const {
  auto* o = find_locked(object);
  if (o == nullptr || !o->source) return std::nullopt;
  // The world keeps the structure (streams, class, owner) and whatever a test set on the object.
  if (o->cls == object_class::kDevice && a.selector == sel::kStreams) return std::nullopt;
  // Must look up the same two keys as read_locked. If they differed, a value set by a test could
  // be ignored, or the world could be asked for something only the source knows.
  for (auto key : {Key{a.selector, a.scope, a.element}, Key{a.selector, scope::kGlobal, a.element}})
    if (o->props.count(key)) return std::nullopt;
  return Delegate{o->source, o->source_key};
}

// Computed answers come before stored ones, so a stored copy of a computed property is never
// returned. On failure out is left untouched.
Status World::read_locked(ObjectID object, const Address& a, Value& out) const {
  auto* o = find_locked(object);
  if (o == nullptr) return status::kBadObject;
  if (o->cls == object_class::kSystem) {
    if (a.selector == sel::kDevices) {
      // Hidden devices are listed too; callers have to check the hidden property themselves.
      out = device_order_;
      return status::kOk;
    }
    if (a.selector == sel::kDefaultInput || a.selector == sel::kDefaultOutput) {
      ObjectID d = a.selector == sel::kDefaultInput ? default_input_ : default_output_;
      // With no device of that direction the system has no default to report.
      if (d == kUnknownObject) return status::kUnspecified;
      out = d;
      return status::kOk;
    }
  }
  if (o->cls == object_class::kTap && a.selector == sel::kTapFormat) {
    out = tap_format_locked(*o);
    return status::kOk;
  }
  if ((o->cls == object_class::kDevice || o->cls == object_class::kAggregateDevice) && a.selector == sel::kStreams) {
    if (a.scope == scope::kInput) {
      out = o->input_streams;
    } else if (a.scope == scope::kOutput) {
      out = o->output_streams;
    } else {
      auto all = o->input_streams;
      all.insert(all.end(), o->output_streams.begin(), o->output_streams.end());
      out = std::move(all);
    }
    return status::kOk;
  }
  // A property stored for the global scope answers every scope, as scope-independent ones do.
  for (auto key : {Key{a.selector, a.scope, a.element}, Key{a.selector, scope::kGlobal, a.element}}) {
    auto it = o->props.find(key);
    if (it != o->props.end()) {
      out = it->second;
      return status::kOk;
    }
  }
  return status::kUnknownProperty;
}

Status World::write_locked(ObjectID object, const Address& a, const Value& in) {
  auto* o = find_locked(object);
  if (o == nullptr) return status::kBadObject;
  if (o->cls == object_class::kSystem && (a.selector == sel::kDefaultInput || a.selector == sel::kDefaultOutput)) {
    bool input = a.selector == sel::kDefaultInput;
    auto* id = std::get_if<std::uint32_t>(&in);
    // The checks run from value type to device to direction, each with its own status, and the
    // policy comes last. A Reject policy therefore shows only for a write that would otherwise
    // have succeeded.
    if (id == nullptr) return status::kBadPropertySize;
    auto* dev = find_locked(*id);
    if (dev == nullptr || dev->cls != object_class::kDevice) return status::kBadDevice;
    if (!has_streams_locked(*id, input)) return status::kIllegalOperation;
    switch (input ? input_policy_ : output_policy_) {
      case DefaultPolicy::Reject:
        return input ? input_reject_ : output_reject_;
      // Reports success without changing anything, so a caller notices only by reading the default
      // back.
      case DefaultPolicy::AcceptUnconfirmed:
        return status::kOk;
      case DefaultPolicy::Accept:
        (input ? default_input_ : default_output_) = *id;
        return status::kOk;
    }
  }
  if (o->cls == object_class::kTap && a.selector == sel::kTapDescription) return write_tap_locked(*o, a, in);
  Value ignored;
  // The read serves as an existence test: a property that is there but cannot be written gets a
  // different status from one that is absent.
  if (read_locked(object, a, ignored) == status::kUnknownProperty) return status::kUnknownProperty;
  return status::kUnsupportedOperation;
}

// ---- presets

namespace presets {

// Has one mono input stream and nothing else, so it can become the default input but set_default
// refuses it as output.
DeviceSpec builtin_microphone(std::string name) {
  DeviceSpec d;
  d.name = std::move(name);
  // The UID is fixed. With two of these in one world, device_by_uid finds the one that comes first
  // in the device list.
  d.uid = "BuiltInMicrophoneDevice";
  d.transport = transport::kBuiltIn;
  d.input_data_source = data_source::kInternalMicrophone;
  d.streams = {{true, terminal::kMicrophone, 1}};
  return d;
}

DeviceSpec builtin_speaker(std::string name) {
  DeviceSpec d;
  d.name = std::move(name);
  d.uid = "BuiltInSpeakerDevice";
  d.transport = transport::kBuiltIn;
  d.output_data_source = data_source::kInternalSpeaker;
  d.streams = {{false, terminal::kSpeaker, 2}};
  return d;
}

DeviceSpec usb_headset(std::string name, std::string uid) {
  DeviceSpec d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.transport = transport::kUSB;
  // Both directions belong to one device, mono in and stereo out, so it can be default input and
  // output at once, and unplugging it can move both defaults.
  d.streams = {{true, terminal::kUsbHeadset, 1}, {false, terminal::kUsbHeadset, 2}};
  return d;
}

DeviceSpec virtual_microphone() {
  DeviceSpec d;
  d.name = "Orvenna Microphone";
  d.uid = "OrvennaMicrophone_UID";
  d.transport = transport::kVirtual;
  // Input and output both have two channels, so what is played maps straight onto what is heard.
  d.streams = {{true, terminal::kMicrophone, 2}, {false, terminal::kSpeaker, 2}};
  d.loopback = true;
  return d;
}

}  // namespace presets

}  // namespace platform::audio
