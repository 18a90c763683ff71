// The controls' properties: volume, mute, pitch adjust and clock source.

#include "properties.hpp"

namespace mic {

// Answers and applies the properties of the volume, mute, pitch and clock source controls. A read
// first tries the selectors shared by all four kinds, and handled tells the caller whether that
// settled it, since a handled selector can still return an error. What remains is answered per
// kind. A write checks size and value, compares and stores under gPlugIn_StateMutex, then notifies
// once the lock is released, if something changed. Clock source goes further and queues a
// configuration change, which takes effect when the host performs it.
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

// Selects by the kind of object, not by its id: the input and output versions of volume or mute
// read the same stored value and differ only in the scope they report.
OvStatus get_control(OvObjectID object, const OvPropertyAddress& a, uint32_t qualifier_size, const void* qualifier,
                     Answer& ans) {
    bool handled = false;
    OvStatus status = kOvUnknownPropertyError;
    switch (kind_of(object)) {
        case Kind::Volume: {
            status = get_control_common(object, a.selector, kOvClassLevelControl, kOvClassVolumeControl,
                                        object == kVolumeInput ? kOvScopeInput : kOvScopeOutput, ans, &handled);
            if (handled) return status;
            // An atomic load is enough because scalar and decibels are both derived from this
            // single gain, with no second variable that must agree with it.
            const float gain = gVolume_Master_Value.load(std::memory_order_relaxed);
            switch (a.selector) {
                case kOvPropLevelScalarValue: return ans.value(scalar_from_gain(gain));
                case kOvPropLevelDecibelValue: return ans.value(decibels_from_gain(gain));
                case kOvPropLevelDecibelRange: return ans.value(OvValueRange{kVolumeMinDB, kVolumeMaxDB});
                // These two convert in place: the caller puts the number to convert in the answer
                // buffer and the result overwrites it. The room check therefore protects the read
                // as well as the write.
                case kOvPropLevelScalarToDecibels:
                case kOvPropLevelDecibelsToScalar: {
                    if (ans.room < sizeof(float)) return kOvBadPropertySizeError;
                    float v;
                    // Copied bytewise because the buffer need not be aligned for a float.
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
                // A plain variable, unlike the gain, so it may be read only under the mutex.
                return ans.value(gPitch_Adjust);
            }
            return kOvUnknownPropertyError;
        }
        case Kind::ClockSource: {
            status = get_control_common(object, a.selector, kOvClassSelectorControl, kOvClassClockSourceControl,
                                        kOvScopeGlobal, ans, &handled);
            if (handled) return status;
            switch (a.selector) {
                // The item ids, 0 and 1, are the values that set_control stores and the name
                // lookup below accepts.
                case kOvPropSelectorAvailableItems: return ans.ids({0, 1});
                case kOvPropSelectorCurrentItem: {
                    std::lock_guard lock(gPlugIn_StateMutex);
                    return ans.u32(gClockSource_Value.load(std::memory_order_relaxed));
                }
                case kOvPropSelectorItemName: {
                    // The qualifier carries the id of the item whose name is wanted; its presence
                    // and size are checked before it is read.
                    if (!qualifier || qualifier_size != sizeof(uint32_t) || ans.room < sizeof(OvRef)) {
                        return kOvBadPropertySizeError;
                    }
                    uint32_t item;
                    std::memcpy(&item, qualifier, sizeof item);
                    // The id is unsigned, so this one comparison leaves just 0 and 1.
                    if (item > 1) return kOvIllegalOperationError;
                    return ans.string(item == 0 ? "Internal Fixed" : "Internal Adjustable");
                }
                default: return kOvUnknownPropertyError;
            }
        }
        default: return kOvUnknownPropertyError;
    }
}

// Sizes are checked before the data is read. For mute, pitch and clock source the selector is not
// looked at, so callers must have established that it is the settable one.
OvStatus set_control(OvObjectID object, const OvPropertyAddress& a, uint32_t size, const void* data) {
    switch (kind_of(object)) {
        case Kind::Volume: {
            if (size != sizeof(float)) return kOvBadPropertySizeError;
            const float v = read_value<float>(data);
            // A NaN would become the gain and turn every sample the meeting hears into NaN.
            if (std::isnan(v)) return kOvIllegalOperationError;
            // Any selector other than the scalar one is taken as decibels.
            const float gain = a.selector == kOvPropLevelScalarValue ? gain_from_scalar(v) : gain_from_decibels(v);
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                // The gains are compared, not the caller's numbers, so two inputs that map to the
                // same gain cause no second notice.
                changed = gain != gVolume_Master_Value.load(std::memory_order_relaxed);
                if (changed) gVolume_Master_Value.store(gain, std::memory_order_relaxed);
            }
            // Both readings come from the one gain, so a write to either changes the other and
            // both are announced.
            if (changed) notify(object, {kOvPropLevelScalarValue, kOvPropLevelDecibelValue});
            return kOvNoError;
        }
        case Kind::Mute: {
            if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
            // Reduced to a bool first, so writing 5 to a control that is already muted is no
            // change.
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
            // Values outside the range are pulled in, not refused: 1.7 becomes 1 and -0.2 becomes
            // 0. Clamping would let a NaN through, so the test above has to come first.
            const float pitch = std::clamp(v, 0.0f, 1.0f);
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = pitch != gPitch_Adjust;
                if (changed) {
                    gPitch_Adjust = pitch;
                    // Recomputed under the same lock as the store, so no other holder of the mutex
                    // sees a new pitch with the old tick length.
                    compute_adjusted_ticks_per_frame_locked();
                }
            }
            if (changed) notify(object, {kOvPropStereoPanValue});
            return kOvNoError;
        }
        case Kind::ClockSource: {
            if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
            // Any nonzero value selects item 1, so 7 is stored as 1 and the stored item stays one
            // that has a name.
            const uint32_t item = read_value<uint32_t>(data) != 0 ? 1 : 0;
            bool changed;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                changed = item != gClockSource_Value.load(std::memory_order_relaxed);
                if (changed) {
                    gClockSource_Value.store(item, std::memory_order_relaxed);
                    // The selected item reads back at once, but gPitch_Adjust_Enabled flips only
                    // when Loopwell_PerformDeviceConfigurationChange runs with this action.
                    queue_configuration_change(item == 1 ? kActionEnablePitchAdjust : kActionDisablePitchAdjust);
                }
            }
            if (changed) notify(object, {kOvPropSelectorCurrentItem});
            return kOvNoError;
        }
        default: return kOvUnknownPropertyError;
    }
}

}  // namespace mic
