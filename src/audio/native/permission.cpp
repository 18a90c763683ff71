#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "audio/native/native.hpp"
#include "platform/audio/dispatch.hpp"
#include "platform/audio/privacy.hpp"
#include "platform/audio/world.hpp"
#include "platform/workspace/workspace.hpp"

namespace mic = platform::audio::mic_status;

extern "C" int32_t ov_audio_capture_authorization(void) {
  auto* world = platform::audio::World::current();
  if (world == nullptr) return mic::kNotDetermined;
  auto status = world->privacy().microphone_status();
  switch (status) {
    case mic::kRestricted:
    case mic::kDenied:
    case mic::kAuthorized:
      return status;
    default:
      return mic::kNotDetermined;
  }
}

namespace {

// The caller's completion, run exactly once: when the request is settled, or else when the last
// copy is dropped (a prompt nobody answered, dropped with its system). The caller owns what
// `context` points to until then, so without the second case it could never be freed.
class Completion {
 public:
  Completion(ov_completion_fn done, void* context) : done_(done), context_(context) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { run(); }
  void run() {
    if (auto done = std::exchange(done_, nullptr)) done(context_);
  }

 private:
  ov_completion_fn done_;
  void* context_;
};

}  // namespace

extern "C" void ov_request_microphone(ov_completion_fn done, void* context) {
  auto completion = std::make_shared<Completion>(done, context);
  // The prompt belongs to the main queue; the caller must not wait on its own thread for it.
  platform::audio::post_global(platform::audio::Qos::UserInteractive, [completion] {
    auto finish = [completion](bool) { completion->run(); };
    auto* world = platform::audio::World::current();
    // Without a system to ask there is nothing to wait for: the caller reads the status again.
    if (world == nullptr) return finish(false);
    world->privacy().request_microphone_access(finish);
  });
}

extern "C" bool ov_open_privacy_settings(bool microphone) {
  const std::string url = std::string("x-apple.systempreferences:com.apple.preference.security?") +
                          (microphone ? "Privacy_Microphone" : "Privacy_ScreenCapture");
  return platform::workspace::open_url(url);
}
