/*
 * Answers the bridge's audio calls from a script through one table of callbacks. Each callback
 * takes the mutex and logs its call; unless a scripted failure applies, it then replies from the
 * script or builds a fake part. The bridge owns the built parts, while the fake keeps non-owning
 * handles and ring ends so a test can feed or drain them. The call log holds requests, including
 * failed ones; the journal holds what was really opened and released.
 */
#pragma once
// The audio layer as the bridge start and its monitors call it, over the fakes of
// fake_audio_parts.hpp: a scripted device listing and meeting outputs, and captures, taps and
// output streams that log their opening and release in one journal. Every call is recorded in
// order ("list", "outputs log", "validate …", "open_input …", "open_process …", "open_output …",
// "permission").
//
// Set the script before a start; the fake is shared with the blocking pool's threads afterwards.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/ov_error.hpp"
#include "pipeline/orchestrator/audio_backend.hpp"
#include "support/fake_audio_parts.hpp"

namespace fakes {

class FakeAudioLayer : public std::enable_shared_from_this<FakeAudioLayer> {
 public:
  using DeviceListing = audio::devices::DeviceListing;
  using ProcessOutput = audio::process::ProcessOutput;

  // The signature is derived from the uid, so "mic" gives "mic|sig" and two devices with different
  // uids never share a route. Flags not set here keep the defaults of the device type.
  static audio::devices::AudioDevice device(std::string name, audio::devices::Direction dir, std::string uid) {
    audio::devices::AudioDevice d;
    d.name = std::move(name);
    d.direction = dir;
    d.device_uid = uid;
    d.route_signature = uid + "|sig";
    d.default_sample_rate = 48000;
    return d;
  }
  // The braces fill the result by position, signature before uid, so this order has to follow the
  // target type.
  static ProcessOutput output_of(const audio::devices::AudioDevice& d) {
    return {d.name, d.route_signature, d.device_uid, d.is_built_in_speaker, d.is_headphones, d.looks_virtual};
  }
  // The built-in microphone and speakers are the defaults; a headset is plugged in; the virtual
  // microphone is installed.
  static DeviceListing default_listing() {
    using audio::devices::Direction;
    DeviceListing l;
    auto mic = device("Built-in Microphone", Direction::Input, "mic");
    mic.is_system_default = true;
    // Shares its uid with the output half added below; only the direction tells the two apart.
    auto bridge_in = device("Orvenna Microphone", Direction::Input, "OrvennaMicrophone_UID");
    bridge_in.is_bridge_device = true;
    l.inputs = {mic, bridge_in};
    auto spk = device("Built-in Speakers", Direction::Output, "spk");
    spk.is_system_default = true;
    spk.is_built_in_speaker = true;
    auto phones = device("Headset", Direction::Output, "phones");
    phones.is_headphones = true;
    auto bridge_out = device("Orvenna Microphone", Direction::Output, "OrvennaMicrophone_UID");
    bridge_out.is_bridge_device = true;
    // The order matters: speakers() and headset() pick entries 0 and 1 by index.
    l.outputs = {spk, phones, bridge_out};
    return l;
  }
  // Built from a fresh default listing, so changes made through set_listing() do not show here.
  static ProcessOutput speakers() { return output_of(default_listing().outputs[0]); }
  static ProcessOutput headset() { return output_of(default_listing().outputs[1]); }

  // Each part holds its own reference, so a part destroyed late can still log its release.
  std::shared_ptr<AudioJournal> journal = std::make_shared<AudioJournal>();

  // The script.
  DeviceListing listing = default_listing();
  // The steady answer, given whenever outputs_script is empty.
  std::vector<ProcessOutput> outputs = {speakers()};
  std::deque<std::vector<ProcessOutput>> outputs_script;  // consumed first, one reading each
  bool validate_ok = true;
  std::string validate_message;
  std::optional<OvError> list_error, outputs_error, input_error, process_error, permission_error;
  std::optional<OvError> output_error;  // for the output named `failing_output`
  std::string failing_output;
  // Also sets the size of the fake capture's ring, not just the rate it reports.
  std::uint32_t mic_rate = 16000;
  std::uint32_t output_rate = 48000;

