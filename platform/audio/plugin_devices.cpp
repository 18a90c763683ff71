/*
 * Carries devices between plug-in libraries and the simulated audio system. World::load_plugin
 * builds a HostedPlugIn, and its publish() mirrors the plug-in's device list into the world and
 * keeps following it through notifications. Property requests for those devices reach the library
 * through PlugInObjects, while DeviceIO passes samples straight to the host on a timeline all
 * clients of one plug-in share. Unloading runs in a fixed order: mark closing, stop IO, drop the
 * handler, detach the property source, and only then close the library. The rest finds the folders
 * bundles come from and reloads one of them when a restart request appears there.
 */
#include "platform/audio/plugin_devices.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/audio/world.hpp"
#include "platform/plugin_host/host.hpp"

namespace platform::audio {

namespace host = platform::plugin_host;
using namespace hal;

namespace {

// Bundles hosted now, by identifier: a second load would share the first one's process-wide state.
std::mutex g_hosted_mutex;
std::set<std::string> g_hosted;
// Hosted plug-ins that need the queue's own thread, guarded by g_hosted_mutex like the set above.
// Going from 0 to 1 turns the thread on and going back to 0 turns it off, so every increment needs
// exactly one decrement, on a failed load as well.
int g_threaded_users = 0;

OvPropertyAddress ov_address(const Address& a) { return OvPropertyAddress{a.selector, a.scope, a.element}; }

// The form in which a property's value crosses the plug-in boundary, which decides how read()
// fetches and converts it.
enum class Shape { Text, Real, Format, ObjectList, Word };

// A selector not listed here counts as a 32-bit word. read() checks the size the plug-in reports
// before trusting that, so a new property of another form needs a case here or it answers
// kUnsupportedOperation.
Shape shape_of(FourCC selector) {
  switch (selector) {
    case kOvPropName:
    case kOvPropManufacturer:
    case kOvPropModelName:
    case kOvPropDeviceUID:
    case kOvPropModelUID:
    case kOvPropBoxUID:
    case kOvPropSerialNumber:
    case kOvPropFirmwareVersion:
    case kOvPropIcon:
      return Shape::Text;
    case kOvPropNominalSampleRate:
      return Shape::Real;
    case kOvPropVirtualFormat:
    case kOvPropPhysicalFormat:
      return Shape::Format;
    // Lists of the plug-in's own object IDs mean nothing in the world; the world answers the streams.
    case kOvPropOwnedObjects:
    case kOvPropRelatedDevices:
    case kOvPropControlList:
    case kOvPropDeviceList:
    case kOvPropBoxList:
    case kOvPropBoxDeviceList:
    case kOvPropStreams:
      return Shape::ObjectList;
    default:
      return Shape::Word;
  }
}

}  // namespace

// The world's view of one plug-in's objects. Detached at unload, after which every call answers
// kBadObject instead of reaching an unloaded library.
class PlugInObjects final : public ObjectSource {
 public:
  explicit PlugInObjects(host::PlugIn& plugin) : plugin_(&plugin) {}

  // Takes the lock exclusively, so it waits for reads and writes already inside the plug-in. Once
  // it returns, none of them can still be using the pointer.
  void detach() {
    std::unique_lock lock(mutex_);
    plugin_ = nullptr;
  }

