// The clock and the IO: start and stop, the zero time stamps, and the loopback through the ring.

#include "driver_state.hpp"

namespace mic {

OvStatus Loopwell_StartIO(OvDriverRef driver, OvObjectID device, uint32_t) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    std::lock_guard lock(gPlugIn_StateMutex);
    uint64_t& count = device == kDevice ? gDevice_IOIsRunning : gDevice2_IOIsRunning;
    if (count == std::numeric_limits<uint64_t>::max()) return kOvIllegalOperationError;
    if (!gRingBuffer.load(std::memory_order_acquire)) {
        // Allocated here, once per running period, never on the IO path.
        auto* ring = static_cast<float*>(std::calloc(kRingFloats, sizeof(float)));
        if (!ring) return kOvUnspecifiedError;
        {
            std::lock_guard clock(gDevice_IOMutex);
            gDevice_NumberTimeStamps = 0;
            gDevice_AnchorHostTime = ovplat_host_time();
            gDevice_PreviousTicks = 0.0;
        }
        // The timeline starts again at sample time 0 on a zeroed ring. The last run's written mark
        // is left as it was: a read it lets through before the first write finds only zeros, and
        // that write sets the mark anew.
        claim_ring_blocking();
        gRingBuffer.store(ring, std::memory_order_release);
        gRingOwner.store(device, std::memory_order_release);
        gRingClaim.clear(std::memory_order_release);
    }
    ++count;
    return kOvNoError;
}

OvStatus Loopwell_StopIO(OvDriverRef driver, OvObjectID device, uint32_t) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    std::lock_guard lock(gPlugIn_StateMutex);
    uint64_t& count = device == kDevice ? gDevice_IOIsRunning : gDevice2_IOIsRunning;
    if (count == 0) return kOvIllegalOperationError;
    --count;
    if (gDevice_IOIsRunning == 0 && gDevice2_IOIsRunning == 0) {
        // Waits out an IO call still inside the ring before taking it away.
        claim_ring_blocking();
        float* ring = gRingBuffer.exchange(nullptr, std::memory_order_acq_rel);
        gRingOwner.store(0, std::memory_order_release);
        gRingClaim.clear(std::memory_order_release);
        std::free(ring);
    } else if (count == 0 && gRingOwner.load(std::memory_order_relaxed) == device) {
        // The device still running takes the ring over, after the last IO of this one.
        claim_ring_blocking();
        gRingOwner.store(device == kDevice ? kDevice2 : kDevice, std::memory_order_release);
        gRingClaim.clear(std::memory_order_release);
    }
    return kOvNoError;
}

OvStatus Loopwell_GetZeroTimeStamp(OvDriverRef driver, OvObjectID device, uint32_t, double* outSampleTime,
                                   uint64_t* outHostTime, uint64_t* outSeed) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    if (!outSampleTime || !outHostTime || !outSeed) return kOvIllegalOperationError;
    std::lock_guard lock(gDevice_IOMutex);
    const uint64_t now = ovplat_host_time();
    const double ticks_per_frame = gClockSource_Value.load(std::memory_order_relaxed) == 1
                                       ? gDevice_AdjustedTicksPerFrame.load(std::memory_order_relaxed)
                                       : gDevice_HostTicksPerFrame.load(std::memory_order_relaxed);
    const double next = gDevice_PreviousTicks + ticks_per_frame * kZeroTimeStampPeriod;
    if (gDevice_AnchorHostTime + static_cast<uint64_t>(next) <= now) {
        ++gDevice_NumberTimeStamps;
        gDevice_PreviousTicks = next;
    }
    *outSampleTime = static_cast<double>(gDevice_NumberTimeStamps) * kZeroTimeStampPeriod;
    *outHostTime = gDevice_AnchorHostTime + static_cast<uint64_t>(gDevice_PreviousTicks);
    *outSeed = 1;
    return kOvNoError;
}

OvStatus Loopwell_WillDoIOOperation(OvDriverRef driver, OvObjectID device, uint32_t, uint32_t operation,
                                    bool* outWillDo, bool* outWillDoInPlace) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    if (outWillDo) *outWillDo = operation == kOvIOReadInput || operation == kOvIOWriteMix;
    if (outWillDoInPlace) *outWillDoInPlace = true;
    return kOvNoError;
}

