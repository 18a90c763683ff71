/*
 * Reads a JSON scenario and builds the simulated audio world from it. The text is parsed strictly,
 * then load checks the microphone, device and plug-in entries before it changes the world. It then
 * applies them in a fixed order: privacy, devices, plug-ins, defaults, applications. Defaults and
 * applications name devices by UID, so they are checked and applied last, when the devices exist;
 * an error there is thrown after the earlier parts are already in the world. Errors in the content
 * go through fail, which names the place in the scenario.
 */
#include "platform/audio/scenario.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/audio/processes.hpp"
#include "platform/workspace/applications.hpp"

namespace platform::audio {

namespace {

using nlohmann::json;

// Never returns, which lets callers such as code and source end in a call to it without a return
// value.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(fmt::format("scenario: {}: {}", where, what));
}

// A scenario is a handful of devices: anything nested deeper is not one, and would only cost stack.
constexpr int kMaxDepth = 32;

// Parses strictly: a key given twice in one object is refused (the library would keep the last one
// silently), and so is nesting past kMaxDepth.
json parse_strict(std::string_view text) {
  // Works as a stack: the back is the innermost open container. Lists push a set too, though it
  // stays empty, so that each end event pops exactly what its start pushed.
  std::vector<std::set<std::string>> keys;  // one set per open object or list
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // The depth counts the containers already open, so the outermost one arrives with 0. 32
        // nested levels pass and the 33rd is refused.
        if (depth >= kMaxDepth) fail("parse", fmt::format("nested deeper than {} levels", kMaxDepth));
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        keys.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false in second when the key is already in the innermost set. The same
        // key in a nested or neighbouring object is fine, since that object has its own set.
        if (!keys.back().insert(parsed.get<std::string>()).second)
          fail("parse", fmt::format("key \"{}\" appears twice in one object", parsed.get<std::string>()));
        break;
      case json::parse_event_t::value:
        break;
    }
    // True keeps the parsed element; false would make the library drop it from the result.
    return true;
  };
  // Only the library's own exceptions are reworded here. The runtime_error that fail throws from
  // the callback is not a json::exception, so it passes through unchanged.
  try {
    return json::parse(text, check);
  } catch (const json::exception& e) {
    fail("parse", e.what());
  }
}

// Refuses a misspelled key instead of ignoring it. A new scenario key must therefore be added to
// its caller's list as well as read there.
void only_keys(const json& j, const std::string& where, std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(where, "must be an object");
  std::set<std::string> allowed(keys.begin(), keys.end());
  for (auto& [k, v] : j.items())
    if (!allowed.count(k)) fail(where, fmt::format("unknown key \"{}\"", k));
}

// Accepts a code as a number or as text. 4294967295 is the largest number that passes. Negative
// numbers and fractions are not unsigned to the library, so they fall through to the last fail.
std::uint32_t code(const json& j, const std::string& where) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > 0xFFFFFFFFu) fail(where, "code out of range");
    return static_cast<std::uint32_t>(v);
  }
  if (j.is_string()) {
    auto s = j.get<std::string>();
    // The size counts bytes, not characters, so a text with one two-byte UTF-8 letter and three
    // ASCII letters is refused.
    if (s.size() != 4) fail(where, fmt::format("\"{}\" is not a four-character code", s));
    char c[5] = {s[0], s[1], s[2], s[3], 0};
    return hal::fcc(c);
  }
  fail(where, "a code must be a four-character text or a number");
}

// Only a missing key gives the fallback; a null or a 0 is present and is refused.
bool flag(const json& j, const char* key, bool fallback, const std::string& where) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_boolean()) fail(where, fmt::format("\"{}\" must be true or false", key));
  return j[key].get<bool>();
}