  // The shared lock lets several properties be read at once while holding off detach() until each
  // has finished with the plug-in.
  Status read(std::uint32_t key, const Address& address, Value& out) override {
    std::shared_lock lock(mutex_);
    if (plugin_ == nullptr) return status::kBadObject;
    const auto a = ov_address(address);
    switch (shape_of(address.selector)) {
      case Shape::Text: {
        OvRef ref = nullptr;
        std::uint32_t got = 0;
        Status s = plugin_->get(key, a, &ref, sizeof ref, &got);
        if (s != status::kOk) return s;
        // The reference belongs to this scope from here on, whichever return is taken. The text
        // must therefore be copied into `out` before the scope ends, as the std::string
        // constructions below do.
        auto owned = host::Ref::adopt(ref);
        // A null reference with a good status is an answer without a value, not a failure: the
        // caller gets kOk and an empty variant.
        if (ref == nullptr) {
          out = std::monostate{};
        } else if (const char* text = ovplat_string_utf8(ref)) {
          out = std::string(text);
        } else if (const char* path = ovplat_url_path(ref)) {
          out = std::string(path);
        } else {
          return status::kBadPropertySize;
        }
        return status::kOk;
      }
      case Shape::Real: {
        double v = 0;
        Status s = plugin_->get_value(key, a, &v);
        if (s == status::kOk) out = v;
        return s;
      }
      case Shape::Format: {
        OvStreamFormat f{};
        Status s = plugin_->get_value(key, a, &f);
        if (s != status::kOk) return s;
        out = StreamFormat{f.sampleRate,      f.formatID,      f.formatFlags,      f.bytesPerPacket,
                           f.framesPerPacket, f.bytesPerFrame, f.channelsPerFrame, f.bitsPerChannel};
        return status::kOk;
      }
      case Shape::ObjectList:
        // Tells a list the plug-in does have, which is refused, from one it does not know.
        return plugin_->has(key, a) ? status::kUnsupportedOperation : status::kUnknownProperty;
      // The size is asked first because this is also the fallback for unlisted selectors: an
      // 8-byte value, for example, is turned down before anything is read into the 4-byte
      // variable.
      case Shape::Word: {
        std::uint32_t size = 0;
        Status s = plugin_->size(key, a, &size);
        if (s != status::kOk) return s;
        // Values of other sizes (channel layouts, ranges) have no typed form in the simulated layer.
        if (size != sizeof(std::uint32_t)) return status::kUnsupportedOperation;
        std::uint32_t v = 0;
        s = plugin_->get_value(key, a, &v);
        if (s == status::kOk) out = v;
        return s;
      }
    }
    return status::kUnspecified;
  }

  // Chooses the conversion by the type held in `in`, not by the selector, so a value of the wrong
  // type for a property is passed on for the plug-in to judge. An empty variant matches no branch
  // and ends as kBadPropertySize.
  Status write(std::uint32_t key, const Address& address, const Value& in) override {
    std::shared_lock lock(mutex_);
    if (plugin_ == nullptr) return status::kBadObject;
    const auto a = ov_address(address);
    if (auto* v = std::get_if<std::uint32_t>(&in)) return plugin_->set_value(key, a, *v);
    if (auto* v = std::get_if<double>(&in)) return plugin_->set_value(key, a, *v);
    if (auto* f = std::get_if<StreamFormat>(&in)) {
      OvStreamFormat o{f->sample_rate,        f->format_id,         f->format_flags,
                       f->bytes_per_packet,   f->frames_per_packet, f->bytes_per_frame,
                       f->channels_per_frame, f->bits_per_channel,  0};
      return plugin_->set_value(key, a, o);
    }
    if (auto* t = std::get_if<std::string>(&in)) {
      // The property's data is the reference itself, so its address and pointer size are passed,
      // not the characters. `ref` keeps the string alive until the call has returned.
      auto ref = host::Ref::adopt(ovplat_string_create(t->c_str()));
      OvRef raw = ref.get();
      return plugin_->set(key, a, &raw, sizeof raw);
    }
    return status::kBadPropertySize;
  }

