// The virtual microphone: an audio-server plug-in publishing "Orvenna Microphone" (and its hidden
// mirror) whose output stream is looped back to its input stream through one ring.
//
// Everything is process-wide: the server loads one instance. Driver state lives under the state
// lock; the zero-timestamp clock under the clock lock. Values the IO thread reads (gain, mute, the
// clock's ticks per frame, the clock source) are atomics, so property setters never race the IO
// thread and the IO path takes no lock and allocates nothing.

#include "platform/plugin_host/ovhal.h"
#include "platform/plugin_host/ovplat.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <thread>

namespace {

// ---- Objects ----------------------------------------------------------------------------------
constexpr OvObjectID kPlugIn = 1;
constexpr OvObjectID kBox = 2;
constexpr OvObjectID kDevice = 3;
constexpr OvObjectID kStreamInput = 4;
constexpr OvObjectID kVolumeInput = 5;
constexpr OvObjectID kMuteInput = 6;
constexpr OvObjectID kStreamOutput = 7;
constexpr OvObjectID kVolumeOutput = 8;
constexpr OvObjectID kMuteOutput = 9;
constexpr OvObjectID kPitchAdjust = 10;
constexpr OvObjectID kClockSource = 11;
constexpr OvObjectID kDevice2 = 12;

constexpr const char* kBundleIdentifier = "com.orvenna.OrvennaMicrophone";
constexpr const char* kBoxNameDefault = "Orvenna Microphone Box";
constexpr const char* kDeviceName = "Orvenna Microphone";
constexpr const char* kDevice2Name = "OrvennaMicrophone Mirror";
constexpr const char* kDeviceUID = "OrvennaMicrophone_UID";
constexpr const char* kDevice2UID = "OrvennaMicrophone_2_UID";
constexpr const char* kDeviceModelUID = "OrvennaMicrophone_ModelUID";
constexpr const char* kManufacturer = "Brenmoor Audio Inc.";
constexpr const char* kPlugInManufacturer = "Apple Inc.";
constexpr const char* kBoxModelName = "Loopwell";
constexpr const char* kFirmwareVersion = "0.5.1";
constexpr const char* kSerialNumber = "5C0E7A21-93D4-4B6F-A8E2-1F47C3D9B605";
constexpr const char* kStorageKeyBoxAcquired = "box acquired";
constexpr const char* kIdentifyNotice = "The identify property has been set on the Box implemented by the Loopwell driver.";

constexpr uint32_t kZeroTimeStampPeriod = 16384;
constexpr uint32_t kRingFrames = 65536;
constexpr uint32_t kChannels = 2;
constexpr size_t kRingFloats = size_t{kRingFrames} * kChannels;

constexpr double kSampleRates[] = {8000,   16000,  24000,  44100,  48000,  88200, 96000,
                                   176400, 192000, 352800, 384000, 705600, 768000};
constexpr size_t kSampleRateCount = sizeof(kSampleRates) / sizeof(kSampleRates[0]);

constexpr float kVolumeMinDB = -64.0f;
constexpr float kVolumeMaxDB = 0.0f;
constexpr double kVolumeThreshold = 0.00063095725;  // 10^(-3.2), the gain of -64 dB

constexpr uint64_t kActionApplySampleRate = 1;
constexpr uint64_t kActionEnablePitchAdjust = 2;
constexpr uint64_t kActionDisablePitchAdjust = 3;

constexpr uint64_t kIdentifyDelayNs = 2000000000ull;

struct ObjectRow {
    OvObjectID id;
    bool is_stream;
    OvPropertyScope scope;
};

constexpr ObjectRow kDevice_ObjectList[] = {
    {kStreamInput, true, kOvScopeInput},    {kVolumeInput, false, kOvScopeInput},
    {kMuteInput, false, kOvScopeInput},     {kStreamOutput, true, kOvScopeOutput},
    {kVolumeOutput, false, kOvScopeOutput}, {kMuteOutput, false, kOvScopeOutput},
    {kPitchAdjust, false, kOvScopeOutput},  {kClockSource, false, kOvScopeGlobal},
};
constexpr size_t kDevice_ObjectCount = 8;
constexpr size_t kDevice2_ObjectCount = 6;  // the mirror has neither pitch adjust nor clock source

// ---- State -------------------------------------------------------------------------------------
std::mutex gPlugIn_StateMutex;
std::mutex gDevice_IOMutex;

std::atomic<const OvHostInterface*> gPlugIn_Host{nullptr};
uint32_t gPlugIn_RefCount = 0;
bool gBox_Acquired = true;
OvRef gBox_Name = nullptr;
double gDevice_SampleRate = 48000.0;
double gDevice_RequestedSampleRate = 0.0;
float gPitch_Adjust = 0.5f;
bool gPitch_Adjust_Enabled = false;
bool gStream_Input_IsActive = true;
bool gStream_Output_IsActive = true;
uint64_t gDevice_IOIsRunning = 0;
uint64_t gDevice2_IOIsRunning = 0;

// Written under the state lock, read by the clock and the IO thread.
std::atomic<double> gDevice_HostTicksPerFrame{0.0};
std::atomic<double> gDevice_AdjustedTicksPerFrame{0.0};
std::atomic<uint32_t> gClockSource_Value{0};
std::atomic<float> gVolume_Master_Value{1.0f};
std::atomic<bool> gMute_Master_Value{false};

// The clock, under gDevice_IOMutex.
uint64_t gDevice_AnchorHostTime = 0;
uint64_t gDevice_NumberTimeStamps = 0;
double gDevice_PreviousTicks = 0.0;

// The loopback. The ring serves one device's IO at a time: the device that started IO first owns
// it, and the other device (while both run) reads silence and has its writes refused. Sharing it
// would let one device's IO skip a write while the other held the ring, leaving a hole that a later
// read returns, as success, with audio from a ring lap earlier. When the owner stops, ownership
// passes to the device still running; the ring's content stays valid, as only the owner wrote it.
//
// The claim orders the owner's IO against start and stop, which replace or hand over the ring; the
// IO path never waits on it. Only the owner's IO takes it, so IO never contends with IO. The ring
// pointer and the two values below are touched only while the claim is held.
std::atomic<float*> gRingBuffer{nullptr};
std::atomic_flag gRingClaim = ATOMIC_FLAG_INIT;
std::atomic<OvObjectID> gRingOwner{0};  // 0 while no device runs IO
double gLastOutputSampleTime = 0.0;
bool gIsBufferClear = true;

// Blocks the IO path only outside real-time use (start and stop), until the IO thread lets go.
void claim_ring_blocking() {
    while (gRingClaim.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

struct UnloadCleanup {
    ~UnloadCleanup() {
        ovplat_release(gBox_Name);
        gBox_Name = nullptr;
        std::free(gRingBuffer.exchange(nullptr));
    }
} gUnloadCleanup;

// ---- Driver interface ---------------------------------------------------------------------------
int32_t Loopwell_QueryInterface(void* driver, OvUUIDBytes interfaceID, void** outInterface);
uint32_t Loopwell_AddRef(void* driver);
uint32_t Loopwell_Release(void* driver);
OvStatus Loopwell_Initialize(OvDriverRef driver, const OvHostInterface* host);
OvStatus Loopwell_CreateDevice(OvDriverRef driver, OvRef description, const OvClientInfo* client, OvObjectID* out);
OvStatus Loopwell_DestroyDevice(OvDriverRef driver, OvObjectID device);
OvStatus Loopwell_AddDeviceClient(OvDriverRef driver, OvObjectID device, const OvClientInfo* client);
OvStatus Loopwell_RemoveDeviceClient(OvDriverRef driver, OvObjectID device, const OvClientInfo* client);
OvStatus Loopwell_PerformDeviceConfigurationChange(OvDriverRef driver, OvObjectID device, uint64_t action, void* info);
OvStatus Loopwell_AbortDeviceConfigurationChange(OvDriverRef driver, OvObjectID device, uint64_t action, void* info);
bool Loopwell_HasProperty(OvDriverRef driver, OvObjectID object, int32_t client, const OvPropertyAddress* address);
OvStatus Loopwell_IsPropertySettable(OvDriverRef driver, OvObjectID object, int32_t client,
                                     const OvPropertyAddress* address, bool* outIsSettable);
OvStatus Loopwell_GetPropertyDataSize(OvDriverRef driver, OvObjectID object, int32_t client,
                                      const OvPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                                      uint32_t* outSize);
OvStatus Loopwell_GetPropertyData(OvDriverRef driver, OvObjectID object, int32_t client,
                                  const OvPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                                  uint32_t inDataSize, uint32_t* outSize, void* outData);
OvStatus Loopwell_SetPropertyData(OvDriverRef driver, OvObjectID object, int32_t client,
                                  const OvPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                                  uint32_t inDataSize, const void* inData);
OvStatus Loopwell_StartIO(OvDriverRef driver, OvObjectID device, uint32_t client);
OvStatus Loopwell_StopIO(OvDriverRef driver, OvObjectID device, uint32_t client);
OvStatus Loopwell_GetZeroTimeStamp(OvDriverRef driver, OvObjectID device, uint32_t client, double* outSampleTime,
                                   uint64_t* outHostTime, uint64_t* outSeed);
OvStatus Loopwell_WillDoIOOperation(OvDriverRef driver, OvObjectID device, uint32_t client, uint32_t operation,
                                    bool* outWillDo, bool* outWillDoInPlace);
OvStatus Loopwell_BeginIOOperation(OvDriverRef driver, OvObjectID device, uint32_t client, uint32_t operation,
                                   uint32_t frames, const OvIOCycleInfo* cycle);
OvStatus Loopwell_DoIOOperation(OvDriverRef driver, OvObjectID device, OvObjectID stream, uint32_t client,
                                uint32_t operation, uint32_t frames, const OvIOCycleInfo* cycle, void* mainBuffer,
                                void* secondaryBuffer);
OvStatus Loopwell_EndIOOperation(OvDriverRef driver, OvObjectID device, uint32_t client, uint32_t operation,
                                 uint32_t frames, const OvIOCycleInfo* cycle);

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
OvDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;
OvDriverRef const gAudioServerPlugInDriverRef = &gAudioServerPlugInDriverInterfacePtr;

// ---- Helpers ------------------------------------------------------------------------------------
bool is_own(const void* driver) { return driver == gAudioServerPlugInDriverRef; }
bool is_device(OvObjectID id) { return id == kDevice || id == kDevice2; }
bool is_known_object(OvObjectID id) { return id >= kPlugIn && id <= kDevice2; }

bool is_table_rate(double rate) {
    return std::find(std::begin(kSampleRates), std::end(kSampleRates), rate) != std::end(kSampleRates);
}

OvStreamFormat stream_format(double rate) {
    return OvStreamFormat{rate, kOvFormatLinearPCM, kOvFormatFlagIsFloat | kOvFormatFlagIsPacked, 8, 1, 8, kChannels,
                          32, 0};
}

// Both values from the host timebase; the pitch adjust shifts the adjusted one by up to 1 %.
void compute_ticks_per_frame_locked() {
    uint32_t numer = 1, denom = 1;
    ovplat_host_timebase(&numer, &denom);
    if (numer == 0 || denom == 0) numer = denom = 1;
    const double ticks_per_second = 1000000000.0 * static_cast<double>(denom) / static_cast<double>(numer);
    const double host = ticks_per_second / gDevice_SampleRate;
    gDevice_HostTicksPerFrame.store(host, std::memory_order_relaxed);
    gDevice_AdjustedTicksPerFrame.store(host - (host / 100.0) * 2.0 * (gPitch_Adjust - 0.5),
                                        std::memory_order_relaxed);
}

void compute_adjusted_ticks_per_frame_locked() {
    const double host = gDevice_HostTicksPerFrame.load(std::memory_order_relaxed);
    gDevice_AdjustedTicksPerFrame.store(host - (host / 100.0) * 2.0 * (gPitch_Adjust - 0.5),
                                        std::memory_order_relaxed);
}

OvRef box_name_locked() {
    if (!gBox_Name) gBox_Name = ovplat_string_create(kBoxNameDefault);
    return gBox_Name;
}

void notify(OvObjectID object, std::initializer_list<OvPropertySelector> selectors) {
    const OvHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
    if (!host || !host->PropertiesChanged) return;
    OvPropertyAddress addresses[4];
    uint32_t n = 0;
    for (OvPropertySelector s : selectors) addresses[n++] = OvPropertyAddress{s, kOvScopeGlobal, kOvElementMain};
    host->PropertiesChanged(host, object, n, addresses);
}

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
float scalar_to_decibels(float s) {
    s = std::clamp(s, 0.0f, 1.0f);
    return 64.0f * s * s - 64.0f;
}
float decibels_to_scalar(float d) {
    d = std::clamp(d, kVolumeMinDB, kVolumeMaxDB);
    return std::sqrt((d + 64.0f) / 64.0f);
}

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

// ---- Entry points ------------------------------------------------------------------------------
int32_t Loopwell_QueryInterface(void* driver, OvUUIDBytes interfaceID, void** outInterface) {
    if (!is_own(driver)) return kOvBadObjectError;
    if (!outInterface) return kOvIllegalOperationError;
    OvRef requested = ovplat_uuid_create_from_bytes(interfaceID);
    if (!requested) return kOvIllegalOperationError;
    OvRef iunknown = ovplat_uuid_create_from_string(OV_IUNKNOWN_UUID);
    OvRef driver_interface = ovplat_uuid_create_from_string(OV_DRIVER_INTERFACE_UUID);
    const bool known = ovplat_equal(requested, iunknown) || ovplat_equal(requested, driver_interface);
    ovplat_release(driver_interface);
    ovplat_release(iunknown);
    ovplat_release(requested);
    if (!known) return OV_E_NOINTERFACE;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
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

uint32_t Loopwell_Release(void* driver) {
    if (!is_own(driver)) return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount > 0) --gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

OvStatus Loopwell_Initialize(OvDriverRef driver, const OvHostInterface* host) {
    if (!is_own(driver)) return kOvBadObjectError;
    gPlugIn_Host.store(host, std::memory_order_release);

    bool acquired = true;
    if (host && host->CopyFromStorage) {
        OvRef key = ovplat_string_create(kStorageKeyBoxAcquired);
        OvRef value = nullptr;
        host->CopyFromStorage(host, key, &value);
        ovplat_release(key);
        int32_t number = 0;
        if (ovplat_type(value) == OV_TYPE_BOOLEAN) {
            acquired = ovplat_boolean_value(value);
        } else if (ovplat_number_get_i32(value, &number)) {
            acquired = number != 0;
        }
        ovplat_release(value);
    }

    std::lock_guard lock(gPlugIn_StateMutex);
    gBox_Acquired = acquired;
    box_name_locked();
    compute_ticks_per_frame_locked();
    return kOvNoError;
}

OvStatus Loopwell_CreateDevice(OvDriverRef driver, OvRef, const OvClientInfo*, OvObjectID*) {
    if (!is_own(driver)) return kOvBadObjectError;
    return kOvUnsupportedOperationError;
}

OvStatus Loopwell_DestroyDevice(OvDriverRef driver, OvObjectID) {
    if (!is_own(driver)) return kOvBadObjectError;
    return kOvUnsupportedOperationError;
}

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
            if (!is_table_rate(requested)) return kOvBadObjectError;
            std::lock_guard lock(gPlugIn_StateMutex);
            gDevice_SampleRate = requested;
            compute_ticks_per_frame_locked();
            break;
        }
        case kActionEnablePitchAdjust:
        case kActionDisablePitchAdjust: {
            std::lock_guard lock(gPlugIn_StateMutex);
            gPitch_Adjust_Enabled = action == kActionEnablePitchAdjust;
            break;
        }
        default: break;
    }
    return kOvNoError;
}

OvStatus Loopwell_AbortDeviceConfigurationChange(OvDriverRef driver, OvObjectID device, uint64_t, void*) {
    if (!is_own(driver) || !is_device(device)) return kOvBadObjectError;
    return kOvNoError;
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

}  // namespace

extern "C" __attribute__((visibility("default"))) void* Loopwell_Create(void* allocator, OvRef requestedTypeUUID) {
    (void)allocator;
    OvRef plugin_type = ovplat_uuid_create_from_string(OV_PLUGIN_TYPE_UUID);
    const bool match = ovplat_equal(requestedTypeUUID, plugin_type);
    ovplat_release(plugin_type);
    return match ? gAudioServerPlugInDriverRef : nullptr;
}