// {"sine": {"frequency": 440, "amplitude": 0.3}} or {"wav": "speech.wav", "optional": bool} (relative to the
// scenario). A missing optional file gives nothing to play (nullopt).
std::optional<Source> source(const json& j, const std::string& where, const std::filesystem::path& folder) {
  only_keys(j, where, {"sine", "wav", "optional"});
  if (j.size() != 1 && !(j.size() == 2 && j.contains("wav") && j.contains("optional")))
    fail(where, "give one of \"sine\" or \"wav\"");
  if (j.contains("sine")) {
    auto& s = j["sine"];
    only_keys(s, where + ".sine", {"frequency", "amplitude"});
    // Written as a negated comparison, so zero and negative values are both refused.
    if (!s.contains("frequency") || !s["frequency"].is_number() || !(s["frequency"].get<double>() > 0))
      fail(where + ".sine", "\"frequency\" must be positive");
    double amplitude = 0.5;
    if (s.contains("amplitude")) {
      if (!s["amplitude"].is_number()) fail(where + ".sine", "\"amplitude\" must be a number");
      amplitude = s["amplitude"].get<double>();
    }
    return Source::sine(s["frequency"].get<double>(), static_cast<float>(amplitude));
  }
  if (!j["wav"].is_string() || j["wav"].get<std::string>().empty()) fail(where, "\"wav\" must be a file path");
  // An absolute path in the scenario replaces the folder, as the path operator / does.
  const auto file = folder / j["wav"].get<std::string>();
  std::error_code ec;
  // With an error code, exists returns false instead of throwing, so a file that cannot be looked
  // up counts as missing. A file that exists but does not load is still an error, optional or not.
  if (flag(j, "optional", false, where) && !std::filesystem::exists(file, ec)) return std::nullopt;
  try {
    return Source::wav(file);
  } catch (const std::exception& e) {
    fail(where, e.what());
  }
}

// Builds a device description without touching the world, so load can refuse a bad scenario before
// it adds any device. Keys left out keep the defaults of DeviceSpec, or the fallbacks given here.
DeviceSpec device(const json& j, const std::string& where, const std::filesystem::path& folder) {
  only_keys(j, where,
            {"name", "uid", "transport", "hidden", "alive", "dataSource", "sampleRate", "loopback", "streams", "source",
             "record"});
  DeviceSpec d;
  // The key itself must be there: null leaves the name unset, which differs from an empty text,
  // and leaving the key out is refused.
  if (!j.contains("name")) fail(where, "\"name\" is required (null for a device without a name)");
  if (j["name"].is_string())
    d.name = j["name"].get<std::string>();
  else if (!j["name"].is_null())
    fail(where, "\"name\" must be a text or null");
  if (j.contains("uid")) {
    if (!j["uid"].is_string()) fail(where, "\"uid\" must be a text");
    d.uid = j["uid"].get<std::string>();
  }
  if (j.contains("transport")) d.transport = code(j["transport"], where + ".transport");
  d.hidden = flag(j, "hidden", false, where);
  d.alive = flag(j, "alive", true, where);
  d.loopback = flag(j, "loopback", false, where);
  if (j.contains("sampleRate")) {
    if (!j["sampleRate"].is_number() || !(j["sampleRate"].get<double>() > 0))
      fail(where, "\"sampleRate\" must be positive");
    d.nominal_rate = j["sampleRate"].get<double>();
  }
  if (j.contains("dataSource")) {
    auto& ds = j["dataSource"];
    only_keys(ds, where + ".dataSource", {"input", "output"});
    if (ds.contains("input")) d.input_data_source = code(ds["input"], where + ".dataSource.input");
    if (ds.contains("output")) d.output_data_source = code(ds["output"], where + ".dataSource.output");
  }
  // May stay empty even when the key is given, if the sound is an optional file that is missing.
  if (j.contains("source")) d.source = source(j["source"], where + ".source", folder);
  if (j.contains("record")) {
    if (!j["record"].is_string() || j["record"].get<std::string>().empty())
      fail(where, "\"record\" must be a file path");
    d.record_file = folder / j["record"].get<std::string>();
  }
  if (j.contains("streams")) {
    if (!j["streams"].is_array()) fail(where, "\"streams\" must be a list");
    int i = 0;
    for (auto& s : j["streams"]) {
      auto sw = fmt::format("{}.streams[{}]", where, i++);
      only_keys(s, sw, {"direction", "terminal", "channels"});
      StreamSpec spec;
      // A missing direction or one that is not a text becomes an empty string, so the check below
      // refuses it with the same message as a wrong word.
      auto dir = s.contains("direction") && s["direction"].is_string() ? s["direction"].get<std::string>() : "";
      if (dir != "input" && dir != "output") fail(sw, "\"direction\" must be \"input\" or \"output\"");
      spec.input = dir == "input";
      // The speaker terminal is the fallback for both directions, so an input stream needs its own
      // terminal if it is to be anything else.
      spec.terminal = s.contains("terminal") ? code(s["terminal"], sw + ".terminal") : hal::terminal::kSpeaker;
      if (s.contains("channels")) {
        if (!s["channels"].is_number_unsigned() || s["channels"].get<std::uint64_t>() == 0 ||
            s["channels"].get<std::uint64_t>() > 64)
          fail(sw, "\"channels\" must be 1 to 64");
        spec.channels = s["channels"].get<std::uint32_t>();
      }
      d.streams.push_back(spec);
    }
  }
  return d;
}

