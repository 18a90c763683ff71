// The plug-in's process-wide state: its release at unload, and the helpers over it.

#include "driver_state.hpp"

namespace mic {

// Exists for its destructor, which runs while static objects are torn down and frees what the
// driver still holds by then.
struct UnloadCleanup {
    ~UnloadCleanup() {
        ovplat_release(gBox_Name);
        gBox_Name = nullptr;
        // The exchange takes the pointer out before it is freed, so a later load finds null
        // instead of a dangling address.
        std::free(gRingBuffer.exchange(nullptr));
    }
} gUnloadCleanup;

// ---- Helpers ------------------------------------------------------------------------------------
bool is_own(const void* driver) { return driver == gAudioServerPlugInDriverRef; }
bool is_device(OvObjectID id) { return id == kDevice || id == kDevice2; }
// A plain range test: a new object's id must lie between kPlugIn and kDevice2 to be recognised.
bool is_known_object(OvObjectID id) { return id >= kPlugIn && id <= kDevice2; }

// Compares exactly, so a rate a fraction of a hertz away from a table entry is refused, and NaN
// matches nothing.
bool is_table_rate(double rate) {
    return std::find(std::begin(kSampleRates), std::end(kSampleRates), rate) != std::end(kSampleRates);
}

// The sizes are literals: 8 bytes make one frame of two 32-bit samples, so they must change
// together with kChannels. The rate is taken as given; set_stream checks it separately.
OvStreamFormat stream_format(double rate) {
    return OvStreamFormat{rate, kOvFormatLinearPCM, kOvFormatFlagIsFloat | kOvFormatFlagIsPacked, 8, 1, 8, kChannels,
                          32, 0};
}

// Both values from the host timebase; the pitch adjust shifts the adjusted one by up to 1 %.
void compute_ticks_per_frame_locked() {
    uint32_t numer = 1, denom = 1;
    ovplat_host_timebase(&numer, &denom);
    // A zero on either side would spoil the division below, so the timebase falls back to one tick
    // per nanosecond.
    if (numer == 0 || denom == 0) numer = denom = 1;
    // With numer 125 and denom 3 this gives 24,000,000 ticks per second, or 500 ticks per frame at
    // 48000 Hz.
    const double ticks_per_second = 1000000000.0 * static_cast<double>(denom) / static_cast<double>(numer);
    const double host = ticks_per_second / gDevice_SampleRate;
    gDevice_HostTicksPerFrame.store(host, std::memory_order_relaxed);
    // A pitch adjust of 0.5 leaves the host value alone; from 500 ticks, 1.0 gives 495 (faster)
    // and 0.0 gives 505 (slower).
    gDevice_AdjustedTicksPerFrame.store(host - (host / 100.0) * 2.0 * (gPitch_Adjust - 0.5),
                                        std::memory_order_relaxed);
}

// Starts from the stored host value, so compute_ticks_per_frame_locked must have run since the
// last rate change.
void compute_adjusted_ticks_per_frame_locked() {
    const double host = gDevice_HostTicksPerFrame.load(std::memory_order_relaxed);
    gDevice_AdjustedTicksPerFrame.store(host - (host / 100.0) * 2.0 * (gPitch_Adjust - 0.5),
                                        std::memory_order_relaxed);
}

// Creates the default name on first use. The result is the reference gBox_Name itself holds, not
// an additional one.
OvRef box_name_locked() {
    if (!gBox_Name) gBox_Name = ovplat_string_create(kBoxNameDefault);
    return gBox_Name;
}

// Takes at most four selectors, the size of the address array. Without a host the notification is
// dropped.
void notify(OvObjectID object, std::initializer_list<OvPropertySelector> selectors) {
    const OvHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
    if (!host || !host->PropertiesChanged) return;
    OvPropertyAddress addresses[4];
    uint32_t n = 0;
    for (OvPropertySelector s : selectors) addresses[n++] = OvPropertyAddress{s, kOvScopeGlobal, kOvElementMain};
    host->PropertiesChanged(host, object, n, addresses);
}

// The context is the action number packed into a pointer by queue_configuration_change, and is not
// to be dereferenced.
void request_configuration_change_block(void* context) {
    const OvHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
    if (host && host->RequestDeviceConfigurationChange) {
        host->RequestDeviceConfigurationChange(host, kDevice, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)),
                                               nullptr);
    }
}

void queue_configuration_change(uint64_t action) {
    ovplat_dispatch_async(request_configuration_change_block, reinterpret_cast<void*>(static_cast<uintptr_t>(action)));
}

void notify_device_list_block(void*) { notify(kPlugIn, {kOvPropDeviceList}); }
void notify_identify_block(void*) { notify(kBox, {kOvPropIdentify}); }

// ---- Volume mapping ------------------------------------------------------------------------------
float scalar_from_gain(float g) {
    // Cuts off before the logarithm, which has no finite value at zero gain. Above it, a gain of
    // 0.1 is -20 dB and gives 44 / 64 = 0.6875.
    if (g <= kVolumeThreshold) return 0.0f;
    return static_cast<float>((20.0 * std::log10(static_cast<double>(g)) + 64.0) / 64.0);
}
float decibels_from_gain(float g) {
    if (g <= kVolumeThreshold) return kVolumeMinDB;
    return static_cast<float>(20.0 * std::log10(static_cast<double>(g)));
}
float gain_from_scalar(float s) {
    const double d = 64.0 * s - 64.0;
    if (d <= -64.0) return 0.0f;
    return static_cast<float>(std::min(1.0, std::pow(10.0, d / 20.0)));
}
float gain_from_decibels(float d) {
    if (d <= -64.0f) return 0.0f;
    if (d > 0.0f) return 1.0f;
    return static_cast<float>(std::pow(10.0, d / 20.0));
}
// A squared curve, unlike the linear one in gain_from_scalar: 0.5 gives -48 dB here but -32 dB
// there, so the two must not be mixed. decibels_to_scalar is this curve's inverse.
float scalar_to_decibels(float s) {
    s = std::clamp(s, 0.0f, 1.0f);
    return 64.0f * s * s - 64.0f;
}
float decibels_to_scalar(float d) {
    d = std::clamp(d, kVolumeMinDB, kVolumeMaxDB);
    return std::sqrt((d + 64.0f) / 64.0f);
}

}  // namespace mic
