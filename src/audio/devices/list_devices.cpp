/*
 * Lets a task await the blocking device query without stalling its thread.
 */
#include "audio/devices/list_devices.hpp"

namespace audio::devices {

rt::Task<DeviceListing> list_devices() {
  co_return co_await rt::spawn_blocking([] { return list_device_names(); });
}

}  // namespace audio::devices