 private:
  std::shared_mutex mutex_;
  host::PlugIn* plugin_;
};

// ---- HostedPlugIn

HostedPlugIn::HostedPlugIn(World& world, const std::filesystem::path& bundle_folder)
    : world_(world), folder_(bundle_folder) {
  auto fail = [&](const std::string& why) -> std::runtime_error {
    return std::runtime_error(fmt::format("plug-in {}: {}", folder_.string(), why));
  };
  if (!std::filesystem::is_directory(folder_)) throw fail("no such bundle");
  try {
    identifier_ = host::Bundle::read(folder_).identifier;
  } catch (const host::HostError& e) {
    throw fail(e.what());
  }
  {
    std::lock_guard lock(g_hosted_mutex);
    // Checking and claiming are one step under the mutex, so of two threads loading the same
    // identifier only one gets past this line. From here on, a failure must give the identifier
    // back.
    if (!g_hosted.insert(identifier_).second) throw fail(fmt::format("{} is already hosted", identifier_));
  }
  // Counted before the library is loaded, so that unload() can report the difference: 10 objects
  // now and 13 after unloading are 3 left alive.
  baseline_objects_ = ovplat_live_objects();
  // On the manual clock a test decides when queued blocks run; otherwise the queue's thread does.
  threaded_ = audio_clock().mode() != ClockMode::Manual;
  try {
    if (threaded_) {
      std::lock_guard lock(g_hosted_mutex);
      if (g_threaded_users++ == 0) ovplat_queue_set_threaded(true);
    }
    plugin_ = std::make_unique<host::PlugIn>();
    plugin_->load(folder_);
  } catch (const std::exception& e) {
    // The destructor does not run when a constructor throws, so everything claimed so far is
    // undone here: the host goes first, then the identifier, then the share in the queue's thread.
    plugin_.reset();
    std::lock_guard lock(g_hosted_mutex);
    g_hosted.erase(identifier_);
    if (threaded_ && --g_threaded_users == 0) ovplat_queue_set_threaded(false);
    throw fail(e.what());
  }
  // Shared with the world through every SourcedDevice, so it may outlive this object; detach() is
  // what cuts it off from the plug-in.
  objects_ = std::make_shared<PlugInObjects>(*plugin_);
}

HostedPlugIn::~HostedPlugIn() { unload(); }

bool HostedPlugIn::loaded() const {
  std::lock_guard lock(mutex_);
  return !closing_ && plugin_ && plugin_->loaded();
}

// Needs the object to be owned by a shared_ptr already, since weak_from_this() would otherwise
// yield an empty pointer and changes would go unnoticed. The handler holds only a weak pointer
// because the host that stores it is owned by this object. It is installed before the first sync
// so that a change in between is not missed.
void HostedPlugIn::publish() {
  std::weak_ptr<HostedPlugIn> self = weak_from_this();
  plugin_->on_notification([self](const host::Notification& n) {
    if (n.object != kOvObjectPlugIn) return;
    bool devices_changed = false;
    for (auto& a : n.addresses) devices_changed = devices_changed || a.selector == kOvPropDeviceList;
    if (!devices_changed) return;
    // Nothing may unwind into the plug-in's code.
    try {
      if (auto p = self.lock()) p->sync_devices();
    } catch (...) {
    }
  });
  sync_devices();
}

// Compares the plug-in's list with what is published and applies the difference. With 2 and 5
// published and 5 and 7 reported, 2 is unplugged, 5 keeps its world device and 7 is added. Running
// it again on an unchanged list does nothing. The mutex is held throughout, so two notifications
// cannot publish the same device twice.
void HostedPlugIn::sync_devices() {
  // A notification can still be running on the queue's thread when the world unloads the plug-in:
  // it must see the plug-in closing before it calls through it.
  std::lock_guard lock(mutex_);
  if (closing_) return;
  std::vector<std::uint32_t> reported;
  try {
    reported = plugin_->get_ids(kOvObjectPlugIn, host::address(kOvPropDeviceList));
  } catch (const host::HostError&) {
    reported.clear();  // a list that cannot be read publishes nothing
  }
  for (auto it = published_.begin(); it != published_.end();) {
    if (std::find(reported.begin(), reported.end(), it->first) != reported.end()) {
      ++it;
      continue;
    }
    // The stream IDs are looked up while the device is still plugged in, as their keys have to go
    // along with the device's own.
    for (auto s : world_.streams(it->second, scope::kWildcard)) keys_.erase(s);
    keys_.erase(it->second);
    if (world_.exists(it->second)) world_.unplug(it->second);  // a test may have unplugged it already
    it = published_.erase(it);
  }
  for (auto id : reported) {
    if (published_.count(id)) continue;
    SourcedDevice spec;
    spec.source = objects_;
    spec.key = id;
    std::uint32_t hidden = 0;
    // A device that cannot answer the question is published as visible.
    spec.hidden = plugin_->get_value(id, host::address(kOvPropIsHidden), &hidden) == kOvNoError && hidden != 0;
    // Input streams are gathered first to match the order in which the world lists them, which the
    // pairing by position below depends on. A direction whose list cannot be read is left without
    // streams, and the device is still published.
    for (bool input : {true, false}) {
      std::vector<std::uint32_t> streams;
      try {
        streams = plugin_->get_ids(id, host::address(kOvPropStreams, input ? kOvScopeInput : kOvScopeOutput));
      } catch (const host::HostError&) {
      }
      for (auto s : streams) spec.streams.push_back({input, s});
    }
    auto device = world_.add_sourced_device(spec);
    published_[id] = device;
    keys_[device] = id;
    // Pairs world streams with plug-in streams by position. If the plug-in has input stream 3 and
    // output stream 4, the first world stream maps to 3 and the second to 4. The loop stops at the
    // shorter list.
    auto world_streams = world_.streams(device, scope::kWildcard);
    // The world lists input streams first, then output streams, in the order it was given.
    for (std::size_t i = 0; i < world_streams.size() && i < spec.streams.size(); ++i)
      keys_[world_streams[i]] = spec.streams[i].key;
  }
}

// Follows the map's order, which is ascending by the plug-in's device ID.
std::vector<hal::ObjectID> HostedPlugIn::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<hal::ObjectID> out;
  for (auto& [id, device] : published_) out.push_back(device);
  return out;
}

