/* The audio server's plug-in interface.
 *
 * An audio-server plug-in is a bundle whose shared library exports one factory. The server calls the
 * factory with the plug-in type UUID and gets back a driver reference (a pointer to a pointer to the
 * driver interface table); every call into the plug-in passes that reference first. The server hands
 * the plug-in its host interface at Initialize; the plug-in reports property changes, keeps small
 * values in the server's storage and asks for device configuration changes through it.
 *
 * Codes (statuses, classes, scopes, selectors, formats, operations) are four characters packed
 * big-endian into 32 bits, as OV_FOURCC('a','b','c','d').
 */
#ifndef OV_PLATFORM_PLUGIN_HOST_OVHAL_H
#define OV_PLATFORM_PLUGIN_HOST_OVHAL_H

#include "platform/plugin_host/ovplat.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each argument is narrowed to uint8_t first, so a negative char cannot spread its sign bits over
   the other three bytes, and then widened to uint32_t, so the shift by 24 never reaches an int's
   sign bit. For example 'g','l','o','b' gives 0x676C6F62. */
#define OV_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))

/* Signed, unlike the ids and property codes below. Passing a status to fourcc_text(uint32_t)
   converts it without losing any of the 32 bits. */
typedef int32_t OvStatus;
typedef uint32_t OvObjectID;
typedef uint32_t OvPropertySelector;
typedef uint32_t OvPropertyScope;
typedef uint32_t OvPropertyElement;

/* ---- Status codes ---- */
enum {
    kOvNoError = 0,
    /* The cast matches OvStatus, so comparing a status with a code does not mix signed and
       unsigned. The codes start with ASCII characters, below 0x80, and so stay positive: '!obj' is
       0x216F626A. */
    kOvBadObjectError = (int32_t)OV_FOURCC('!', 'o', 'b', 'j'),
    kOvIllegalOperationError = (int32_t)OV_FOURCC('n', 'o', 'p', 'e'),
    kOvBadPropertySizeError = (int32_t)OV_FOURCC('!', 's', 'i', 'z'),
    kOvUnknownPropertyError = (int32_t)OV_FOURCC('w', 'h', 'o', '?'),
    kOvUnsupportedOperationError = (int32_t)OV_FOURCC('u', 'n', 'o', 'p'),
    kOvUnsupportedFormatError = (int32_t)OV_FOURCC('!', 'd', 'a', 't'),
    kOvUnspecifiedError = (int32_t)OV_FOURCC('w', 'h', 'a', 't'),
};
/* QueryInterface answers COM-style results. */
#define OV_E_NOINTERFACE ((int32_t)0x80000004)

/* ---- Well-known UUIDs (text form, for ovplat_uuid_create_from_string) ---- */
#define OV_PLUGIN_TYPE_UUID "443ABAB8-E7B3-491A-B985-BEB9187030DB"
#define OV_DRIVER_INTERFACE_UUID "EEA5773D-CC43-49F1-8E00-8F96E7D23B17"
/* COM's standard IUnknown id. Like the two above it is text, and has to become 16 bytes before it
   can be passed to QueryInterface, which takes an OvUUIDBytes by value. */
#define OV_IUNKNOWN_UUID "00000000-0000-0000-C000-000000000046"

/* ---- Object ids, classes, scopes ---- */
enum { kOvObjectUnknown = 0, kOvObjectPlugIn = 1 };

/* There is no cast here because object classes are compared as unsigned values. A new code should
   still begin with an ASCII character, since C before C23 requires an enumerator to fit in an int. */
