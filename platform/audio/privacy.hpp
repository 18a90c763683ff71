#pragma once
// The system's privacy decisions that the audio code asks about: whether the program may record
// from the microphone, and the prompt that asks the user. A test (or a scenario) sets the status and
// answers the prompt; until it does, a request stays pending, as a prompt the user ignores.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::audio {

// The system's capture authorization statuses. Anything else may be set to model a system that
// answers a status this code does not know.
namespace mic_status {
inline constexpr std::int32_t kNotDetermined = 0;
inline constexpr std::int32_t kRestricted = 1;
inline constexpr std::int32_t kDenied = 2;
inline constexpr std::int32_t kAuthorized = 3;
}  // namespace mic_status

class Privacy {
 public:
  std::int32_t microphone_status() const;
  void set_microphone_status(std::int32_t status);

  // How the user answers future prompts: granted, denied, or never (nullopt, the default).
  void set_prompt_answer(std::optional<bool> granted);

  // Asks the user for microphone access. When the status is already decided, `done` runs at once
  // with whether it is authorized; otherwise the prompt is shown (counted) and `done` runs when it is
  // answered, on the thread that answers. A prompt nobody answers is dropped with the world.
  void request_microphone_access(std::function<void(bool granted)> done);

  // The user answers every open prompt: the status becomes authorized or denied, then the waiting
  // completions run on the calling thread.
  void answer_prompts(bool granted);

  int prompts_shown() const;
  std::size_t prompts_open() const;

 private:
  mutable std::mutex mutex_;
  std::int32_t status_ = mic_status::kNotDetermined;
  std::optional<bool> answer_;
  std::vector<std::function<void(bool)>> open_;
  int shown_ = 0;
};

}  // namespace platform::audio
