// The entry points: the driver interface table, reference counting, initialisation, devices,
// clients and configuration changes, and the factory the server looks up.

#include "driver_state.hpp"

namespace mic {

// Exposes the driver to the host as a table of functions, reached through a factory that is looked
// up by name. The table is filled by position, so the order of its entries must match the
// interface's declaration. The host gets the reference from the factory or QueryInterface, passes
// it back on each call, where is_own checks it, and hands over its own interface in Initialize.
// Rate and pitch changes queued by the property code arrive later as configuration changes and are
// applied under gPlugIn_StateMutex.
OvDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    Loopwell_QueryInterface,
    Loopwell_AddRef,
    Loopwell_Release,
    Loopwell_Initialize,
    Loopwell_CreateDevice,
    Loopwell_DestroyDevice,
    Loopwell_AddDeviceClient,
    Loopwell_RemoveDeviceClient,
    Loopwell_PerformDeviceConfigurationChange,
    Loopwell_AbortDeviceConfigurationChange,
    Loopwell_HasProperty,
    Loopwell_IsPropertySettable,
    Loopwell_GetPropertyDataSize,
    Loopwell_GetPropertyData,
    Loopwell_SetPropertyData,
    Loopwell_StartIO,
    Loopwell_StopIO,
    Loopwell_GetZeroTimeStamp,
    Loopwell_WillDoIOOperation,
    Loopwell_BeginIOOperation,
    Loopwell_DoIOOperation,
    Loopwell_EndIOOperation,
};
// The reference is a pointer to a pointer to the table, the usual COM layout, so this variable
// needs a fixed address for as long as the driver is loaded.
OvDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;
OvDriverRef const gAudioServerPlugInDriverRef = &gAudioServerPlugInDriverInterfacePtr;

// ---- Entry points ------------------------------------------------------------------------------
int32_t Loopwell_QueryInterface(void* driver, OvUUIDBytes interfaceID, void** outInterface) {
    if (!is_own(driver)) return kOvBadObjectError;
    if (!outInterface) return kOvIllegalOperationError;
    OvRef requested = ovplat_uuid_create_from_bytes(interfaceID);
    if (!requested) return kOvIllegalOperationError;
    OvRef iunknown = ovplat_uuid_create_from_string(OV_IUNKNOWN_UUID);
    OvRef driver_interface = ovplat_uuid_create_from_string(OV_DRIVER_INTERFACE_UUID);
    const bool known = ovplat_equal(requested, iunknown) || ovplat_equal(requested, driver_interface);
    // All three UUID objects are released before the result is examined, so the early return has
    // nothing left to free.
    ovplat_release(driver_interface);
    ovplat_release(iunknown);
    ovplat_release(requested);
    if (!known) return OV_E_NOINTERFACE;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // Stops at the maximum: wrapping to 0 would make a heavily referenced driver look unused.
        if (gPlugIn_RefCount < std::numeric_limits<uint32_t>::max()) ++gPlugIn_RefCount;
    }
    *outInterface = gAudioServerPlugInDriverRef;
    return kOvNoError;
}

uint32_t Loopwell_AddRef(void* driver) {
    if (!is_own(driver)) return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount < std::numeric_limits<uint32_t>::max()) ++gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

// Holds at zero instead of wrapping. The interface is a static object, so reaching zero frees
// nothing.
uint32_t Loopwell_Release(void* driver) {
    if (!is_own(driver)) return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount > 0) --gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

OvStatus Loopwell_Initialize(OvDriverRef driver, const OvHostInterface* host) {
    if (!is_own(driver)) return kOvBadObjectError;
    // The release store pairs with the acquire load in set_box, so a thread that sees the pointer
    // also sees what was written before it was published.
    gPlugIn_Host.store(host, std::memory_order_release);

    // Stays true when there is no host storage or the stored value is neither a boolean nor a
    // number, so the devices are published by default.
    bool acquired = true;
    if (host && host->CopyFromStorage) {
        OvRef key = ovplat_string_create(kStorageKeyBoxAcquired);
        OvRef value = nullptr;
        host->CopyFromStorage(host, key, &value);
        ovplat_release(key);
        int32_t number = 0;
        // Both forms are accepted: a stored boolean is used as it is, and a number counts as
        // acquired unless it is 0.
        if (ovplat_type(value) == OV_TYPE_BOOLEAN) {
            acquired = ovplat_boolean_value(value);
        } else if (ovplat_number_get_i32(value, &number)) {
            acquired = number != 0;
        }
        ovplat_release(value);
    }

    // Taken only now, so the host's storage call above runs without the mutex held.
    std::lock_guard lock(gPlugIn_StateMutex);
    gBox_Acquired = acquired;
    box_name_locked();
    compute_ticks_per_frame_locked();
    return kOvNoError;
}

// The set of devices is fixed, so creating one is refused, as is destroying one below.
OvStatus Loopwell_CreateDevice(OvDriverRef driver, OvRef, const OvClientInfo*, OvObjectID*) {
    if (!is_own(driver)) return kOvBadObjectError;
    return kOvUnsupportedOperationError;
}

OvStatus Loopwell_DestroyDevice(OvDriverRef driver, OvObjectID) {
    if (!is_own(driver)) return kOvBadObjectError;
    return kOvUnsupportedOperationError;
}

// Clients are not recorded; only the driver reference and the device id are checked.
OvStatus Loopwell_AddDeviceClient(OvDriverRef driver, OvObjectID device, const OvClientInfo*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    return kOvNoError;
}

OvStatus Loopwell_RemoveDeviceClient(OvDriverRef driver, OvObjectID device, const OvClientInfo*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    return kOvNoError;
}

OvStatus Loopwell_PerformDeviceConfigurationChange(OvDriverRef driver, OvObjectID device, uint64_t action, void*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    switch (action) {
        case kActionApplySampleRate: {
            double requested;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                requested = gDevice_RequestedSampleRate;
            }
            // request_sample_rate stores whatever it is given, so the rate is checked against the
            // table before the clock is computed from it.
            if (!is_table_rate(requested)) return kOvBadObjectError;
            std::lock_guard lock(gPlugIn_StateMutex);
            gDevice_SampleRate = requested;
            // The tick length depends on the rate, so both change under one lock.
            compute_ticks_per_frame_locked();
            break;
        }
        case kActionEnablePitchAdjust:
        case kActionDisablePitchAdjust: {
            std::lock_guard lock(gPlugIn_StateMutex);
            // One assignment serves both actions: it gives true for enable and false for disable.
            gPitch_Adjust_Enabled = action == kActionEnablePitchAdjust;
            break;
        }
        default: break;
    }
    return kOvNoError;
}

// Nothing needs undoing, because the current rate and the pitch flag change only when a change is
// performed.
OvStatus Loopwell_AbortDeviceConfigurationChange(OvDriverRef driver, OvObjectID device, uint64_t, void*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    return kOvNoError;
}

}  // namespace mic

// Gives null for any type other than the plug-in's. Unlike QueryInterface it leaves the reference
// count alone. C linkage and default visibility keep the symbol findable by its plain name.
extern "C" __attribute__((visibility("default"))) void* Loopwell_Create(void* allocator, OvRef requestedTypeUUID) {
    (void)allocator;
    OvRef plugin_type = ovplat_uuid_create_from_string(OV_PLUGIN_TYPE_UUID);
    const bool match = ovplat_equal(requestedTypeUUID, plugin_type);
    ovplat_release(plugin_type);
    return match ? mic::gAudioServerPlugInDriverRef : nullptr;
}