enum {
    kOvClassObject = OV_FOURCC('a', 'o', 'b', 'j'),
    kOvClassPlugIn = OV_FOURCC('a', 'p', 'l', 'g'),
    kOvClassBox = OV_FOURCC('a', 'b', 'o', 'x'),
    kOvClassDevice = OV_FOURCC('a', 'd', 'e', 'v'),
    kOvClassStream = OV_FOURCC('a', 's', 't', 'r'),
    kOvClassLevelControl = OV_FOURCC('l', 'e', 'v', 'l'),
    kOvClassVolumeControl = OV_FOURCC('v', 'l', 'm', 'e'),
    kOvClassBooleanControl = OV_FOURCC('t', 'o', 'g', 'l'),
    kOvClassMuteControl = OV_FOURCC('m', 'u', 't', 'e'),
    kOvClassStereoPanControl = OV_FOURCC('s', 'p', 'a', 'n'),
    kOvClassSelectorControl = OV_FOURCC('s', 'l', 'c', 't'),
    kOvClassClockSourceControl = OV_FOURCC('c', 'l', 'c', 'k'),
};

enum {
    kOvScopeGlobal = OV_FOURCC('g', 'l', 'o', 'b'),
    kOvScopeInput = OV_FOURCC('i', 'n', 'p', 't'),
    kOvScopeOutput = OV_FOURCC('o', 'u', 't', 'p'),
    /* An element number rather than a scope code, though it shares this enum. It goes in
       OvPropertyAddress.element, as address() in host.hpp does. */
    kOvElementMain = 0,
};

enum {
    kOvTransportVirtual = OV_FOURCC('v', 'i', 'r', 't'),
    kOvTerminalMicrophone = OV_FOURCC('m', 'i', 'c', 'r'),
    kOvTerminalSpeaker = OV_FOURCC('s', 'p', 'k', 'r'),
    kOvFormatLinearPCM = OV_FOURCC('l', 'p', 'c', 'm'),
    /* The format flags are bits to be combined with OR: packed float samples have formatFlags 1 |
       8 = 9. */
    kOvFormatFlagIsFloat = 1u << 0,
    kOvFormatFlagIsPacked = 1u << 3,
};

/* ---- IO operations ---- */
enum {
    kOvIOReadInput = OV_FOURCC('r', 'e', 'a', 'd'),
    /* The text of this code is 'rite', which is what a message built from the code's four
       characters shows. */
    kOvIOWriteMix = OV_FOURCC('r', 'i', 't', 'e'),
    kOvIOConvertInput = OV_FOURCC('c', 'i', 'n', 'p'),
};