// A system with devices always has a default of each direction: where the scenario names none,
// the first visible, alive device with streams of that direction is elected, as a real system does.
void elect_missing_defaults(World& world) {
  for (bool input : {true, false}) {
    // A default that is already set, by the scenario or otherwise, is left alone.
    if (world.default_device(input) != hal::kUnknownObject) continue;
    for (auto id : world.devices()) {
      std::uint32_t hidden = 0, alive = 1;
      hal::get_u32(id, {hal::sel::kHidden}, hidden);
      hal::get_u32(id, {hal::sel::kAlive}, alive);
      // The first device that passes wins, so the order of world.devices() decides. If none
      // passes, that direction stays without a default.
      if (hidden != 0 || alive == 0 || world.streams(id, input ? hal::scope::kInput : hal::scope::kOutput).empty())
        continue;
      world.set_default(input, id);
      break;
    }
  }
}

// The range check also catches huge values: 18446744073709551615 is an integer to the library but
// reads as -1 in 64 signed bits, which is below 1.
std::int32_t pid_of(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<std::int64_t>() < 1 ||
      j[key].get<std::int64_t>() > 99999) {
    fail(where, fmt::format("\"{}\" must be a process id from 1 to 99999", key));
  }
  return static_cast<std::int32_t>(j[key].get<std::int64_t>());
}

// Requires the key. Callers with an optional text test contains first. An empty text is accepted.
std::string text_of(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j[key].is_string()) fail(where, fmt::format("\"{}\" must be a text", key));
  return j[key].get<std::string>();
}

// Turns UIDs into object ids, so the devices must already be in the world. A missing key gives an
// empty list; an unknown UID is an error.
std::vector<hal::ObjectID> devices_of(World& world, const json& j, const char* key, const std::string& where) {
  std::vector<hal::ObjectID> ids;
  if (!j.contains(key)) return ids;
  if (!j[key].is_array()) fail(where, fmt::format("\"{}\" must be a list of device UIDs", key));
  for (auto& uid : j[key]) {
    if (!uid.is_string()) fail(where, fmt::format("\"{}\" must be a list of device UIDs", key));
    auto id = world.device_by_uid(uid.get<std::string>());
    if (id == hal::kUnknownObject) fail(where, fmt::format("no device has the UID \"{}\"", uid.get<std::string>()));
    ids.push_back(id);
  }
  return ids;
}

// Running applications and their audio processes; the pids are simulated, never real processes.
void load_applications(World& world, const json& list, const std::filesystem::path& folder) {
  if (!list.is_array()) fail("applications", "must be a list");
  int i = 0;
  for (auto& a : list) {
    const auto where = fmt::format("applications[{}]", i++);
    only_keys(a, where, {"bundleId", "name", "pid", "bundlePath", "policy", "processes"});
    workspace::RunningApplication app;
    app.pid = pid_of(a, "pid", where);
    app.bundle_id = text_of(a, "bundleId", where);
    if (a.contains("name")) app.name = text_of(a, "name", where);
    // Without the key the path is set to an empty text.
    app.bundle_path = a.contains("bundlePath") ? text_of(a, "bundlePath", where) : std::string();
    if (a.contains("policy")) {
      const auto policy = text_of(a, "policy", where);
      if (policy == "accessory")
        app.policy = workspace::ActivationPolicy::Accessory;
      else if (policy == "prohibited")
        app.policy = workspace::ActivationPolicy::Prohibited;
      else if (policy != "regular")
        fail(where, "\"policy\" must be \"regular\", \"accessory\" or \"prohibited\"");
    }
    workspace::add_application(app);
    if (!a.contains("processes")) continue;
    if (!a["processes"].is_array()) fail(where, "\"processes\" must be a list");
    int k = 0;
    for (auto& p : a["processes"]) {
      const auto pw = fmt::format("{}.processes[{}]", where, k++);
      only_keys(p, pw, {"pid", "parent", "executable", "outputs", "inputs", "source"});
      workspace::ProcessInfo info;
      info.pid = pid_of(p, "pid", pw);
      // A process that names no parent is placed under pid 1.
      info.parent = p.contains("parent") ? pid_of(p, "parent", pw) : 1;
      info.executable = p.contains("executable") ? text_of(p, "executable", pw) : std::string();
      workspace::add_process(info);
      std::optional<Source> plays;
      if (p.contains("source")) plays = source(p["source"], pw + ".source", folder);
      // The audio process carries its application's bundle identifier, since a process entry has
      // none of its own. An empty plays makes a process that is listed but silent.
      add_audio_process(world, {info.pid, *app.bundle_id, devices_of(world, p, "outputs", pw),
                                devices_of(world, p, "inputs", pw), std::move(plays)});
    }
  }
}

