#pragma once
// The device listing for tasks: kept apart from devices.hpp so that the runtime's headers stay out
// of everything that only needs the types.

#include "audio/devices/devices.hpp"
#include "rt/task.hpp"

namespace audio::devices {

// list_device_names on the runtime's blocking pool (the body of the device-list command).
rt::Task<DeviceListing> list_devices();

}  // namespace audio::devices