/* ---- Property selectors ---- */
enum {
    /* every object */
    kOvPropBaseClass = OV_FOURCC('b', 'c', 'l', 's'),
    kOvPropClass = OV_FOURCC('c', 'l', 'a', 's'),
    kOvPropOwner = OV_FOURCC('s', 't', 'd', 'v'),
    kOvPropOwnedObjects = OV_FOURCC('o', 'w', 'n', 'd'),
    kOvPropName = OV_FOURCC('l', 'n', 'a', 'm'),
    kOvPropManufacturer = OV_FOURCC('l', 'm', 'a', 'k'),
    kOvPropModelName = OV_FOURCC('l', 'm', 'o', 'd'),
    kOvPropSerialNumber = OV_FOURCC('s', 'n', 'u', 'm'),
    kOvPropFirmwareVersion = OV_FOURCC('f', 'w', 'v', 'n'),
    kOvPropIdentify = OV_FOURCC('i', 'd', 'e', 'n'),
    /* plug-in */
    kOvPropBoxList = OV_FOURCC('b', 'o', 'x', '#'),
    kOvPropDeviceList = OV_FOURCC('d', 'e', 'v', '#'),
    kOvPropTranslateUIDToDevice = OV_FOURCC('u', 'i', 'd', 'd'),
    kOvPropTranslateUIDToBox = OV_FOURCC('u', 'i', 'd', 'b'),
    kOvPropResourceBundle = OV_FOURCC('r', 's', 'r', 'c'),
    /* box */
    kOvPropBoxUID = OV_FOURCC('b', 'u', 'i', 'd'),
    kOvPropTransportType = OV_FOURCC('t', 'r', 'a', 'n'),
    kOvPropBoxHasAudio = OV_FOURCC('b', 'h', 'a', 'u'),
    kOvPropBoxHasVideo = OV_FOURCC('b', 'h', 'v', 'i'),
    kOvPropBoxHasMIDI = OV_FOURCC('b', 'h', 'm', 'i'),
    kOvPropBoxIsProtected = OV_FOURCC('b', 'p', 'r', 'o'),
    kOvPropBoxAcquired = OV_FOURCC('b', 'x', 'o', 'n'),
    kOvPropBoxAcquisitionFailed = OV_FOURCC('b', 'x', 'o', 'f'),
    kOvPropBoxDeviceList = OV_FOURCC('b', 'd', 'v', '#'),
    /* device */
    kOvPropDeviceUID = OV_FOURCC('u', 'i', 'd', ' '),
    kOvPropModelUID = OV_FOURCC('m', 'u', 'i', 'd'),
    kOvPropRelatedDevices = OV_FOURCC('a', 'k', 'i', 'n'),
    kOvPropClockDomain = OV_FOURCC('c', 'l', 'k', 'd'),
    kOvPropDeviceIsAlive = OV_FOURCC('l', 'i', 'v', 'n'),
    kOvPropDeviceIsRunning = OV_FOURCC('g', 'o', 'i', 'n'),
    kOvPropIsHidden = OV_FOURCC('h', 'i', 'd', 'n'),
    kOvPropCanBeDefaultDevice = OV_FOURCC('d', 'f', 'l', 't'),
    kOvPropCanBeDefaultSystemDevice = OV_FOURCC('s', 'f', 'l', 't'),
    kOvPropLatency = OV_FOURCC('l', 't', 'n', 'c'),
    kOvPropSafetyOffset = OV_FOURCC('s', 'a', 'f', 't'),
    kOvPropPreferredChannelsForStereo = OV_FOURCC('d', 'c', 'h', '2'),
    kOvPropPreferredChannelLayout = OV_FOURCC('s', 'r', 'n', 'd'),
    kOvPropNominalSampleRate = OV_FOURCC('n', 's', 'r', 't'),
    kOvPropAvailableNominalSampleRates = OV_FOURCC('n', 's', 'r', '#'),
    kOvPropZeroTimeStampPeriod = OV_FOURCC('r', 'i', 'n', 'g'),
    kOvPropIcon = OV_FOURCC('i', 'c', 'o', 'n'),
    kOvPropStreams = OV_FOURCC('s', 't', 'm', '#'),
    kOvPropControlList = OV_FOURCC('c', 't', 'r', 'l'),
    /* stream */
    kOvPropStreamIsActive = OV_FOURCC('s', 'a', 'c', 't'),
    kOvPropStreamDirection = OV_FOURCC('s', 'd', 'i', 'r'),
    kOvPropTerminalType = OV_FOURCC('t', 'e', 'r', 'm'),
    kOvPropStartingChannel = OV_FOURCC('s', 'c', 'h', 'n'),
    kOvPropVirtualFormat = OV_FOURCC('s', 'f', 'm', 't'),
    /* Padded with a space to four characters. The list of available physical formats is the
       separate code 'pfta'. */
    kOvPropPhysicalFormat = OV_FOURCC('p', 'f', 't', ' '),
    kOvPropAvailableVirtualFormats = OV_FOURCC('s', 'f', 'm', 'a'),
    kOvPropAvailablePhysicalFormats = OV_FOURCC('p', 'f', 't', 'a'),
    /* controls */
    kOvPropControlScope = OV_FOURCC('c', 's', 'c', 'p'),
    kOvPropControlElement = OV_FOURCC('c', 'e', 'l', 'm'),
    kOvPropLevelScalarValue = OV_FOURCC('l', 'c', 's', 'v'),
    kOvPropLevelDecibelValue = OV_FOURCC('l', 'c', 'd', 'v'),
    kOvPropLevelDecibelRange = OV_FOURCC('l', 'c', 'd', 'r'),
    /* This selector and the next take their input from the output buffer, so a caller using
       PlugIn::get_value must set *out to the value to convert before the call. An uninitialised
       variable would be converted as it stands. */
    kOvPropLevelScalarToDecibels = OV_FOURCC('l', 'c', 's', 'd'),
    kOvPropLevelDecibelsToScalar = OV_FOURCC('l', 'c', 'd', 's'),
    kOvPropBooleanValue = OV_FOURCC('b', 'c', 'v', 'l'),
    kOvPropStereoPanValue = OV_FOURCC('s', 'p', 'c', 'v'),
    kOvPropSelectorAvailableItems = OV_FOURCC('s', 'c', 'a', 'i'),
    kOvPropSelectorCurrentItem = OV_FOURCC('s', 'c', 'c', 'i'),
    kOvPropSelectorItemName = OV_FOURCC('s', 'c', 'i', 'n'),
};