std::vector<std::string> load(World& world, const json& j, const std::filesystem::path& folder) {
  only_keys(j, "top level", {"description", "devices", "plugins", "defaults", "microphone", "applications"});
  // The local shares its name with the mic_status namespace. Before :: only namespaces and types
  // are looked up, so mic_status::kDenied still means the constant.
  std::optional<std::int32_t> mic_status;
  // The outer optional tells whether the key was given, the inner one holds the answer. "never" is
  // therefore a set outer with an empty inner, and differs from leaving the key out, which leaves
  // the world's setting alone.
  std::optional<std::optional<bool>> prompt_answer;
  if (j.contains("microphone")) {
    auto& m = j["microphone"];
    if (!m.is_object()) fail("microphone", "must be an object");
    only_keys(m, "microphone", {"status", "promptAnswer"});
    if (m.contains("status")) {
      static const std::map<std::string, std::int32_t> kStatus = {{"not-determined", mic_status::kNotDetermined},
                                                                  {"restricted", mic_status::kRestricted},
                                                                  {"denied", mic_status::kDenied},
                                                                  {"authorized", mic_status::kAuthorized}};
      // A value that is not a text is sent to end(), so it gets the same message as an unknown
      // word.
      auto it = m["status"].is_string() ? kStatus.find(m["status"].get<std::string>()) : kStatus.end();
      if (it == kStatus.end())
        fail("microphone.status", "must be \"not-determined\", \"restricted\", \"denied\" or \"authorized\"");
      mic_status = it->second;
    }
    if (m.contains("promptAnswer")) {
      auto a = m["promptAnswer"].is_string() ? m["promptAnswer"].get<std::string>() : std::string();
      if (a == "grant")
        prompt_answer = std::optional<bool>(true);
      else if (a == "deny")
        prompt_answer = std::optional<bool>(false);
      else if (a == "never")
        prompt_answer = std::optional<bool>();
      else
        fail("microphone.promptAnswer", "must be \"grant\", \"deny\" or \"never\"");
    }
  }
  std::vector<DeviceSpec> specs;
  if (j.contains("devices")) {
    if (!j["devices"].is_array()) fail("devices", "must be a list");
    int i = 0;
    for (auto& d : j["devices"]) specs.push_back(device(d, fmt::format("devices[{}]", i++), folder));
  }
  std::set<std::string> uids;
  // Devices without a UID may repeat; only UIDs that are given must differ, because defaults and
  // applications find devices by them.
  for (auto& s : specs)
    if (!s.uid.empty() && !uids.insert(s.uid).second) fail("devices", fmt::format("UID \"{}\" appears twice", s.uid));
  struct PlugInEntry {
    std::filesystem::path bundle;
    std::optional<DeviceSpec> if_missing;
  };
  std::vector<PlugInEntry> plugins;
  if (j.contains("plugins")) {
    if (!j["plugins"].is_array()) fail("plugins", "must be a list");
    int i = 0;
    for (auto& p : j["plugins"]) {
      auto where = fmt::format("plugins[{}]", i++);
      PlugInEntry e;
      // An entry is either the bundle path itself or an object holding it. The pointer lets both
      // forms share the check below, and it points into j, which outlives the loop.
      const json* bundle = &p;
      if (p.is_object()) {
        only_keys(p, where, {"bundle", "ifMissing"});
        if (!p.contains("bundle")) fail(where, "\"bundle\" is required");
        bundle = &p["bundle"];
        if (p.contains("ifMissing")) e.if_missing = device(p["ifMissing"], where + ".ifMissing", folder);
      }
      if (!bundle->is_string() || bundle->get<std::string>().empty()) fail(where, "a bundle must be a folder path");
      e.bundle = folder / std::filesystem::path(bundle->get<std::string>());
      plugins.push_back(std::move(e));
    }
  }
  // A replacement's UID is checked even if its bundle turns out to exist, so whether a clash is
  // refused does not depend on what is installed.
  for (auto& p : plugins)
    if (p.if_missing && !p.if_missing->uid.empty() && !uids.insert(p.if_missing->uid).second)
      fail("plugins", fmt::format("UID \"{}\" appears twice", p.if_missing->uid));

  std::vector<std::string> report;
  if (mic_status) world.privacy().set_microphone_status(*mic_status);
  if (prompt_answer) world.privacy().set_prompt_answer(*prompt_answer);
  for (auto& s : specs) world.add_device(s);
  for (auto& p : plugins) {
    std::error_code ec;
    // Without ifMissing, a missing bundle goes on to load_plugin like any other. A failed lookup
    // counts as missing here too.
    if (p.if_missing && !std::filesystem::exists(p.bundle, ec)) {
      world.note_plugin_stand_in(p.bundle, world.add_device(*p.if_missing));
      report.push_back(fmt::format("plug-in bundle {} not found; using the loopback device \"{}\" instead",
                                   p.bundle.string(), p.if_missing->name.value_or("")));
      continue;
    }
    std::vector<hal::ObjectID> devices;
    try {
      devices = world.load_plugin(p.bundle);
    } catch (const std::exception& e) {
      fail("plugins", e.what());
    }
    std::string names;
    for (auto id : devices) {
      std::optional<std::string> name;
      hal::get_string(id, {hal::sel::kName}, name);
      // The quotes are added even for a device without a name, so names is empty only before the
      // first one. Devices A and B give "A", "B".
      names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name.value_or(""));
    }
    report.push_back(fmt::format("plug-in bundle {} loaded; devices: {}", p.bundle.string(), names));
  }
  if (j.contains("defaults")) {
    auto& defs = j["defaults"];
    only_keys(defs, "defaults", {"input", "output"});
    // Runs after the plug-ins, so a default may name a device that a plug-in brought.
    for (bool input : {true, false}) {
      const char* key = input ? "input" : "output";
      if (!defs.contains(key)) continue;
      if (!defs[key].is_string()) fail("defaults", fmt::format("\"{}\" must be a device UID", key));
      auto uid = defs[key].get<std::string>();
      auto id = world.device_by_uid(uid);
      if (id == hal::kUnknownObject) fail("defaults", fmt::format("no device has the UID \"{}\"", uid));
      try {
        world.set_default(input, id);
      } catch (const std::invalid_argument&) {
        fail("defaults", fmt::format("\"{}\" has no {} streams", uid, key));
      }
    }
  }
  // Comes after the named defaults, so only directions the scenario left open are filled.
  elect_missing_defaults(world);
  if (j.contains("applications")) load_applications(world, j["applications"], folder);
  return report;
}

}  // namespace

