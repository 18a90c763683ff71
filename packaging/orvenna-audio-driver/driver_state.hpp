#pragma once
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


namespace mic {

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
inline std::mutex gPlugIn_StateMutex;
inline std::mutex gDevice_IOMutex;

inline std::atomic<const OvHostInterface*> gPlugIn_Host{nullptr};
inline uint32_t gPlugIn_RefCount = 0;
inline bool gBox_Acquired = true;
inline OvRef gBox_Name = nullptr;
inline double gDevice_SampleRate = 48000.0;
inline double gDevice_RequestedSampleRate = 0.0;
inline float gPitch_Adjust = 0.5f;
inline bool gPitch_Adjust_Enabled = false;
inline bool gStream_Input_IsActive = true;
inline bool gStream_Output_IsActive = true;
inline uint64_t gDevice_IOIsRunning = 0;
inline uint64_t gDevice2_IOIsRunning = 0;

// Written under the state lock, read by the clock and the IO thread.
inline std::atomic<double> gDevice_HostTicksPerFrame{0.0};
inline std::atomic<double> gDevice_AdjustedTicksPerFrame{0.0};
inline std::atomic<uint32_t> gClockSource_Value{0};
inline std::atomic<float> gVolume_Master_Value{1.0f};
inline std::atomic<bool> gMute_Master_Value{false};

// The clock, under gDevice_IOMutex.
inline uint64_t gDevice_AnchorHostTime = 0;
inline uint64_t gDevice_NumberTimeStamps = 0;
inline double gDevice_PreviousTicks = 0.0;

// The loopback. The ring serves one device's IO at a time: the device that started IO first owns
// it, and the other device (while both run) reads silence and has its writes refused. Sharing it
// would let one device's IO skip a write while the other held the ring, leaving a hole that a later
// read returns, as success, with audio from a ring lap earlier. When the owner stops, ownership
// passes to the device still running; the ring's content stays valid, as only the owner wrote it.
//
// The claim orders the owner's IO against start and stop, which replace or hand over the ring; the
// IO path never waits on it. Only the owner's IO takes it, so IO never contends with IO. The ring
// pointer and the two values below are touched only while the claim is held.
inline std::atomic<float*> gRingBuffer{nullptr};
inline std::atomic_flag gRingClaim = ATOMIC_FLAG_INIT;
inline std::atomic<OvObjectID> gRingOwner{0};  // 0 while no device runs IO
inline double gLastOutputSampleTime = 0.0;
inline bool gIsBufferClear = true;

// Blocks the IO path only outside real-time use (start and stop), until the IO thread lets go.
inline void claim_ring_blocking() {
    while (gRingClaim.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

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

extern OvDriverRef const gAudioServerPlugInDriverRef;

// ---- Helpers (state.cpp) ----------------------------------------------------------------------
bool is_own(const void* driver);
bool is_device(OvObjectID id);
bool is_known_object(OvObjectID id);
bool is_table_rate(double rate);
OvStreamFormat stream_format(double rate);
void compute_ticks_per_frame_locked();
void compute_adjusted_ticks_per_frame_locked();
OvRef box_name_locked();
void notify(OvObjectID object, std::initializer_list<OvPropertySelector> selectors);
void request_configuration_change_block(void* context);
void queue_configuration_change(uint64_t action);
void notify_device_list_block(void*);
void notify_identify_block(void*);
float scalar_from_gain(float g);
float decibels_from_gain(float g);
float gain_from_scalar(float s);
float gain_from_decibels(float d);
float scalar_to_decibels(float s);
float decibels_to_scalar(float d);

}  // namespace mic
