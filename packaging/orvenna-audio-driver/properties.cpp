// The properties of each object kind: which exist, their sizes, their getters and their setters.

#include "driver_state.hpp"

namespace mic {

// ---- Property tables --------------------------------------------------------------------------
enum class Kind { None, PlugIn, Box, Device, Stream, Volume, Mute, Pitch, ClockSource };

Kind kind_of(OvObjectID id) {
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

struct Selector {
    OvPropertySelector selector;
    bool settable;
    bool io_scope_only;  // exists only in the input or output scope
};

#define COMMON_SELECTORS {kOvPropBaseClass, false, false}, {kOvPropClass, false, false}, {kOvPropOwner, false, false}, \
                         {kOvPropOwnedObjects, false, false}
#define CONTROL_SELECTORS COMMON_SELECTORS, {kOvPropControlScope, false, false}, {kOvPropControlElement, false, false}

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
constexpr Selector kPitchSelectors[] = {CONTROL_SELECTORS, {kOvPropStereoPanValue, true, false}};
constexpr Selector kClockSourceSelectors[] = {
    CONTROL_SELECTORS,
    {kOvPropSelectorAvailableItems, false, false},
    {kOvPropSelectorCurrentItem, true, false},
    {kOvPropSelectorItemName, false, false},
};

#undef COMMON_SELECTORS
#undef CONTROL_SELECTORS

template <size_t N>
const Selector* find_in(const Selector (&table)[N], const OvPropertyAddress& address) {
    for (const Selector& s : table) {
        if (s.selector != address.selector) continue;
        if (s.io_scope_only && address.scope != kOvScopeInput && address.scope != kOvScopeOutput) return nullptr;
        return &s;
    }
    return nullptr;
}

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

enum class ListKind { Owned, Streams, Controls };

// Walks the device's object table in order, taking the matching rows up to max ids.
uint32_t device_list(OvObjectID device, ListKind kind, OvPropertyScope scope, OvObjectID* out, uint32_t max) {
    const size_t rows = device == kDevice ? kDevice_ObjectCount : kDevice2_ObjectCount;
    bool pitch_enabled = false;
    if (kind == ListKind::Controls && device == kDevice) {
        std::lock_guard lock(gPlugIn_StateMutex);
        pitch_enabled = gPitch_Adjust_Enabled;
    }
    uint32_t n = 0;
    for (size_t i = 0; i < rows && n < max; ++i) {
        const ObjectRow& row = kDevice_ObjectList[i];
        const bool in_scope = scope == kOvScopeGlobal || row.scope == scope;
        bool take = false;
        switch (kind) {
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

// The answer buffer of a get: every value is checked against the room before anything is written.
struct Answer {
    uint32_t room;
    uint32_t* size;
    void* data;

    template <typename T>
    OvStatus value(const T& v) {
        if (room < sizeof(T)) return kOvBadPropertySizeError;
        std::memcpy(data, &v, sizeof(T));
        *size = sizeof(T);
        return kOvNoError;
    }
    OvStatus u32(uint32_t v) { return value(v); }
    OvStatus string(const char* text) {
        if (room < sizeof(OvRef)) return kOvBadPropertySizeError;
        return value(ovplat_string_create(text));
    }
    // As many whole ids as fit; never an error.
    OvStatus ids(std::initializer_list<OvObjectID> list) {
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(list.size()), room / 4);
        std::memcpy(data, list.begin(), n * 4);
        *size = n * 4;
        return kOvNoError;
    }
    template <typename T>
    OvStatus items(const T* list, size_t count) {
        size_t n = std::min<size_t>(count, room / sizeof(T));
        std::memcpy(data, list, n * sizeof(T));
        *size = static_cast<uint32_t>(n * sizeof(T));
        return kOvNoError;
    }
    OvStatus empty() {
        *size = 0;
        return kOvNoError;
    }
};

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
        case kOvPropSelectorItemName: size = sizeof(OvRef); break;
        case kOvPropOwnedObjects:
            if (kind == Kind::PlugIn) {
                std::lock_guard lock(gPlugIn_StateMutex);
                size = gBox_Acquired ? 8 : 4;
            } else if (kind == Kind::Device) {
                size = 4 * device_list(object, ListKind::Owned, a.scope, nullptr, UINT32_MAX);
            } else {
                size = 0;
            }
            break;
        case kOvPropDeviceList:
        case kOvPropBoxDeviceList: {
            std::lock_guard lock(gPlugIn_StateMutex);
            size = gBox_Acquired ? 8 : 0;
            break;
        }
        case kOvPropStreams: size = 4 * device_list(object, ListKind::Streams, a.scope, nullptr, UINT32_MAX); break;
        case kOvPropControlList: size = 4 * device_list(object, ListKind::Controls, a.scope, nullptr, UINT32_MAX); break;
        case kOvPropPreferredChannelsForStereo: size = 8; break;
        case kOvPropPreferredChannelLayout: size = sizeof(OvChannelLayoutStereo); break;
        case kOvPropNominalSampleRate: size = sizeof(double); break;
        case kOvPropAvailableNominalSampleRates: size = kSampleRateCount * sizeof(OvValueRange); break;
        case kOvPropVirtualFormat:
        case kOvPropPhysicalFormat: size = sizeof(OvStreamFormat); break;
        case kOvPropAvailableVirtualFormats:
        case kOvPropAvailablePhysicalFormats: size = kSampleRateCount * sizeof(OvRangedFormat); break;
        case kOvPropLevelDecibelRange: size = sizeof(OvValueRange); break;
        case kOvPropSelectorAvailableItems: size = 8; break;
        default: size = 4; break;
    }
    *out = size;
    return kOvNoError;
}

OvStatus get_plugin(const OvPropertyAddress& a, uint32_t qualifier_size, const void* qualifier, Answer& ans) {
    switch (a.selector) {
        case kOvPropBaseClass: return ans.u32(kOvClassObject);
        case kOvPropClass: return ans.u32(kOvClassPlugIn);
        case kOvPropOwner: return ans.u32(kOvObjectUnknown);
        case kOvPropManufacturer: return ans.string(kPlugInManufacturer);
        case kOvPropOwnedObjects: {
            bool acquired;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                acquired = gBox_Acquired;
            }
            return acquired ? ans.ids({kBox, kDevice}) : ans.ids({kBox});
        }
        case kOvPropBoxList: return ans.ids({kBox});
        case kOvPropDeviceList: {
            bool acquired;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                acquired = gBox_Acquired;
            }
            return acquired ? ans.ids({kDevice, kDevice2}) : ans.empty();
        }
        case kOvPropTranslateUIDToDevice:
        case kOvPropTranslateUIDToBox: {
            if (!qualifier || qualifier_size != sizeof(OvRef) || ans.room < 4) return kOvBadPropertySizeError;
            OvRef uid = nullptr;
            std::memcpy(&uid, qualifier, sizeof(uid));
            const char* text = ovplat_string_utf8(uid);
            OvObjectID id = kOvObjectUnknown;
            if (text && a.selector == kOvPropTranslateUIDToDevice) {
                if (std::strcmp(text, kDeviceUID) == 0) id = kDevice;
                else if (std::strcmp(text, kDevice2UID) == 0) id = kDevice2;
            } else if (text && std::strcmp(text, kDeviceUID) == 0) {
                id = kBox;
            }
            return ans.u32(id);
        }
        case kOvPropResourceBundle: return ans.string("");
        default: return kOvUnknownPropertyError;
    }
}