/* ---- Structures ---- */
typedef struct OvPropertyAddress {
    OvPropertySelector selector;
    OvPropertyScope scope;
    OvPropertyElement element;
} OvPropertyAddress;

/* One double and eight 32-bit fields make 40 bytes with no hidden padding. For interleaved stereo
   32-bit float PCM, a frame is 2 x 4 = 8 bytes and a packet holds one frame, so bytesPerFrame and
   bytesPerPacket are both 8. */
typedef struct OvStreamFormat {
    double sampleRate;
    uint32_t formatID;
    uint32_t formatFlags;
    uint32_t bytesPerPacket;
    uint32_t framesPerPacket;
    uint32_t bytesPerFrame;
    uint32_t channelsPerFrame;
    uint32_t bitsPerChannel;
    uint32_t reserved;
} OvStreamFormat;

typedef struct OvValueRange {
    double minimum;
    double maximum;
} OvValueRange;

/* A format with the sample rates it may be used at: 40 + 16 = 56 bytes. In a list of these, the
   entry count is the byte size divided by 56. */
typedef struct OvRangedFormat {
    OvStreamFormat format;
    OvValueRange sampleRateRange;
} OvRangedFormat;

/* The layout tag is 0, so a zeroed layout already says that its descriptions are to be used;
   numberDescriptions and the labels still have to be filled in. */
enum { kOvChannelLabelLeft = 1, kOvChannelLabelRight = 2, kOvLayoutTagUseChannelDescriptions = 0 };

typedef struct OvChannelDescription {
    uint32_t label;
    uint32_t flags;
    float coordinates[3];
} OvChannelDescription;

/* A channel layout with its descriptions inline; the stereo layout carries two. */
typedef struct OvChannelLayoutStereo {
    uint32_t layoutTag;
    uint32_t channelBitmap;
    uint32_t numberDescriptions;
    OvChannelDescription descriptions[2];
} OvChannelLayoutStereo;

typedef struct OvTimeStamp {
    double sampleTime;
    uint64_t hostTime;
    double rateScalar;
    uint64_t wordClockTime;
    uint32_t flags;
    uint32_t reserved;
} OvTimeStamp;

/* What the server tells a plug-in about one IO cycle. */
typedef struct OvIOCycleInfo {
    uint64_t cycleCounter;
    uint32_t nominalIOBufferFrameSize;
    /* Fills the four bytes that would otherwise be padding before the 8-byte aligned time stamps. */
    uint32_t reserved;
    OvTimeStamp inputTime;
    OvTimeStamp outputTime;
    OvTimeStamp currentTime;
} OvIOCycleInfo;

/* Who a device client is; plug-ins here never look inside. */
typedef struct OvClientInfo {
    uint32_t clientID;
    int32_t processID;
    bool isNativeEndian;
    OvRef bundleID;
} OvClientInfo;

#ifdef __cplusplus
/* Property data crosses the interface as raw bytes with a size, so host and plug-in must agree on
   each layout. These checks turn a changed field or a different ABI into a compile error instead
   of misread data. */
