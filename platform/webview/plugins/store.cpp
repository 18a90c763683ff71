/*
 * Answers key-value operations on JSON objects held in memory, reading the disk on first use and
 * on reload and writing it on save. call() takes the mutex once `path` is known and holds it
 * through the operation, file work included, so calls run one at a time. open() finds or loads the
 * store, and the operation then works on that object in place. initialize() has to come first,
 * since it settles the folder and the log.
 */
#include "platform/webview/plugins/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/webview/error.hpp"
#include "platform/webview/app.hpp"

namespace platform::webview::plugins {

namespace {

std::string text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    throw Error(fmt::format("store: missing text argument `{}`", key));
  }
  return args[key].get<std::string>();
}

// Reads errno on entry, so callers must arrive with it intact; write_file() restores it after its
// clean-up for this reason.
[[noreturn]] void throw_errno(const std::string& what) {
  throw Error(fmt::format("{}: {}", what, os_error_text(errno)));
}

}  // namespace

void StorePlugin::initialize(AppHandle& app) {
  if (folder_.empty()) folder_ = app.paths().data;
  log_ = app.log();
}

std::filesystem::path StorePlugin::file_of(const std::string& path) const {
  std::filesystem::path rel(path);
  // Normalising first folds inner steps: "a/../b.json" becomes "b.json" and passes, while
  // "a/../../b.json" becomes "../b.json" and is refused.
  rel = rel.lexically_normal();
  // Store names come from the page: keep them inside the data folder.
  if (path.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == ".." || !rel.has_filename()) {
    throw Error(fmt::format("store: invalid path {}", json_quoted(path)));
  }
  return folder_ / rel;
}

Json StorePlugin::read_file(const std::filesystem::path& file) const {
  std::error_code ec;
  // Only a definite absence gives an empty store. If the check itself fails, the open below
  // decides, so an existing file is not mistaken for a missing one and later overwritten.
  if (!std::filesystem::exists(file, ec) && !ec) return Json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(fmt::format("store: could not read {}", file.string()));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json data;
  try {
    data = parse_outside(content);
  } catch (const JsonTooDeep& e) {
    // A file nested too deeply is refused and stays in place, unlike one that holds no object.
    throw Error(fmt::format("store: {}: {}", file.string(), e.what()));
  }
  if (data.is_discarded() || !data.is_object()) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path kept = file.string() + ".corrupt-" + stamp;
    // The file must be moved away before an empty store is returned, or the next save would
    // replace it. If the move fails, so does the load.
    if (::rename(file.c_str(), kept.c_str()) != 0) {
      throw_errno(fmt::format("store: {} does not hold a JSON object, and setting it aside failed", file.string()));
    }
    ::chmod(kept.c_str(), 0600);
    log_.warn("store", "store: {} does not hold a JSON object; kept as {}, starting empty", file.string(),
              kept.filename().string());
    return Json::object();
  }
  return data;
}

void StorePlugin::write_file(const std::filesystem::path& file, const Json& data) const {
  // Serialised before the disk is touched: strict handling throws on invalid UTF-8, and the saved
  // file stays as it was.
  std::string content = data.dump(2, ' ', false, Json::error_handler_t::strict);
  // Every folder we create is private to the user; existing ones are left as they are.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects from the deepest folder up, then creates in reverse: for /d/x/y with only /d present,
  // /d/x is made before /d/x/y.
  for (auto d = file.parent_path(); !d.empty() && !std::filesystem::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw_errno("store: could not create " + it->string());
  }
  // The temporary file sits beside its target because rename() cannot cross file systems.
  // mkstemp() fills in the X's in place, so `temp` then holds the real name.
  std::string temp = file.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw_errno("store: could not write " + file.string());
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* p = content.data();
  std::size_t left = content.size();
  while (ok && left > 0) {
    // A write may be partial: with 10000 bytes left and 4096 taken, the next turn sends the
    // remaining 5904.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    // With ok still true it was the rename that failed, so its errno is taken before unlink() can
    // change it.
    if (ok) saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw_errno("store: could not write " + file.string());
  }
  // Syncing the folder makes the rename itself durable. A failure here is not reported, as the new
  // file is already in place.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

StorePlugin::Store& StorePlugin::open(const std::string& path) {
  auto it = stores_.find(path);
  if (it != stores_.end()) return it->second;
  // If reading throws, nothing is inserted and the next use tries again. The returned reference
  // survives later insertions, since a map does not move its elements.
  Store store;
  store.data = read_file(file_of(path));
  return stores_.emplace(path, std::move(store)).first->second;
}

Json StorePlugin::call(std::string_view op, const Json& args, const Caller&) {
  const std::string path = text(args, "path");
  std::lock_guard lock(mutex_);
  if (op == "get_store") {
    // Called only for its throw on a bad path; asking about a store does not load it.
    file_of(path);
    return stores_.count(path) ? Json(path) : Json();
  }
  if (op == "load") {
    auto& store = open(path);
    if (args.contains("defaults") && args["defaults"].is_object()) {
      // A later load replaces the defaults but keeps present values: data {a:1} with defaults
      // {a:0, b:2} becomes {a:1, b:2}.
      store.defaults = args["defaults"];
      // Defaults fill the keys the file does not have.
      for (const auto& [k, v] : store.defaults.items()) {
        if (!store.data.contains(k)) store.data[k] = v;
      }
    }
    return nullptr;
  }
  auto& store = open(path);
  auto& data = store.data;
  if (op == "get") {
    const std::string key = text(args, "key");
    // The flag lets the page tell a stored null from a missing key.
    if (!data.contains(key)) return Json{{"exists", false}};
    return Json{{"exists", true}, {"value", data[key]}};
  }
  if (op == "set") {
    data[text(args, "key")] = args.contains("value") ? args["value"] : Json();
    return nullptr;
  }
  if (op == "has") return data.contains(text(args, "key"));
  if (op == "delete") return data.erase(text(args, "key")) > 0;
  if (op == "keys" || op == "values" || op == "entries") {
    Json out = Json::array();
    for (const auto& [k, v] : data.items()) {
      if (op == "keys")
        out.push_back(k);
      else if (op == "values")
        out.push_back(v);
      else
        out.push_back(Json::array({k, v}));
    }
    return out;
  }
  if (op == "length") return data.size();
  if (op == "clear") {
    data = Json::object();
    return nullptr;
  }
  if (op == "reset") {
    // Without defaults from an earlier load this empties the store.
    data = store.defaults;
    return nullptr;
  }
  if (op == "reload") {
    // Defaults are not filled in again, and a throw while reading leaves the current data
    // unchanged.
    data = read_file(file_of(path));
    return nullptr;
  }
  if (op == "save") {
    write_file(file_of(path), data);
    return nullptr;
  }
  throw UnsupportedOperation(std::string(op));
}

}  // namespace platform::webview::plugins