OvStatus get_box(const OvPropertyAddress& a, Answer& ans) {
    switch (a.selector) {
        case kOvPropBaseClass: return ans.u32(kOvClassObject);
        case kOvPropClass: return ans.u32(kOvClassBox);
        case kOvPropOwner: return ans.u32(kPlugIn);
        case kOvPropOwnedObjects: return ans.empty();
        case kOvPropName: {
            if (ans.room < sizeof(OvRef)) return kOvBadPropertySizeError;
            OvRef name;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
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

OvStatus get_device(OvObjectID device, const OvPropertyAddress& a, Answer& ans) {
    switch (a.selector) {
        case kOvPropBaseClass: return ans.u32(kOvClassObject);
        case kOvPropClass: return ans.u32(kOvClassDevice);
        case kOvPropOwner: return ans.u32(kPlugIn);
        case kOvPropName: return ans.string(device == kDevice ? kDeviceName : kDevice2Name);
        case kOvPropManufacturer: return ans.string(kManufacturer);
        case kOvPropDeviceUID: return ans.string(device == kDevice ? kDeviceUID : kDevice2UID);
        case kOvPropModelUID: return ans.string(kDeviceModelUID);
        case kOvPropTransportType: return ans.u32(kOvTransportVirtual);
        case kOvPropRelatedDevices: return ans.ids({device});
        case kOvPropClockDomain: return ans.u32(0);
        case kOvPropDeviceIsAlive: return ans.u32(1);
        case kOvPropDeviceIsRunning: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return ans.u32((device == kDevice ? gDevice_IOIsRunning : gDevice2_IOIsRunning) > 0 ? 1 : 0);
        }
        case kOvPropIsHidden: return ans.u32(device == kDevice2 ? 1 : 0);
        case kOvPropCanBeDefaultDevice:
        case kOvPropCanBeDefaultSystemDevice: return ans.u32(1);
        case kOvPropLatency:
        case kOvPropSafetyOffset: return ans.u32(0);
        case kOvPropPreferredChannelsForStereo: {
            const uint32_t channels[2] = {1, 2};
            return ans.value(channels);
        }
        case kOvPropPreferredChannelLayout: {
            OvChannelLayoutStereo layout{};
            layout.layoutTag = kOvLayoutTagUseChannelDescriptions;
            layout.numberDescriptions = 2;
            layout.descriptions[0].label = kOvChannelLabelLeft;
            layout.descriptions[1].label = kOvChannelLabelRight;
            return ans.value(layout);
        }
        case kOvPropNominalSampleRate: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return ans.value(gDevice_SampleRate);
        }
        case kOvPropAvailableNominalSampleRates: {
            OvValueRange ranges[kSampleRateCount];
            for (size_t i = 0; i < kSampleRateCount; ++i) ranges[i] = OvValueRange{kSampleRates[i], kSampleRates[i]};
            return ans.items(ranges, kSampleRateCount);
        }
        case kOvPropZeroTimeStampPeriod: return ans.u32(kZeroTimeStampPeriod);
        case kOvPropIcon: {
            if (ans.room < sizeof(OvRef)) return kOvBadPropertySizeError;
            OvRef url = ovplat_bundle_copy_resource_url(kBundleIdentifier, "Loopwell", "icns");
            if (!url) return kOvUnspecifiedError;
            return ans.value(url);
        }
        case kOvPropOwnedObjects:
        case kOvPropStreams:
        case kOvPropControlList: {
            const ListKind kind = a.selector == kOvPropOwnedObjects ? ListKind::Owned
                                  : a.selector == kOvPropStreams    ? ListKind::Streams
                                                                    : ListKind::Controls;
            OvObjectID ids[kDevice_ObjectCount];
            const uint32_t n = device_list(device, kind, a.scope, ids, std::min<uint32_t>(ans.room / 4, kDevice_ObjectCount));
            return ans.items(ids, n);
        }
        default: return kOvUnknownPropertyError;
    }
}

OvStatus get_stream(OvObjectID stream, const OvPropertyAddress& a, Answer& ans) {
    const bool input = stream == kStreamInput;
    switch (a.selector) {
        case kOvPropBaseClass: return ans.u32(kOvClassObject);
        case kOvPropClass: return ans.u32(kOvClassStream);
        case kOvPropOwner: return ans.u32(kDevice);
        case kOvPropOwnedObjects: return ans.empty();
        case kOvPropStreamIsActive: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return ans.u32((input ? gStream_Input_IsActive : gStream_Output_IsActive) ? 1 : 0);
        }
        case kOvPropStreamDirection: return ans.u32(input ? 1 : 0);
        case kOvPropTerminalType: return ans.u32(input ? kOvTerminalMicrophone : kOvTerminalSpeaker);
        case kOvPropStartingChannel: return ans.u32(1);
        case kOvPropLatency: return ans.u32(0);
        case kOvPropVirtualFormat:
        case kOvPropPhysicalFormat: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return ans.value(stream_format(gDevice_SampleRate));
        }
        case kOvPropAvailableVirtualFormats:
        case kOvPropAvailablePhysicalFormats: {
            OvRangedFormat formats[kSampleRateCount];
            for (size_t i = 0; i < kSampleRateCount; ++i) {
                formats[i] = OvRangedFormat{stream_format(kSampleRates[i]), {kSampleRates[i], kSampleRates[i]}};
            }
            return ans.items(formats, kSampleRateCount);
        }
        default: return kOvUnknownPropertyError;
    }
}

