/*
 * Changes the system's default input or output device, found by name or by UID. The four C entry
 * points differ only in the two flags they pass to set_default_device, which searches the device
 * list, sets the property and reads it back. Every failure becomes false plus a message in the
 * caller's buffer, and no exception leaves the function.
 */
#include <optional>
#include <string>

#include <fmt/format.h>

#include "audio/native/native.hpp"

namespace hal = platform::audio::hal;
using namespace audio::native;

namespace {

std::string device_uid(hal::ObjectID device) {
  std::optional<std::string> uid;
  if (hal::get_string(device, {hal::sel::kDeviceUID}, uid) != hal::status::kOk || !uid) return {};
  return *uid;
}

// `by_uid` matches the device's UID instead of its name.
bool set_default_device(const char* name, bool by_uid, bool input, char* error, std::size_t error_size) noexcept {
  try {
    // Lets each failing step write its message and return false in one statement.
    auto fail = [&](std::string_view message) {
      write_error(error, error_size, message);
      return false;
    };
    hal::FourCC scope = input ? hal::scope::kInput : hal::scope::kOutput;
    hal::ObjectID found = hal::kUnknownObject;
    // A null name skips the search and ends in the "no longer connected" failure.
    if (name != nullptr) {
      std::string_view wanted(name);
      // Hidden devices are not excluded: the user may name one on purpose.
      auto devices = object_list_scope(hal::kSystemObject, hal::sel::kDevices, hal::scope::kGlobal);
      for (auto id : devices.value_or(std::vector<hal::ObjectID>{})) {
        if ((by_uid ? device_uid(id) : device_name(id)) != wanted) continue;
        auto streams = object_list_scope(id, hal::sel::kStreams, scope);
        // Only devices with streams in the wanted direction count, so an input and an output that
        // share a name do not clash.
        if (!streams || streams->empty()) continue;
        // The search goes on after the first match so that a second one is noticed; the call then
        // fails before any setting is touched.
        if (found != hal::kUnknownObject)
          return fail("More than one audio device has this name. Select it in Mac Sound settings.");
        found = id;
      }
    }
    if (found == hal::kUnknownObject) return fail("The audio device is no longer connected. Refresh the device list.");

    hal::Address address{input ? hal::sel::kDefaultInput : hal::sel::kDefaultOutput};
    if (auto status = hal::set(hal::kSystemObject, address, found); status != hal::status::kOk)
      return fail(fmt::format("{}: Core Audio error {}.", "Cannot change the Mac audio device", status));
    // An accepted set is not taken as proof: the property must read back as the chosen device.
    std::uint32_t now = 0;
    if (hal::get_u32(hal::kSystemObject, address, now) != hal::status::kOk || now != found)
      return fail("Mac did not confirm the audio device change. Check Sound settings.");
    return true;
  } catch (...) {
    // A fixed text is used because building a message could throw again inside a noexcept
    // function.
    write_error(error, error_size, "Cannot change the Mac audio device");
    return false;
  }
}

}  // namespace

extern "C" bool ov_set_default_input(const char* name, char* error, size_t error_size) {
  return set_default_device(name, false, true, error, error_size);
}

extern "C" bool ov_set_default_output(const char* name, char* error, size_t error_size) {
  return set_default_device(name, false, false, error, error_size);
}

extern "C" bool ov_set_default_input_uid(const char* uid, char* error, size_t error_size) {
  return set_default_device(uid, true, true, error, error_size);
}

extern "C" bool ov_set_default_output_uid(const char* uid, char* error, size_t error_size) {
  return set_default_device(uid, true, false, error, error_size);
}
