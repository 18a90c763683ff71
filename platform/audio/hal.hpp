#pragma once
// The hardware abstraction layer of the simulated audio system: objects with 32-bit IDs whose
// properties are addressed by (selector, scope, element) four-character codes, read and written with
// a status. Values are typed instead of raw bytes, but every call still answers with the status the
// real layer would give, and each property can be made to fail on its own (see World).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::audio::hal {

using ObjectID = std::uint32_t;
using Status = std::int32_t;
using FourCC = std::uint32_t;

constexpr FourCC fcc(const char (&s)[5]) {
  return (FourCC(static_cast<unsigned char>(s[0])) << 24) | (FourCC(static_cast<unsigned char>(s[1])) << 16) |
         (FourCC(static_cast<unsigned char>(s[2])) << 8) | FourCC(static_cast<unsigned char>(s[3]));
}
// "'dev#'" for printable codes, the decimal number otherwise.
std::string fcc_text(FourCC code);

constexpr ObjectID kUnknownObject = 0;
constexpr ObjectID kSystemObject = 1;

namespace scope {
constexpr FourCC kGlobal = fcc("glob");
constexpr FourCC kInput = fcc("inpt");
constexpr FourCC kOutput = fcc("outp");
constexpr FourCC kWildcard = fcc("****");
}  // namespace scope

constexpr std::uint32_t kElementMain = 0;
constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;

namespace status {
constexpr Status kOk = 0;
constexpr Status kNotRunning = static_cast<Status>(fcc("stop"));
constexpr Status kUnspecified = static_cast<Status>(fcc("what"));
constexpr Status kUnknownProperty = static_cast<Status>(fcc("who?"));
constexpr Status kBadPropertySize = static_cast<Status>(fcc("!siz"));
constexpr Status kIllegalOperation = static_cast<Status>(fcc("nope"));
constexpr Status kBadObject = static_cast<Status>(fcc("!obj"));
constexpr Status kBadDevice = static_cast<Status>(fcc("!dev"));
constexpr Status kUnsupportedOperation = static_cast<Status>(fcc("unop"));
constexpr Status kPermissions = static_cast<Status>(fcc("!hog"));
}  // namespace status

namespace sel {
// system object
constexpr FourCC kDevices = fcc("dev#");
constexpr FourCC kDefaultInput = fcc("dIn ");
constexpr FourCC kDefaultOutput = fcc("dOut");
// every object
constexpr FourCC kClass = fcc("clas");
constexpr FourCC kOwner = fcc("stdv");
constexpr FourCC kName = fcc("lnam");
// devices
constexpr FourCC kDeviceUID = fcc("uid ");
constexpr FourCC kHidden = fcc("hidn");
constexpr FourCC kAlive = fcc("livn");
constexpr FourCC kTransportType = fcc("tran");
constexpr FourCC kDataSource = fcc("ssrc");
constexpr FourCC kStreams = fcc("stm#");
constexpr FourCC kNominalSampleRate = fcc("nsrt");
// streams
constexpr FourCC kTerminalType = fcc("term");
constexpr FourCC kStreamDirection = fcc("sdir");  // 0 output, 1 input
constexpr FourCC kStreamFormat = fcc("sfmt");
}  // namespace sel

namespace object_class {
constexpr FourCC kSystem = fcc("asys");
constexpr FourCC kDevice = fcc("adev");
constexpr FourCC kStream = fcc("astr");
}  // namespace object_class

namespace transport {
constexpr std::uint32_t kUnknown = 0;
constexpr std::uint32_t kBuiltIn = fcc("bltn");
constexpr std::uint32_t kAggregate = fcc("grup");
constexpr std::uint32_t kVirtual = fcc("virt");
constexpr std::uint32_t kUSB = fcc("usb ");
constexpr std::uint32_t kBluetooth = fcc("blue");
constexpr std::uint32_t kHDMI = fcc("hdmi");
}  // namespace transport

namespace terminal {
constexpr std::uint32_t kSpeaker = fcc("spkr");
constexpr std::uint32_t kHeadphones = fcc("hdph");
constexpr std::uint32_t kMicrophone = fcc("micr");
constexpr std::uint32_t kLine = fcc("line");
constexpr std::uint32_t kUsbSpeaker = 0x301;
constexpr std::uint32_t kUsbHeadphones = 0x302;
constexpr std::uint32_t kUsbHeadset = 0x402;
}  // namespace terminal

namespace data_source {
constexpr std::uint32_t kInternalSpeaker = fcc("ispk");
constexpr std::uint32_t kHeadphones = fcc("hdpn");
constexpr std::uint32_t kInternalMicrophone = fcc("imic");
}  // namespace data_source

struct Address {
  FourCC selector;
  FourCC scope = scope::kGlobal;
  std::uint32_t element = kElementMain;
};

// The 40-byte stream description.
struct StreamFormat {
  double sample_rate = 48000;
  std::uint32_t format_id = fcc("lpcm");
  std::uint32_t format_flags = 1 | 8;  // float, packed
  std::uint32_t bytes_per_packet = 8;
  std::uint32_t frames_per_packet = 1;
  std::uint32_t bytes_per_frame = 8;
  std::uint32_t channels_per_frame = 2;
  std::uint32_t bits_per_channel = 32;
  bool operator==(const StreamFormat&) const = default;
};

// How a process tap treats the tapped processes' own sound.
enum class TapMute {
  Unmuted,          // they keep playing to their devices
  Muted,            // silent while the tap exists
  MutedWhenTapped,  // silent while an aggregate device reads the tap
};

// What a process tap captures and how ('tdsc').
struct TapDescription {
  std::vector<ObjectID> processes;  // process objects; the tap mixes them all
  bool stereo_mixdown = true;
  bool is_private = true;
  bool exclusive = false;  // "everything but these"
  TapMute mute = TapMute::Unmuted;
  std::string name;
  std::string uuid;  // how an aggregate device names the tap
  bool operator==(const TapDescription&) const = default;
};

// monostate is a null value (a property that exists but holds no object, e.g. a null name).
using Value = std::variant<std::monostate, std::uint32_t, double, std::string, std::vector<ObjectID>, StreamFormat,
                           TapDescription>;

// The calls of the layer, answered by the installed World (kNotRunning when there is none).
Status get(ObjectID object, const Address& address, Value& out);
Status set(ObjectID object, const Address& address, const Value& in);
bool has(ObjectID object, const Address& address);

// Typed reads: a value of another type answers kBadPropertySize, as a size mismatch would.
Status get_u32(ObjectID object, const Address& address, std::uint32_t& out);
Status get_f64(ObjectID object, const Address& address, double& out);
// A null string value reads as success with nullopt.
Status get_string(ObjectID object, const Address& address, std::optional<std::string>& out);
Status get_list(ObjectID object, const Address& address, std::vector<ObjectID>& out);
Status get_format(ObjectID object, const Address& address, StreamFormat& out);

}  // namespace platform::audio::hal