OvStatus get_control_common(OvObjectID object, OvPropertySelector selector, uint32_t base_class, uint32_t klass,
                            OvPropertyScope scope, Answer& ans, bool* handled) {
    *handled = true;
    switch (selector) {
        case kOvPropBaseClass: return ans.u32(base_class);
        case kOvPropClass: return ans.u32(klass);
        case kOvPropOwner: return ans.u32(kDevice);
        case kOvPropOwnedObjects: return ans.empty();
        case kOvPropControlScope: return ans.u32(scope);
        case kOvPropControlElement: return ans.u32(kOvElementMain);
        default: *handled = false; return kOvUnknownPropertyError;
    }
}

OvStatus get_control(OvObjectID object, const OvPropertyAddress& a, uint32_t qualifier_size, const void* qualifier,
                     Answer& ans) {
    bool handled = false;
    OvStatus status = kOvUnknownPropertyError;
    switch (kind_of(object)) {
        case Kind::Volume: {
            status = get_control_common(object, a.selector, kOvClassLevelControl, kOvClassVolumeControl,
                                        object == kVolumeInput ? kOvScopeInput : kOvScopeOutput, ans, &handled);
            if (handled) return status;
            const float gain = gVolume_Master_Value.load(std::memory_order_relaxed);
            switch (a.selector) {
                case kOvPropLevelScalarValue: return ans.value(scalar_from_gain(gain));
                case kOvPropLevelDecibelValue: return ans.value(decibels_from_gain(gain));
                case kOvPropLevelDecibelRange: return ans.value(OvValueRange{kVolumeMinDB, kVolumeMaxDB});
                case kOvPropLevelScalarToDecibels:
                case kOvPropLevelDecibelsToScalar: {
                    if (ans.room < sizeof(float)) return kOvBadPropertySizeError;
                    float v;
                    std::memcpy(&v, ans.data, sizeof v);
                    v = a.selector == kOvPropLevelScalarToDecibels ? scalar_to_decibels(v) : decibels_to_scalar(v);
                    return ans.value(v);
                }
                default: return kOvUnknownPropertyError;
            }
        }
        case Kind::Mute: {
            status = get_control_common(object, a.selector, kOvClassBooleanControl, kOvClassMuteControl,
                                        object == kMuteInput ? kOvScopeInput : kOvScopeOutput, ans, &handled);
            if (handled) return status;
            if (a.selector == kOvPropBooleanValue) {
                std::lock_guard lock(gPlugIn_StateMutex);
                return ans.u32(gMute_Master_Value.load(std::memory_order_relaxed) ? 1 : 0);
            }
            return kOvUnknownPropertyError;
        }
        case Kind::Pitch: {
            status = get_control_common(object, a.selector, kOvClassStereoPanControl, kOvClassStereoPanControl,
                                        kOvScopeOutput, ans, &handled);
            if (handled) return status;
            if (a.selector == kOvPropStereoPanValue) {
                std::lock_guard lock(gPlugIn_StateMutex);
                return ans.value(gPitch_Adjust);
            }
            return kOvUnknownPropertyError;
        }
        case Kind::ClockSource: {
            status = get_control_common(object, a.selector, kOvClassSelectorControl, kOvClassClockSourceControl,
                                        kOvScopeGlobal, ans, &handled);
            if (handled) return status;
            switch (a.selector) {
                case kOvPropSelectorAvailableItems: return ans.ids({0, 1});
                case kOvPropSelectorCurrentItem: {
                    std::lock_guard lock(gPlugIn_StateMutex);
                    return ans.u32(gClockSource_Value.load(std::memory_order_relaxed));
                }
                case kOvPropSelectorItemName: {
                    if (!qualifier || qualifier_size != sizeof(uint32_t) || ans.room < sizeof(OvRef)) {
                        return kOvBadPropertySizeError;
                    }
                    uint32_t item;
                    std::memcpy(&item, qualifier, sizeof item);
                    if (item > 1) return kOvIllegalOperationError;
                    return ans.string(item == 0 ? "Internal Fixed" : "Internal Adjustable");
                }
                default: return kOvUnknownPropertyError;
            }
        }
        default: return kOvUnknownPropertyError;
    }
}