// Returns one line per plug-in entry, telling whether it was loaded or replaced, and an empty list
// if there are none.
std::vector<std::string> load_scenario(World& world, std::string_view text, const std::filesystem::path& folder) {
  const json j = parse_strict(text);
  try {
    return load(world, j, folder);
  } catch (const json::exception& e) {
    // Each value's type is checked where it is read, naming the key; this is only the backstop.
    fail("value", e.what());
  }
}

std::string read_scenario_file(const std::string& path) {
  auto refuse = [&](const std::string& why) { return std::runtime_error(fmt::format("scenario: {} {}", path, why)); };
  // Opened without waiting, so a FIFO is refused below instead of blocking the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(fmt::format("scenario: cannot open {}: {}", path, std::strerror(errno)));
  // Closes the descriptor on each way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor and not the path, so the file that is checked is the one that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw refuse(fmt::format("cannot be read: {}", std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) throw refuse("is a folder, not a scenario file");
  if (!S_ISREG(st.st_mode)) throw refuse("is not a regular file");
  // Read up to one byte past the cap: the size stat gave may change while reading.
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before it delivers data; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw refuse(fmt::format("cannot be read: {}", std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so an endless file cannot fill the memory. A file of exactly
    // kMaxScenarioBytes passes.
    if (text.size() > kMaxScenarioBytes)
      throw refuse(fmt::format("is larger than {} MiB", kMaxScenarioBytes / (1024 * 1024)));
  }
  return text;
}

}  // namespace platform::audio