std::uint32_t HostedPlugIn::plugin_object(hal::ObjectID world_object) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(world_object);
  return it == keys_.end() ? 0 : it->second;
}

// The plug-in is started first, so a refusal leaves the counts and the timeline untouched. The sum
// runs over all its devices: if a client starts at 5 s and another, on a second device, at 7 s,
// the anchor stays at 5 s. Once every client has stopped, the next start sets a new anchor.
hal::Status HostedPlugIn::start_client(std::uint32_t device, Instant now) {
  std::lock_guard lock(mutex_);
  if (closing_) return status::kNotRunning;
  Status s = plugin_->start_io(device);
  if (s != kOvNoError) return s;
  int running = 0;
  for (auto& [d, n] : clients_) running += n;
  if (running == 0) anchor_ns_.store(now.time_since_epoch().count(), std::memory_order_release);
  ++clients_[device];
  return status::kOk;
}

// Does nothing once the plug-in is closing, because unload() has already stopped every counted
// client, and a DeviceIO may be destroyed after that.
void HostedPlugIn::stop_client(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(device);
  if (closing_ || it == clients_.end() || it->second == 0) return;
  plugin_->stop_io(device);
  --it->second;
}

std::vector<std::string> HostedPlugIn::unload() {
  {
    // The lock covers only the closing mark and the stopping of IO. It must be free again before
    // the library is unloaded, since that waits for a queued block which may itself be waiting for
    // this mutex in sync_devices(). A second call finds `closing_` set and returns an empty list.
    std::lock_guard lock(mutex_);
    if (closing_ || !plugin_) return {};
    closing_ = true;
    // IO a client left running is stopped here; the world's audit names the client.
    for (auto& [device, n] : clients_)
      for (; n > 0; --n) plugin_->stop_io(device);
  }
  plugin_->on_notification({});
  objects_->detach();
  // Runs the plug-in's queued blocks and waits for one in flight, then closes the library; the
  // host stays in place meanwhile, as a block in flight may still reach it.
  plugin_->unload();
  plugin_.reset();
  std::vector<std::string> left;
  // Counted after the library is closed, so that whatever it releases while unloading is not
  // reported.
  auto live = ovplat_live_objects();
  if (live > baseline_objects_)
    left.push_back(fmt::format("plug-in {} left {} platform object(s) alive", identifier_, live - baseline_objects_));
  std::lock_guard lock(g_hosted_mutex);
  // The identifier is freed last: until the library is gone, a new load of the same bundle would
  // share its state.
  g_hosted.erase(identifier_);
  if (threaded_ && --g_threaded_users == 0) ovplat_queue_set_threaded(false);
  return left;
}

std::size_t run_plugin_queue() { return ovplat_queue_run_due(); }

namespace {
// For a program at /opt/app/bin/prog and the name "tools", tries /opt/app/bin/tools, then
// /opt/app/tools. When neither exists the first is returned anyway, so callers must cope with a
// missing folder. If the executable's path cannot be read, the bare name is returned, relative to
// the working directory.
std::filesystem::path program_folder(const char* name) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  auto dir = exe.parent_path();
  for (auto candidate : {dir / name, dir.parent_path() / name})
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  return dir / name;
}
}  // namespace

std::filesystem::path program_plugin_folder() { return program_folder("plugins"); }
std::filesystem::path program_tool_folder() { return program_folder("tools"); }

// The first usable source wins, and an empty variable counts as unset. XDG_DATA_HOME is also
// passed over when it is not an absolute path.
std::filesystem::path system_root() {
  if (const char* root = std::getenv("OV_AUDIO_SYSTEM_ROOT"); root != nullptr && *root != '\0') return root;
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    data = std::filesystem::path(home) / ".local" / "share";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    // Never a shared folder: whatever lies in the plug-in folder is loaded into the program.
    data = std::filesystem::path(pw->pw_dir) / ".local" / "share";
  } else {
    data = ".local/share";
  }
  return data / "orvenna-audio-system";
}

