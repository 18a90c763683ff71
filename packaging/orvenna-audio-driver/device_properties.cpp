// The two devices' properties and the nominal rate they share.

#include "properties.hpp"

namespace mic {

// Answers the properties of both devices from one switch, with the device id choosing the name,
// UID, running count and hidden flag, and handles changes to the sample rate they share. A new
// rate is not applied here: set_device checks it, request_sample_rate records it and queues a
// change, and Loopwell_PerformDeviceConfigurationChange makes it current. Until then a read still
// gives the old rate.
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
            // Each device has its own count of running IO, and any count above zero reads as 1.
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
            // Zeroed first, so the fields not set below go out as zeros and not as stack contents.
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
            // Each rate is a range whose minimum and maximum are equal, which tells the host that
            // nothing between the table's rates is on offer.
            for (size_t i = 0; i < kSampleRateCount; ++i) ranges[i] = OvValueRange{kSampleRates[i], kSampleRates[i]};
            return ans.items(ranges, kSampleRateCount);
        }
        case kOvPropZeroTimeStampPeriod: return ans.u32(kZeroTimeStampPeriod);
        case kOvPropIcon: {
            // Tested before the URL is made, so none is created that could not be handed over.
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
            // Room is in bytes and an id takes four, so 10 bytes allow 2 ids. The cap keeps the
            // list within the local array however large the caller's buffer is.
            const uint32_t n = device_list(device, kind, a.scope, ids, std::min<uint32_t>(ans.room / 4, kDevice_ObjectCount));
            return ans.items(ids, n);
        }
        default: return kOvUnknownPropertyError;
    }
}

// Does not check the rate itself; set_device does so beforehand, and the change is checked again
// when performed.
OvStatus request_sample_rate(double rate) {
    double current;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        current = gDevice_SampleRate;
        // Stored even when it equals the current rate, so it replaces a request still waiting.
        // With 48000 current and 44100 queued, asking for 48000 makes the queued change apply
        // 48000.
        gDevice_RequestedSampleRate = rate;
    }
    if (rate != current) queue_configuration_change(kActionApplySampleRate);
    return kOvNoError;
}

// Takes no device id because one rate serves both devices.
OvStatus set_device(uint32_t size, const void* data) {
    if (size != sizeof(double)) return kOvBadPropertySizeError;
    const double rate = read_value<double>(data);
    if (!is_table_rate(rate)) return kOvIllegalOperationError;
    return request_sample_rate(rate);
}

}  // namespace mic