template <typename T>
T read_value(const void* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

// Records the requested rate; the change itself waits for the server's configuration-change call.
OvStatus request_sample_rate(double rate) {
    double current;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        current = gDevice_SampleRate;
        gDevice_RequestedSampleRate = rate;
    }
    if (rate != current) queue_configuration_change(kActionApplySampleRate);
    return kOvNoError;
}

OvStatus set_property(OvObjectID object, const OvPropertyAddress& a, uint32_t size, const void* data) {
    const Kind kind = kind_of(object);
    const Selector* selector = find_selector(object, a);
    if (!selector || !selector->settable) return kOvUnknownPropertyError;

    // The notice comes first, whatever the size turns out to be.
    if (kind == Kind::Box && a.selector == kOvPropIdentify) {
        ovplat_log_notice(kIdentifyNotice);
        if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
        ovplat_dispatch_after(kIdentifyDelayNs, notify_identify_block, nullptr);
        return kOvNoError;
    }
    if (!data) return kOvIllegalOperationError;

    switch (kind) {
        case Kind::Device: {  // "nsrt"
            if (size != sizeof(double)) return kOvBadPropertySizeError;
            const double rate = read_value<double>(data);
            if (!is_table_rate(rate)) return kOvIllegalOperationError;
            return request_sample_rate(rate);
        }
        case Kind::Stream: {
            if (a.selector == kOvPropStreamIsActive) {
                if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
                const bool active = read_value<uint32_t>(data) != 0;
                bool changed;
                {
                    std::lock_guard lock(gPlugIn_StateMutex);
                    bool& flag = object == kStreamInput ? gStream_Input_IsActive : gStream_Output_IsActive;
                    changed = flag != active;
                    flag = active;
                }
                if (changed) notify(object, {kOvPropStreamIsActive});
                return kOvNoError;
            }
            if (size != sizeof(OvStreamFormat)) return kOvBadPropertySizeError;
            const auto f = read_value<OvStreamFormat>(data);
            const OvStreamFormat want = stream_format(f.sampleRate);
            if (f.formatID != want.formatID || f.formatFlags != want.formatFlags ||
                f.bytesPerPacket != want.bytesPerPacket || f.framesPerPacket != want.framesPerPacket ||
                f.bytesPerFrame != want.bytesPerFrame || f.channelsPerFrame != want.channelsPerFrame ||
                f.bitsPerChannel != want.bitsPerChannel) {
                return kOvUnsupportedFormatError;
            }
            if (!is_table_rate(f.sampleRate)) return kOvIllegalOperationError;
            return request_sample_rate(f.sampleRate);
        }
        case Kind::Volume: {
            if (size != sizeof(float)) return kOvBadPropertySizeError;
            const float v = read_value<float>(data);
            // A NaN would become the gain and turn every sample the meeting hears into NaN.
            if (std::isnan(v)) return kOvIllegalOperationError;
            const float gain = a.selector == kOvPropLevelScalarValue ? gain_from_scalar(v) : gain_from_decibels(v);
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = gain != gVolume_Master_Value.load(std::memory_order_relaxed);
                if (changed) gVolume_Master_Value.store(gain, std::memory_order_relaxed);
            }
            if (changed) notify(object, {kOvPropLevelScalarValue, kOvPropLevelDecibelValue});
            return kOvNoError;
        }
        case Kind::Mute: {
            if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
            const bool mute = read_value<uint32_t>(data) != 0;
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = mute != gMute_Master_Value.load(std::memory_order_relaxed);
                if (changed) gMute_Master_Value.store(mute, std::memory_order_relaxed);
            }
            if (changed) notify(object, {kOvPropBooleanValue});
            return kOvNoError;
        }
        case Kind::Pitch: {
            if (size != sizeof(float)) return kOvBadPropertySizeError;
            const float v = read_value<float>(data);
            // A NaN would reach the clock's tick arithmetic and its conversion to host time.
            if (std::isnan(v)) return kOvIllegalOperationError;
            const float pitch = std::clamp(v, 0.0f, 1.0f);
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = pitch != gPitch_Adjust;
                if (changed) {
                    gPitch_Adjust = pitch;
                    compute_adjusted_ticks_per_frame_locked();
                }
            }
            if (changed) notify(object, {kOvPropStereoPanValue});
            return kOvNoError;
        }
        case Kind::ClockSource: {
            if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
            const uint32_t item = read_value<uint32_t>(data) != 0 ? 1 : 0;
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = item != gClockSource_Value.load(std::memory_order_relaxed);
                if (changed) {
                    gClockSource_Value.store(item, std::memory_order_relaxed);
                    queue_configuration_change(item == 1 ? kActionEnablePitchAdjust : kActionDisablePitchAdjust);
                }
            }
            if (changed) notify(object, {kOvPropSelectorCurrentItem});
            return kOvNoError;
        }
        case Kind::Box: {
            if (a.selector == kOvPropName) {
                if (size != sizeof(OvRef)) return kOvBadPropertySizeError;
                const OvRef name = read_value<OvRef>(data);
                if (ovplat_type(name) != OV_TYPE_STRING) return kOvIllegalOperationError;
                OvRef old = nullptr;
                bool changed;
                {
                    std::lock_guard lock(gPlugIn_StateMutex);
                    changed = !ovplat_equal(box_name_locked(), name);
                    if (changed) {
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
            const bool acquired = read_value<uint32_t>(data) != 0;
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = acquired != gBox_Acquired;
                if (changed) {
                    gBox_Acquired = acquired;
                    const OvHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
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
        default: return kOvUnknownPropertyError;
    }
}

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
    return set_property(object, *address, inDataSize, inData);
}

}  // namespace mic
