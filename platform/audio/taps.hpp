#pragma once
// Process taps and aggregate devices: how a program hears what other processes play.
//
// A tap mixes the sound of the process objects its description names down to stereo float32, at
// the nominal rate of the first tapped process's first output device (else the default output's),
// following that rate when it changes ('tfmt'). Its description ('tdsc') can be rewritten while it
// lives. A tap is heard through an aggregate device that names it by UUID: an IO procedure started
// on the aggregate runs on the world's IO (threaded or stepped) and receives the tap's mix as one
// interleaved stereo buffer per cycle. A tap whose mute behaviour is muted-when-tapped takes its
// processes out of their devices' mix only while an aggregate using it runs IO; destroying the tap
// gives them back their sound.
//
// Taps, aggregate devices and IO procedures are the caller's to destroy: the teardown audit names
// whatever is left. The system's audio-recording permission (SystemAudioAccess) decides whether a tap
// may be created and what its IO delivers.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/hal.hpp"

namespace platform::audio {

namespace hal::sel {
constexpr FourCC kTapFormat = fcc("tfmt");       // StreamFormat, read-only
constexpr FourCC kTapDescription = fcc("tdsc");  // TapDescription, settable
constexpr FourCC kTapUID = fcc("tuid");          // string
}  // namespace hal::sel

namespace hal::object_class {
constexpr FourCC kTap = fcc("tcls");
constexpr FourCC kAggregateDevice = fcc("aagg");
}  // namespace hal::object_class

namespace hal {

// The aggregate-device dictionary: "name", "uid", "private", "tapautostart" and "taps" (each with
// "uid" and "drift").
struct AggregateDescription {
  struct Tap {
    std::string uid;
    bool drift = false;
  };
  std::string name;
  std::string uid;
  bool is_private = true;
  bool tap_autostart = false;
  std::vector<Tap> taps;
};

// Exclusive descriptions and unknown process objects are refused ('nope', '!obj'); an empty process
// list is a tap of nothing. '!hog' when system audio recording is denied.
Status create_process_tap(const TapDescription& description, ObjectID* tap);
Status destroy_process_tap(ObjectID tap);
// The first tap entry must name a live tap ('nope' otherwise). The device runs at the tap's rate at
// creation and is not listed among the system's devices.
Status create_aggregate_device(const AggregateDescription& description, ObjectID* device);
// Stops and forgets the device's IO procedures.
Status destroy_aggregate_device(ObjectID device);

struct Buffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  void* data = nullptr;
};
struct BufferList {
  std::uint32_t count = 0;
  Buffer* buffers = nullptr;
};
struct TimeStamp {
  double sample_time = 0;
  std::uint64_t host_time = 0;
};
// Runs on the device's IO thread under the real-time mark.
using IOProc = Status (*)(ObjectID device, const TimeStamp* now, const BufferList* input, const TimeStamp* input_time,
                          BufferList* output, const TimeStamp* output_time, void* context);
using IOProcID = std::uint64_t;

Status create_io_proc(ObjectID device, IOProc proc, void* context, IOProcID* id);
Status device_start(ObjectID device, IOProcID id);
// Returns once the cycle in flight (if any) has ended; the procedure is not called afterwards.
Status device_stop(ObjectID device, IOProcID id);
Status destroy_io_proc(ObjectID device, IOProcID id);

// A fresh random UUID text (upper-case hexadecimal, 8-4-4-4-12).
std::string new_uuid();

}  // namespace hal

// The system's answer to a program that records other programs' audio.
enum class SystemAudioAccess {
  Granted,
  DenyAtCreate,  // tap creation answers '!hog'
  NoCallbacks,   // everything succeeds but IO procedures are never called
  Silence,       // IO procedures receive zeros
};

}  // namespace platform::audio
