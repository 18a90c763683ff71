// The input and output streams' properties.

#include "properties.hpp"

namespace mic {

// Any id other than kStreamInput is answered as the output stream, so the caller must have settled
// that the id is a stream.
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
            // The rate can change under this mutex, so it is held until the format has been built
            // and copied out. Virtual and physical formats are the same.
            std::lock_guard lock(gPlugIn_StateMutex);
            return ans.value(stream_format(gDevice_SampleRate));
        }
        case kOvPropAvailableVirtualFormats:
        case kOvPropAvailablePhysicalFormats: {
            OvRangedFormat formats[kSampleRateCount];
            for (size_t i = 0; i < kSampleRateCount; ++i) {
                // Minimum and maximum are equal, which offers each table rate as a single value
                // rather than a span.
                formats[i] = OvRangedFormat{stream_format(kSampleRates[i]), {kSampleRates[i], kSampleRates[i]}};
            }
            // A caller with room for only two entries gets the first two and no error.
            return ans.items(formats, kSampleRateCount);
        }
        default: return kOvUnknownPropertyError;
    }
}

OvStatus set_stream(OvObjectID object, const OvPropertyAddress& a, uint32_t size, const void* data) {
    if (a.selector == kOvPropStreamIsActive) {
        if (size != sizeof(uint32_t)) return kOvBadPropertySizeError;
        // Any nonzero value counts as active, and get_stream later reports it as 1.
        const bool active = read_value<uint32_t>(data) != 0;
        bool changed;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            bool& flag = object == kStreamInput ? gStream_Input_IsActive : gStream_Output_IsActive;
            // Comparing and storing under one lock means that, of two callers setting the same new
            // value, one sees the change.
            changed = flag != active;
            flag = active;
        }
        // Sent after the lock is released, since the host may read the property back and
        // get_stream takes the same mutex.
        if (changed) notify(object, {kOvPropStreamIsActive});
        return kOvNoError;
    }
    // Every selector other than the active flag is handled as a format, virtual and physical
    // alike.
    if (size != sizeof(OvStreamFormat)) return kOvBadPropertySizeError;
    const auto f = read_value<OvStreamFormat>(data);
    // Built from the requested rate, so the comparison below judges the layout alone. A 16-bit
    // request fails as an unsupported format, while a correct layout at a rate outside the table
    // fails as an illegal operation.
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

}  // namespace mic