std::filesystem::path hal_plugin_folder() { return system_root() / "Plug-Ins" / "HAL"; }

void follow_restart_requests(World& world, std::filesystem::path folder, std::function<void(const std::string&)> log) {
  const auto root = system_root();
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    // Only the parents are made this way, with default permissions. The root itself is made by
    // mkdir so that it has mode 0700 from the start, and EEXIST is accepted because another
    // process may have created it meanwhile.
    std::filesystem::create_directories(root.parent_path(), ec);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error(fmt::format("audio server: cannot create {}: {}", root.string(), std::strerror(errno)));
  }
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("audio server: inotify: {}", std::strerror(errno)));
  // Watches the folder rather than the file, which need not exist yet. Both a rename into the
  // folder and a file written there directly are noticed.
  if (::inotify_add_watch(fd, root.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    // Saved first, because close() may overwrite errno before the message is built.
    const int e = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("audio server: cannot watch {}: {}", root.string(), std::strerror(e)));
  }
  // The thread is detached and keeps a reference to the world, so nothing joins it and it ends
  // only when reading fails.
  std::thread([fd, &world, folder = std::move(folder), log = std::move(log)] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // One read can return several events; however many of them are requests, they lead to a
      // single restart.
      bool restart = false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The name is padded with null bytes up to `len`, so the view is built from the C string
        // and ends at the first of them.
        if (event->len > 0 && std::string_view(event->name) == kRestartRequestFile) restart = true;
        // Records vary in length: with a 16-byte header and a name padded to 32 bytes, the next
        // one starts 48 bytes further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!restart) continue;
      log("audio server restarted: reloading " + folder.string());
      for (const auto& line : world.restart_plugin_folder(folder)) log(line);
    }
  }).detach();
}

// ---- World's plug-in calls

std::vector<ObjectID> World::load_plugin(const std::filesystem::path& bundle_folder) {
  auto plugin = std::make_shared<HostedPlugIn>(*this, bundle_folder);
  {
    // Listed before publishing, so that plugin_of() can find the plug-in as soon as its devices
    // appear. The lock is released before publish(), which calls back into the world.
    std::lock_guard lock(mutex_);
    plugins_.push_back(plugin);
  }
  plugin->publish();
  return plugin->devices();
}

// Remembers a device that takes the bundle's place until restart_plugin_folder() loads the real
// one. A later call for the same path replaces the entry.
void World::note_plugin_stand_in(const std::filesystem::path& bundle_folder, ObjectID device) {
  std::lock_guard lock(mutex_);
  plugin_stand_ins_[bundle_folder] = device;
}

