// The property tables of every object kind, the sizes, and the entry points the server calls;
// the getters and setters of each kind are in plugin_, box_, device_, stream_ and
// control_properties.cpp.

#include "properties.hpp"

namespace mic {

// ---- Property tables --------------------------------------------------------------------------
Kind kind_of(OvObjectID id) {
    // Objects of one kind share one property table: both devices, both streams, both volumes and
    // both mutes. An ID not listed here, such as 0, becomes None, for which find_selector has no
    // table.
    switch (id) {
        case kPlugIn: return Kind::PlugIn;
        case kBox: return Kind::Box;
        case kDevice:
        case kDevice2: return Kind::Device;
        case kStreamInput:
        case kStreamOutput: return Kind::Stream;
        case kVolumeInput:
        case kVolumeOutput: return Kind::Volume;
        case kMuteInput:
        case kMuteOutput: return Kind::Mute;
        case kPitchAdjust: return Kind::Pitch;
        case kClockSource: return Kind::ClockSource;
        default: return Kind::None;
    }
}

// One row of a property table. A selector with no row makes the existence check false, and the
// size, read and write calls fail with the unknown-property error. The settable flag is both what
// the server is told and what set_property enforces.
struct Selector {
    OvPropertySelector selector;
    bool settable;
    bool io_scope_only;  // exists only in the input or output scope
};

// The rows shared between tables are spliced in by macro, because an array initialiser cannot
// include the elements of another array. Both macros are undefined after the last table.
#define COMMON_SELECTORS {kOvPropBaseClass, false, false}, {kOvPropClass, false, false}, {kOvPropOwner, false, false}, \
                         {kOvPropOwnedObjects, false, false}
#define CONTROL_SELECTORS COMMON_SELECTORS, {kOvPropControlScope, false, false}, {kOvPropControlElement, false, false}

// No row here is settable, so set_property refuses a write to the plug-in before it reaches the
// switch on kinds.
constexpr Selector kPlugInSelectors[] = {
    COMMON_SELECTORS,
    {kOvPropManufacturer, false, false},
    {kOvPropBoxList, false, false},
    {kOvPropDeviceList, false, false},
    {kOvPropTranslateUIDToDevice, false, false},
    {kOvPropTranslateUIDToBox, false, false},
    {kOvPropResourceBundle, false, false},
};
constexpr Selector kBoxSelectors[] = {
    COMMON_SELECTORS,
    {kOvPropName, true, false},
    {kOvPropManufacturer, false, false},
    {kOvPropModelName, false, false},
    {kOvPropBoxUID, false, false},
    {kOvPropTransportType, false, false},
    {kOvPropBoxHasAudio, false, false},
    {kOvPropBoxHasVideo, false, false},
    {kOvPropBoxHasMIDI, false, false},
    {kOvPropBoxIsProtected, false, false},
    {kOvPropBoxAcquired, true, false},
    {kOvPropBoxAcquisitionFailed, false, false},
    {kOvPropBoxDeviceList, false, false},
    {kOvPropIdentify, true, false},
    {kOvPropSerialNumber, false, false},
    {kOvPropFirmwareVersion, false, false},
};
// The nominal sample rate is the one settable row, and set_property relies on that. Rows limited
// to the input or output scope are reported as absent in the global scope. Latency also has a row
// in the stream table, without that limit.
constexpr Selector kDeviceSelectors[] = {
    COMMON_SELECTORS,
    {kOvPropName, false, false},
    {kOvPropManufacturer, false, false},
    {kOvPropDeviceUID, false, false},
    {kOvPropModelUID, false, false},
    {kOvPropTransportType, false, false},
    {kOvPropRelatedDevices, false, false},
    {kOvPropClockDomain, false, false},
    {kOvPropDeviceIsAlive, false, false},
    {kOvPropDeviceIsRunning, false, false},
    {kOvPropIsHidden, false, false},
    {kOvPropCanBeDefaultDevice, false, true},
    {kOvPropCanBeDefaultSystemDevice, false, true},
    {kOvPropLatency, false, true},
    {kOvPropSafetyOffset, false, true},
    {kOvPropPreferredChannelsForStereo, false, true},
    {kOvPropPreferredChannelLayout, false, true},
    {kOvPropNominalSampleRate, true, false},
    {kOvPropAvailableNominalSampleRates, false, false},
    {kOvPropZeroTimeStampPeriod, false, false},
    {kOvPropIcon, false, false},
    {kOvPropStreams, false, false},
    {kOvPropControlList, false, false},
};
constexpr Selector kStreamSelectors[] = {
    COMMON_SELECTORS,
    {kOvPropStreamIsActive, true, false},
    {kOvPropStreamDirection, false, false},
    {kOvPropTerminalType, false, false},
    {kOvPropStartingChannel, false, false},
    {kOvPropLatency, false, false},
    {kOvPropVirtualFormat, true, false},
    {kOvPropPhysicalFormat, true, false},
    {kOvPropAvailableVirtualFormats, false, false},
    {kOvPropAvailablePhysicalFormats, false, false},
};
constexpr Selector kVolumeSelectors[] = {
    CONTROL_SELECTORS,
    {kOvPropLevelScalarValue, true, false},
    {kOvPropLevelDecibelValue, true, false},
    {kOvPropLevelDecibelRange, false, false},
    {kOvPropLevelScalarToDecibels, false, false},
    {kOvPropLevelDecibelsToScalar, false, false},
};
constexpr Selector kMuteSelectors[] = {CONTROL_SELECTORS, {kOvPropBooleanValue, true, false}};
// The pitch control publishes its value through the stereo-pan property.
constexpr Selector kPitchSelectors[] = {CONTROL_SELECTORS, {kOvPropStereoPanValue, true, false}};
constexpr Selector kClockSourceSelectors[] = {
    CONTROL_SELECTORS,
    {kOvPropSelectorAvailableItems, false, false},
    {kOvPropSelectorCurrentItem, true, false},
    {kOvPropSelectorItemName, false, false},
};

#undef COMMON_SELECTORS
#undef CONTROL_SELECTORS

// N is deduced from the table, so a row can be added without a count to update. Nothing but the
// selector and the scope is compared: device latency is found in the input scope, while the same
// selector in the global scope gives null.
template <size_t N>
const Selector* find_in(const Selector (&table)[N], const OvPropertyAddress& address) {
    for (const Selector& s : table) {
        if (s.selector != address.selector) continue;
        if (s.io_scope_only && address.scope != kOvScopeInput && address.scope != kOvScopeOutput) return nullptr;
        return &s;
    }
    return nullptr;
}

// Existence, settability, sizes, reads and writes all go through this lookup, so they agree on
// what an object has. The result points into a constant table: it needs no lock and stays valid
// for the life of the process.
const Selector* find_selector(OvObjectID object, const OvPropertyAddress& address) {
    switch (kind_of(object)) {
        case Kind::PlugIn: return find_in(kPlugInSelectors, address);
        case Kind::Box: return find_in(kBoxSelectors, address);
        case Kind::Device: return find_in(kDeviceSelectors, address);
        case Kind::Stream: return find_in(kStreamSelectors, address);
        case Kind::Volume: return find_in(kVolumeSelectors, address);
        case Kind::Mute: return find_in(kMuteSelectors, address);
        case Kind::Pitch: return find_in(kPitchSelectors, address);
        case Kind::ClockSource: return find_in(kClockSourceSelectors, address);
        case Kind::None: break;
    }
    return nullptr;
}

// Lists a device's objects in table order and returns how many were taken. With a null out it only
// counts, which is how data_size uses it; otherwise out must have room for max IDs, and a smaller
// max yields the start of the list.
uint32_t device_list(OvObjectID device, ListKind kind, OvPropertyScope scope, OvObjectID* out, uint32_t max) {
    // The mirror uses the first six rows of the same table, so pitch adjust and the clock source
    // must stay last.
    const size_t rows = device == kDevice ? kDevice_ObjectCount : kDevice2_ObjectCount;
    bool pitch_enabled = false;
    // Only the main device's control list depends on the flag, so only that list takes the lock.
    // The state mutex is not recursive: a caller must not hold it here.
    if (kind == ListKind::Controls && device == kDevice) {
        std::lock_guard lock(gPlugIn_StateMutex);
        pitch_enabled = gPitch_Adjust_Enabled;
    }
    uint32_t n = 0;
    for (size_t i = 0; i < rows && n < max; ++i) {
        const ObjectRow& row = kDevice_ObjectList[i];
        // The clock source's row has the global scope, so a query in the input or output scope
        // leaves it out.
        const bool in_scope = scope == kOvScopeGlobal || row.scope == scope;
        bool take = false;
        switch (kind) {
            // Pitch adjust counts as owned even while it is disabled; only the control list hides
            // it. In the global scope the main device then has 8 owned objects but 5 controls: 8
            // rows less 2 streams and pitch adjust. Enabling it makes 6.
            case ListKind::Owned: take = in_scope; break;
            case ListKind::Streams: take = row.is_stream && in_scope; break;
            case ListKind::Controls: take = !row.is_stream && in_scope && (row.id != kPitchAdjust || pitch_enabled); break;
        }
        if (take) {
            if (out) out[n] = row.id;
            ++n;
        }
    }
    return n;
}

// Gives the byte size of a property's value. On an unknown property the output is left untouched.
OvStatus data_size(OvObjectID object, const OvPropertyAddress& a, uint32_t* out) {
    if (!find_selector(object, a)) return kOvUnknownPropertyError;
    const Kind kind = kind_of(object);
    uint32_t size = 4;
    switch (a.selector) {
        case kOvPropName:
        case kOvPropManufacturer:
        case kOvPropModelName:
        case kOvPropBoxUID:
        case kOvPropDeviceUID:
        case kOvPropModelUID:
        case kOvPropSerialNumber:
        case kOvPropFirmwareVersion:
        case kOvPropResourceBundle:
        case kOvPropIcon:
        // Strings and the icon are handed over as one reference, so the size is that of the
        // reference, whatever the text's length.
        case kOvPropSelectorItemName: size = sizeof(OvRef); break;
        case kOvPropOwnedObjects:
            if (kind == Kind::PlugIn) {
                // The lock ends with this branch; device_list, called in the next one, may take
                // the same mutex. The sizes match get_plugin: two IDs with the box acquired, one
                // without.
                std::lock_guard lock(gPlugIn_StateMutex);
                size = gBox_Acquired ? 8 : 4;
            } else if (kind == Kind::Device) {
                // The limit is lifted to count every match: in the global scope 8 objects make 32
                // bytes for the main device, and 6 make 24 for the mirror.
                size = 4 * device_list(object, ListKind::Owned, a.scope, nullptr, UINT32_MAX);
            } else {
                // Boxes, streams and controls report an empty list as a success, not as an unknown
                // property.
                size = 0;
            }
            break;
        case kOvPropDeviceList:
        case kOvPropBoxDeviceList: {
            std::lock_guard lock(gPlugIn_StateMutex);
            // Both devices appear and vanish together with the box's acquisition: two four-byte
            // IDs or none.
            size = gBox_Acquired ? 8 : 0;
            break;
        }
        case kOvPropStreams: size = 4 * device_list(object, ListKind::Streams, a.scope, nullptr, UINT32_MAX); break;
        case kOvPropControlList: size = 4 * device_list(object, ListKind::Controls, a.scope, nullptr, UINT32_MAX); break;
        case kOvPropPreferredChannelsForStereo: size = 8; break;
        case kOvPropPreferredChannelLayout: size = sizeof(OvChannelLayoutStereo); break;
        case kOvPropNominalSampleRate: size = sizeof(double); break;
        // One range for each of the 13 supported rates; the format lists below are sized by the
        // same count.
        case kOvPropAvailableNominalSampleRates: size = kSampleRateCount * sizeof(OvValueRange); break;
        case kOvPropVirtualFormat:
        case kOvPropPhysicalFormat: size = sizeof(OvStreamFormat); break;
        case kOvPropAvailableVirtualFormats:
        case kOvPropAvailablePhysicalFormats: size = kSampleRateCount * sizeof(OvRangedFormat); break;
        case kOvPropLevelDecibelRange: size = sizeof(OvValueRange); break;
        case kOvPropSelectorAvailableItems: size = 8; break;
        // Single four-byte values, including the object ID that a UID translation returns.
        default: size = 4; break;
    }
    *out = size;
    return kOvNoError;
}

// Routes a write to the setter of the object's kind. A read-only property and a missing one give
// the same error.
OvStatus set_property(OvObjectID object, const OvPropertyAddress& a, uint32_t size, const void* data) {
    const Kind kind = kind_of(object);
    const Selector* selector = find_selector(object, a);
    if (!selector || !selector->settable) return kOvUnknownPropertyError;

    // The notice comes first, whatever the size turns out to be.
    if (kind == Kind::Box && a.selector == kOvPropIdentify) return set_box(a, size, data);
    // Setters called below this check get a non-null pointer; the identify request above is passed
    // on without it.
    if (!data) return kOvIllegalOperationError;

    switch (kind) {
        // With one settable row in the device table, the setter needs neither the object nor the
        // address. A second settable row would need the address passed on.
        case Kind::Device: return set_device(size, data);  // "nsrt"
        case Kind::Stream: return set_stream(object, a, size, data);
        case Kind::Volume:
        case Kind::Mute:
        case Kind::Pitch:
        case Kind::ClockSource: return set_control(object, a, size, data);
        case Kind::Box: return set_box(a, size, data);
        // Not reached by the plug-in, which has no settable row, or by None, which has no table.
        default: return kOvUnknownPropertyError;
    }
}

// A null address or a foreign driver reference is answered with false, as this call has no status
// to return.
bool Loopwell_HasProperty(OvDriverRef driver, OvObjectID object, int32_t, const OvPropertyAddress* address) {
    if (!is_own(driver) || !address || !is_known_object(object)) return false;
    return find_selector(object, *address) != nullptr;
}

OvStatus Loopwell_IsPropertySettable(OvDriverRef driver, OvObjectID object, int32_t,
                                     const OvPropertyAddress* address, bool* outIsSettable) {
    if (!is_own(driver)) return kOvBadObjectError;
    if (!address || !outIsSettable) return kOvIllegalOperationError;
    if (!is_known_object(object)) return kOvBadObjectError;
    const Selector* s = find_selector(object, *address);
    if (!s) return kOvUnknownPropertyError;
    *outIsSettable = s->settable;
    return kOvNoError;
}

// The qualifier is ignored because no size depends on it: a UID translation reports 4 bytes even
// without one.
OvStatus Loopwell_GetPropertyDataSize(OvDriverRef driver, OvObjectID object, int32_t,
                                      const OvPropertyAddress* address, uint32_t, const void*, uint32_t* outSize) {
    if (!is_own(driver)) return kOvBadObjectError;
    if (!address || !outSize) return kOvIllegalOperationError;
    if (!is_known_object(object)) return kOvBadObjectError;
    return data_size(object, *address, outSize);
}

OvStatus Loopwell_GetPropertyData(OvDriverRef driver, OvObjectID object, int32_t, const OvPropertyAddress* address,
                                  uint32_t qualifierSize, const void* qualifier, uint32_t inDataSize,
                                  uint32_t* outSize, void* outData) {
    if (!is_own(driver)) return kOvBadObjectError;
    if (!address || !outSize || !outData) return kOvIllegalOperationError;
    if (!is_known_object(object)) return kOvBadObjectError;
    // Checked before dispatch, so a getter is not asked for a property outside its table or scope.
    // It also stops objects of kind None, which leaves just the four control kinds for the default
    // case below.
    if (!find_selector(object, *address)) return kOvUnknownPropertyError;
    Answer ans{inDataSize, outSize, outData};
    switch (kind_of(object)) {
        case Kind::PlugIn: return get_plugin(*address, qualifierSize, qualifier, ans);
        case Kind::Box: return get_box(*address, ans);
        case Kind::Device: return get_device(object, *address, ans);
        case Kind::Stream: return get_stream(object, *address, ans);
        default: return get_control(object, *address, qualifierSize, qualifier, ans);
    }
}

OvStatus Loopwell_SetPropertyData(OvDriverRef driver, OvObjectID object, int32_t, const OvPropertyAddress* address,
                                  uint32_t, const void*, uint32_t inDataSize, const void* inData) {
    if (!is_own(driver)) return kOvBadObjectError;
    if (!address) return kOvIllegalOperationError;
    if (!is_known_object(object)) return kOvBadObjectError;
    // Null data is passed on unchecked, because set_property lets the box's identify request
    // through before it tests the pointer.
    return set_property(object, *address, inDataSize, inData);
}

}  // namespace mic
