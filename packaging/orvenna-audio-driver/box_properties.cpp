// The box's properties: its name, its acquired state (which publishes or withdraws the devices) and identify.

#include "properties.hpp"

namespace mic {

// Reads and changes the box's name and acquired flag, both guarded by gPlugIn_StateMutex. Reads go
// through one switch on the selector that writes into the caller's Answer; the device list follows
// the acquired flag and is empty while the box is not acquired. Writes check the size, compare and
// store under the mutex, and call notify only after it is released and only if the value changed.
OvStatus get_box(const OvPropertyAddress& a, Answer& ans) {
    switch (a.selector) {
        case kOvPropBaseClass: return ans.u32(kOvClassObject);
        case kOvPropClass: return ans.u32(kOvClassBox);
        case kOvPropOwner: return ans.u32(kPlugIn);
        case kOvPropOwnedObjects: return ans.empty();
        case kOvPropName: {
            // Checked before the retain below, so a refused answer leaves no extra reference
            // behind.
            if (ans.room < sizeof(OvRef)) return kOvBadPropertySizeError;
            OvRef name;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                // Retained while locked: otherwise set_box could swap and release the name between
                // the read and the retain. The added reference goes out with the answer.
                name = ovplat_retain(box_name_locked());
            }
            return ans.value(name);
        }
        case kOvPropManufacturer: return ans.string(kManufacturer);
        case kOvPropModelName: return ans.string(kBoxModelName);
        case kOvPropBoxUID: return ans.string(kDeviceUID);
        case kOvPropTransportType: return ans.u32(kOvTransportVirtual);
        case kOvPropBoxHasAudio: return ans.u32(1);
        case kOvPropBoxHasVideo:
        case kOvPropBoxHasMIDI:
        case kOvPropBoxIsProtected:
        case kOvPropBoxAcquisitionFailed:
        case kOvPropIdentify: return ans.u32(0);
        case kOvPropBoxAcquired: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return ans.u32(gBox_Acquired ? 1 : 0);
        }
        case kOvPropBoxDeviceList: {
            bool acquired;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                acquired = gBox_Acquired;
            }
            if (!acquired) return ans.empty();
            // Reached only when there are devices to list, so an unacquired box answers empty even
            // with no room.
            if (ans.room < 4) {
                *ans.size = 0;
                return kOvBadPropertySizeError;
            }
            return ans.ids({kDevice, kDevice2});
        }
        case kOvPropSerialNumber: return ans.string(kSerialNumber);
        case kOvPropFirmwareVersion: return ans.string(kFirmwareVersion);
        default: return kOvUnknownPropertyError;
    }
}

// Identify and name are picked out by selector; whatever else arrives is treated as the acquired
// flag, so callers must pass only settable selectors. Writing the current value again succeeds
// without a notice.
OvStatus set_box(const OvPropertyAddress& a, uint32_t size, const void* data) {
    // The notice comes first, whatever the size turns out to be.
    if (a.selector == kOvPropIdentify) {
        ovplat_log_notice(kIdentifyNotice);
        if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
        ovplat_dispatch_after(kIdentifyDelayNs, notify_identify_block, nullptr);
        return kOvNoError;
    }
    if (a.selector == kOvPropName) {
        if (size != sizeof(OvRef)) return kOvBadPropertySizeError;
        const OvRef name = read_value<OvRef>(data);
        // The type is checked before the name is compared or stored, so gBox_Name is not replaced
        // by some other kind of object.
        if (ovplat_type(name) != OV_TYPE_STRING) return kOvIllegalOperationError;
        OvRef old = nullptr;
        bool changed;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            changed = !ovplat_equal(box_name_locked(), name);
            if (changed) {
                // The old reference is carried out of the lock and released there, while the box
                // keeps a reference of its own to the new name.
                old = gBox_Name;
                gBox_Name = ovplat_retain(name);
            }
        }
        ovplat_release(old);
        if (changed) notify(kBox, {kOvPropName});
        return kOvNoError;
    }
    // "bxon"
    if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
    // Any nonzero value counts as acquired, so writing 2 over 1 is no change.
    const bool acquired = read_value<uint32_t>(data) != 0;
    bool changed;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        changed = acquired != gBox_Acquired;
        if (changed) {
            gBox_Acquired = acquired;
            const OvHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
            // Loopwell_Initialize reads this key back, which carries the flag over to the next
            // start. Without a host or its storage call, the flag still changes for the current
            // run.
            if (host && host->WriteToStorage) {
                OvRef key = ovplat_string_create(kStorageKeyBoxAcquired);
                host->WriteToStorage(host, key, ovplat_boolean(acquired));
                ovplat_release(key);
            }
            ovplat_dispatch_async(notify_device_list_block, nullptr);
        }
    }
    if (changed) notify(kBox, {kOvPropBoxAcquired, kOvPropBoxDeviceList});
    return kOvNoError;
}

}  // namespace mic