std::vector<std::string> World::restart_plugin_folder(const std::filesystem::path& folder) {
  std::vector<std::shared_ptr<HostedPlugIn>> going;
  {
    std::lock_guard lock(mutex_);
    for (auto it = plugins_.begin(); it != plugins_.end();) {
      // Paths are compared as written, so `folder` has to be spelled as it was at loading:
      // "/x/HAL/" does not match a bundle loaded from "/x/HAL".
      if ((*it)->folder().parent_path() == folder) {
        going.push_back(*it);
        // Taken off the list under the lock, then unplugged and unloaded outside it. The pointers
        // in `going` keep the plug-ins alive meanwhile.
        it = plugins_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> report;
  for (auto& p : going) {
    // Unplugged first: that ends the devices' IO, which plays through the library still loaded.
    for (auto d : p->devices()) {
      try {
        if (exists(d)) unplug(d);
      } catch (const std::invalid_argument&) {
        // A device-list change of the plug-in's own removed it meanwhile.
      }
    }
    for (auto& l : p->unload()) report.push_back(std::move(l));
    report.push_back(fmt::format("plug-in bundle {} unloaded", p->folder().string()));
  }
  std::vector<std::filesystem::path> bundles;
  std::error_code ec;
  // With the error code, a missing folder yields no entries instead of throwing, so the restart
  // then only unloads.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".driver" && entry.is_directory(ec)) bundles.push_back(entry.path());
  // Directory order is unspecified; sorting makes the loading order and the report repeatable.
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) {
    try {
      auto devices = load_plugin(bundle);
      report.push_back(fmt::format("plug-in bundle {} loaded; {} device(s)", bundle.string(), devices.size()));
    } catch (const std::exception& e) {
      report.push_back(e.what());
      continue;
    }
    std::optional<ObjectID> stand_in;
    {
      std::lock_guard lock(mutex_);
      if (auto it = plugin_stand_ins_.find(bundle); it != plugin_stand_ins_.end()) {
        stand_in = it->second;
        plugin_stand_ins_.erase(it);
      }
    }
    if (stand_in && exists(*stand_in)) unplug(*stand_in);
  }
  return report;
}

std::shared_ptr<HostedPlugIn> World::plugin_of(ObjectID device) const {
  std::vector<std::shared_ptr<HostedPlugIn>> plugins;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the plug-ins are asked without the world's mutex. Asking takes a plug-in's
    // own mutex, which sync_devices() holds while it calls into the world, and nesting the two in
    // opposite orders could deadlock.
    plugins = plugins_;
  }
  for (auto& p : plugins)
    if (p->plugin_object(device) != 0) return p;
  return nullptr;
}

// ---- DeviceIO

DeviceIO::DeviceIO(World& world, ObjectID device) : world_(world), plugin_(world.plugin_of(device)) {
  if (!plugin_) throw std::invalid_argument("DeviceIO: the device is not a plug-in's");
  // Kept as a plain pointer so that play() and record() reach the host without a lock.
  host_ = &plugin_->host();
  device_ = plugin_->plugin_object(device);
  // Only the first stream of each direction is used; a missing one leaves its ID at 0, which
  // play() and record() refuse.
  auto in = world.streams(device, scope::kInput), out = world.streams(device, scope::kOutput);
  if (!in.empty()) input_stream_ = plugin_->plugin_object(in.front());
  if (!out.empty()) output_stream_ = plugin_->plugin_object(out.front());
  StreamFormat format;
  // The output stream's format sets the channels and rate for both directions, with the input's as
  // fallback. If no format can be read, the defaults of 2 channels at 48000 stay.
  auto stream = !out.empty() ? out.front() : !in.empty() ? in.front() : kUnknownObject;
  if (stream != kUnknownObject && get_format(stream, {sel::kStreamFormat}, format) == status::kOk) {
    channels_ = format.channels_per_frame;
    rate_ = format.sample_rate;
  }
  Status s = plugin_->start_client(device_, audio_clock().now());
  if (s != status::kOk)
    throw std::runtime_error(fmt::format("DeviceIO: the plug-in refuses to start IO: {}", fcc_text(FourCC(s))));
  std::optional<std::string> name;
  get_string(device, {sel::kName}, name);
  resource_ = world.open_resource(fmt::format("IO client of plug-in device \"{}\"", name.value_or("?")));
}

DeviceIO::~DeviceIO() {
  plugin_->stop_client(device_);
  // The resource is closed only while the world that opened it is still the current one.
  if (World::current() == &world_) world_.close_resource(resource_);
}

// Half a second after the anchor at 48000 Hz is 500000000 x 48000 / 1e9 = frame 24000. A `now`
// earlier than the anchor gives a negative position.
std::int64_t DeviceIO::position(Instant now) const noexcept {
  auto elapsed = now.time_since_epoch().count() - plugin_->anchor_ns_.load(std::memory_order_acquire);
  return static_cast<std::int64_t>(static_cast<double>(elapsed) * rate_ / 1e9);
}

Status DeviceIO::play(Instant now, float* interleaved, std::uint32_t frames) noexcept {
  if (output_stream_ == 0) return status::kIllegalOperation;
  // With 480 frames at position 24000, the block is placed at 24480. The record() at position
  // 24960 reads from 24960 - 480 = 24480, the same block. Passing one `now` to both calls puts
  // them in the same cycle.
  const double p = static_cast<double>(position(now));
  return host_->write(device_, output_stream_, frames, host::CycleTimes{p, p - frames, p + frames}, interleaved);
}

Status DeviceIO::record(Instant now, float* interleaved, std::uint32_t frames) noexcept {
  if (input_stream_ == 0) return status::kIllegalOperation;
  const double p = static_cast<double>(position(now));
  return host_->read(device_, input_stream_, frames, host::CycleTimes{p, p - frames, p + frames}, interleaved);
}

}  // namespace platform::audio