  // What the fake opened, for the test to drive; owned by the bridge.
  FakeCaptureStream* mic = nullptr;
  // Weak, so watching the guard does not delay its release; lock() yields null once the bridge has
  // let go.
  std::weak_ptr<FakeProcessGuard> guard;
  rt::RingProducer<float> meeting_producer;
  FakePlaybackStream* vmic = nullptr;
  FakePlaybackStream* translation = nullptr;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Takes the mutex the callbacks use, so a test can change the answer while a bridge is running.
  // Readings still queued in outputs_script are served before it.
  void set_outputs(std::vector<ProcessOutput> o) {
    std::lock_guard lock(mu_);
    outputs = std::move(o);
  }
  void set_listing(DeviceListing l) {
    std::lock_guard lock(mu_);
    listing = std::move(l);
  }
  void set_permission_error(std::optional<OvError> e) {
    std::lock_guard lock(mu_);
    permission_error = std::move(e);
  }

  // The fake must already be owned by a shared_ptr, otherwise shared_from_this() throws. Every
  // callback captures that pointer, so the fake lives at least as long as any copy of the table.
  pipeline::orchestrator::AudioBackend backend() {
    namespace orc = pipeline::orchestrator;
    auto self = shared_from_this();
    orc::AudioBackend b;
    b.list_devices = [self] {
      std::lock_guard lock(self->mu_);
      // Logged before the error check, so a failed attempt counts as a call too.
      self->calls_.push_back("list");
      if (self->list_error) throw *self->list_error;
      return self->listing;
    };
    b.meeting_outputs = [self](std::string_view bundle, bool log) {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::string("outputs ") + std::string(bundle) + (log ? " log" : ""));
      // Checked before the script, so a failing call uses up no reading. With readings A and B
      // queued and C in `outputs`, four successful calls return A, B, C, C.
      if (self->outputs_error) throw *self->outputs_error;
      if (!self->outputs_script.empty()) {
        auto next = std::move(self->outputs_script.front());
        self->outputs_script.pop_front();
        return next;
      }
      return self->outputs;
    };
    b.validate_output = [self](const char* bundle, const char* output, char* error, std::size_t size) {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::string("validate ") + bundle + " " + output);
      if (self->validate_ok) return true;
      // The message is cut to fit `size` including the terminator, and "%s" keeps percent signs in
      // it literal.
      std::snprintf(error, size, "%s", self->validate_message.c_str());
      return false;
    };
    b.open_input = [self](const std::string& name, bool vp) -> std::unique_ptr<orc::CaptureStream> {
      {
        // The lock covers only the log and the error check; the part is built afterwards and
        // writes to the journal under the journal's own lock.
        std::lock_guard lock(self->mu_);
        self->calls_.push_back("open_input " + name + (vp ? " aec" : ""));
        if (self->input_error) throw *self->input_error;
      }
      auto mic = std::make_unique<FakeCaptureStream>(self->journal, "mic", self->mic_rate);
      // The local shadows the member, hence the explicit `self->`. The raw pointer is valid only
      // while the bridge keeps the stream, and a failed open leaves the previous value in place.
      self->mic = mic.get();
      return mic;
    };
    b.open_process = [self](const std::string& bundle, bool mute, std::optional<std::string> output) {
      {
        std::lock_guard lock(self->mu_);
        self->calls_.push_back("open_process " + bundle + (mute ? " mute" : "") + (output ? " " + *output : ""));
        if (self->process_error) throw *self->process_error;
      }
      auto guard = std::make_shared<FakeProcessGuard>(self->journal, "meeting");
      self->guard = guard;
      // The consumer goes to the bridge and the producer stays here, so samples a test pushes
      // arrive as meeting audio.
      auto [prod, cons] = rt::SpscRing<float>::make(48000);
      self->meeting_producer = std::move(prod);
      return orc::ProcessCapture{std::move(guard), std::move(cons), 48000};
    };
    b.open_output = [self](const std::string& name, orc::SharedFlag hold,
                           std::optional<orc::OriginalVoiceBinding> original) -> std::unique_ptr<orc::PlaybackStream> {
      {
        std::lock_guard lock(self->mu_);
        self->calls_.push_back("open_output " + name + (hold ? " hold" : "") + (original ? " original" : ""));
        // Only the named output fails, so a test can let one output open and the other not.
        if (self->output_error && name == self->failing_output) throw *self->output_error;
      }
      auto stream = std::make_unique<FakePlaybackStream>(self->journal, name, self->output_rate);
      (original ? self->vmic : self->translation) = stream.get();
      return stream;
    };
    b.require_microphone_permission = [self] {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back("permission");
      if (self->permission_error) throw *self->permission_error;
    };
    return b;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace fakes