static_assert(sizeof(OvRef) == 8, "names and UIDs are reported as 8-byte references");
static_assert(sizeof(OvPropertyAddress) == 12);
static_assert(sizeof(OvStreamFormat) == 40);
static_assert(sizeof(OvValueRange) == 16);
static_assert(sizeof(OvRangedFormat) == 56);
static_assert(sizeof(OvChannelDescription) == 20);
static_assert(sizeof(OvChannelLayoutStereo) == 52);
static_assert(sizeof(OvUUIDBytes) == 16);
#else
/* The same layout checks for C sources. The empty messages are there because C11's _Static_assert
   requires a second argument. */
_Static_assert(sizeof(OvRef) == 8, "names and UIDs are reported as 8-byte references");
_Static_assert(sizeof(OvPropertyAddress) == 12, "");
_Static_assert(sizeof(OvStreamFormat) == 40, "");
_Static_assert(sizeof(OvValueRange) == 16, "");
_Static_assert(sizeof(OvRangedFormat) == 56, "");
_Static_assert(sizeof(OvChannelDescription) == 20, "");
_Static_assert(sizeof(OvChannelLayoutStereo) == 52, "");
#endif

/* ---- Host interface (the server's side, handed to Initialize) ---- */
typedef struct OvHostInterface OvHostInterface;
/* Each call takes the table's own address first. PlugIn::HostBlock keeps the table as its first
   member with the PlugIn pointer after it, and from() maps the address back to a PlugIn, so a
   plug-in must pass the pointer it was given and not a copy of the table. */
struct OvHostInterface {
    /* Reports count addresses for one object in a single call. The host's listener runs on the
       calling thread and may call back into the plug-in before this returns, so a plug-in that
       holds a non-recursive lock here can deadlock on itself. */
    OvStatus (*PropertiesChanged)(const OvHostInterface* host, OvObjectID object, uint32_t count,
                                  const OvPropertyAddress* addresses);
    /* *outData receives a value the caller releases, or null when the key holds nothing. */
    OvStatus (*CopyFromStorage)(const OvHostInterface* host, OvRef key, OvRef* outData);
    OvStatus (*WriteToStorage)(const OvHostInterface* host, OvRef key, OvRef data);
    OvStatus (*DeleteFromStorage)(const OvHostInterface* host, OvRef key);
    /* Returning from this does not mean the change was made: the host only records it, and the
       owner applies it later. The host's record holds the device and the action but not info, so
       the action number has to be enough to identify the change. */
    OvStatus (*RequestDeviceConfigurationChange)(const OvHostInterface* host, OvObjectID device, uint64_t action,
                                                 void* info);
};

/* ---- Driver interface (the plug-in's side) ---- */
typedef struct OvDriverInterface OvDriverInterface;
/* Points to an object whose first field is the table pointer, so a call reads
   (*driver)->StartIO(driver, ...). A plug-in can keep its own state behind that field and find it
   again from the reference. */
typedef OvDriverInterface** OvDriverRef;

/* Calls go through fixed offsets in this table, so moving, removing or inserting an entry breaks
   plug-ins built earlier. The three COM entries follow the reserved slot in IUnknown's order. */