OvStatus Loopwell_BeginIOOperation(OvDriverRef driver, OvObjectID device, uint32_t, uint32_t, uint32_t,
                                   const OvIOCycleInfo*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    return kOvNoError;
}

OvStatus Loopwell_EndIOOperation(OvDriverRef driver, OvObjectID device, uint32_t, uint32_t, uint32_t,
                                 const OvIOCycleInfo*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    return kOvNoError;
}

// The ring position of a sample time; false when the time has no position (negative, NaN, huge).
bool ring_offset(double sample_time, uint32_t* offset) {
    if (!(sample_time >= 0.0 && sample_time < 18446744073709551616.0)) return false;
    *offset = static_cast<uint32_t>(static_cast<uint64_t>(sample_time) % kRingFrames);
    return true;
}

// Real-time path: no lock, no allocation, no call that can block.
OvStatus Loopwell_DoIOOperation(OvDriverRef driver, OvObjectID device, OvObjectID stream, uint32_t,
                                uint32_t operation, uint32_t frames, const OvIOCycleInfo* cycle, void* mainBuffer,
                                void*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    if (stream != kStreamInput && stream != kStreamOutput) return kOvBadObjectError;
    if (operation != kOvIOReadInput && operation != kOvIOWriteMix) return kOvNoError;
    if (!cycle || !mainBuffer) return kOvIllegalOperationError;

    auto* buffer = static_cast<float*>(mainBuffer);
    const size_t floats = size_t{frames} * kChannels;
    const bool reading = operation == kOvIOReadInput;

    // The device that does not own the ring must not touch the claim either: taking it, even
    // briefly, could make the owner skip a write.
    if (gRingOwner.load(std::memory_order_acquire) != device || gRingClaim.test_and_set(std::memory_order_acquire)) {
        // Not this device's ring, or start and stop are replacing it at this instant.
        if (reading) ovplat_vclr(buffer, floats);
        return reading ? kOvNoError : kOvUnspecifiedError;
    }
    float* ring = gRingBuffer.load(std::memory_order_relaxed);
    OvStatus status = kOvNoError;
    uint32_t offset = 0;

    if (!reading) {
        const double out_time = cycle->outputTime.sampleTime;
        if (!ring || frames > kRingFrames || !ring_offset(out_time, &offset)) {
            // No ring (IO not started) or a block the ring cannot hold: nothing is written.
            status = kOvUnspecifiedError;
        } else if (cycle->currentTime.sampleTime > out_time + frames) {
            status = kOvUnspecifiedError;  // late: the block's time has already passed
        } else {
            const uint32_t first = std::min(frames, kRingFrames - offset);
            std::memcpy(ring + size_t{offset} * kChannels, buffer, size_t{first} * kChannels * sizeof(float));
            std::memcpy(ring, buffer + size_t{first} * kChannels, size_t{frames - first} * kChannels * sizeof(float));
            gLastOutputSampleTime = out_time + frames;
            gIsBufferClear = false;
        }
    } else {
        const double in_time = cycle->inputTime.sampleTime;
        const bool muted = gMute_Master_Value.load(std::memory_order_relaxed);
        if (ring && !muted && frames <= kRingFrames && ring_offset(in_time, &offset) &&
            in_time <= gLastOutputSampleTime - frames) {
            const float gain = gVolume_Master_Value.load(std::memory_order_relaxed);
            const uint32_t first = std::min(frames, kRingFrames - offset);
            ovplat_vsmul(ring + size_t{offset} * kChannels, &gain, buffer, size_t{first} * kChannels);
            ovplat_vsmul(ring, &gain, buffer + size_t{first} * kChannels, size_t{frames - first} * kChannels);
        } else {
            // Silence; and the ring is wiped once, so old audio is never replayed when writing
            // resumes at other positions.
            ovplat_vclr(buffer, floats);
            if (ring && !gIsBufferClear) {
                ovplat_vclr(ring, kRingFloats);
                gIsBufferClear = true;
            }
        }
    }
    gRingClaim.clear(std::memory_order_release);
    return status;
}

}  // namespace mic