struct OvDriverInterface {
    void* reserved;
    /* By COM's rules a successful query adds a reference for the caller. The factory adds none, so
       this is where the server's reference comes from, and it is balanced by one Release. */
    int32_t (*QueryInterface)(void* driver, OvUUIDBytes interfaceID, void** outInterface);
    uint32_t (*AddRef)(void* driver);
    uint32_t (*Release)(void* driver);
    /* The plug-in needs host for its later callbacks, so the table must stay at the same address
       while the plug-in is loaded. PlugIn keeps it as a member and cannot be copied. */
    OvStatus (*Initialize)(OvDriverRef driver, const OvHostInterface* host);
    OvStatus (*CreateDevice)(OvDriverRef driver, OvRef description, const OvClientInfo* client,
                             OvObjectID* outDevice);
    OvStatus (*DestroyDevice)(OvDriverRef driver, OvObjectID device);
    OvStatus (*AddDeviceClient)(OvDriverRef driver, OvObjectID device, const OvClientInfo* client);
    OvStatus (*RemoveDeviceClient)(OvDriverRef driver, OvObjectID device, const OvClientInfo* client);
    OvStatus (*PerformDeviceConfigurationChange)(OvDriverRef driver, OvObjectID device, uint64_t action, void* info);
    OvStatus (*AbortDeviceConfigurationChange)(OvDriverRef driver, OvObjectID device, uint64_t action, void* info);
    /* The answer is a bool, not a status, so false does not tell an unknown object from an unknown
       property. */
    bool (*HasProperty)(OvDriverRef driver, OvObjectID object, int32_t clientPID, const OvPropertyAddress* address);
    OvStatus (*IsPropertySettable)(OvDriverRef driver, OvObjectID object, int32_t clientPID,
                                   const OvPropertyAddress* address, bool* outIsSettable);
    /* The qualifier's size comes before its pointer here, while PlugIn::size, get and set take the
       pointer first. For a list the size is in bytes: three object ids need 12. */
    OvStatus (*GetPropertyDataSize)(OvDriverRef driver, OvObjectID object, int32_t clientPID,
                                    const OvPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                                    uint32_t* outSize);
    /* outData is also read for the two level conversion selectors, which convert in place. */
    OvStatus (*GetPropertyData)(OvDriverRef driver, OvObjectID object, int32_t clientPID,
                                const OvPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                                uint32_t inDataSize, uint32_t* outSize, void* outData);
    /* inDataSize is the exact size of the value in inData; PlugIn::set_value passes sizeof(T), so
       T must be the property's own type. A double given for a uint32_t property arrives as 8 bytes
       instead of 4. */
    OvStatus (*SetPropertyData)(OvDriverRef driver, OvObjectID object, int32_t clientPID,
                                const OvPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                                uint32_t inDataSize, const void* inData);
    OvStatus (*StartIO)(OvDriverRef driver, OvObjectID device, uint32_t clientID);
    OvStatus (*StopIO)(OvDriverRef driver, OvObjectID device, uint32_t clientID);
    OvStatus (*GetZeroTimeStamp)(OvDriverRef driver, OvObjectID device, uint32_t clientID, double* outSampleTime,
                                 uint64_t* outHostTime, uint64_t* outSeed);
    /* First step of an operation, followed by Begin, Do and End with the same operation code. It
       gives two separate answers: whether the plug-in takes part, and whether it works in the main
       buffer. */
    OvStatus (*WillDoIOOperation)(OvDriverRef driver, OvObjectID device, uint32_t clientID, uint32_t operation,
                                  bool* outWillDo, bool* outWillDoInPlace);
    OvStatus (*BeginIOOperation)(OvDriverRef driver, OvObjectID device, uint32_t clientID, uint32_t operation,
                                 uint32_t frames, const OvIOCycleInfo* cycle);
    /* The only IO step that names a stream; Begin and End cover the device. frames counts frames,
       not samples or bytes: 512 frames of stereo float fill 512 x 2 x 4 = 4096 bytes of
       mainBuffer. */
    OvStatus (*DoIOOperation)(OvDriverRef driver, OvObjectID device, OvObjectID stream, uint32_t clientID,
                              uint32_t operation, uint32_t frames, const OvIOCycleInfo* cycle, void* mainBuffer,
                              void* secondaryBuffer);
    OvStatus (*EndIOOperation)(OvDriverRef driver, OvObjectID device, uint32_t clientID, uint32_t operation,
                               uint32_t frames, const OvIOCycleInfo* cycle);
};

/* The factory every plug-in exports: the driver reference for the plug-in type UUID, else null.
 * It adds no reference. */
typedef void* (*OvPlugInFactory)(void* allocator, OvRef requestedTypeUUID);

#ifdef __cplusplus
}
#endif

#endif
