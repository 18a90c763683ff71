/*
 * Keeps a simulated microphone permission and the completions waiting on it behind one mutex. A
 * request is settled from the current status or from the preset answer; with neither, its
 * completion waits in open_ until answer_prompts takes the queue.
 */
#include "platform/audio/privacy.hpp"

#include <utility>

namespace platform::audio {

std::int32_t Privacy::microphone_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Privacy::set_microphone_status(std::int32_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void Privacy::set_prompt_answer(std::optional<bool> granted) {
  std::lock_guard lock(mutex_);
  answer_ = granted;
}

void Privacy::request_microphone_access(std::function<void(bool)> done) {
  std::optional<bool> now;
  {
    std::lock_guard lock(mutex_);
    // An already decided status is not counted as a prompt, and the preset answer is not
    // consulted.
    if (status_ != mic_status::kNotDetermined) {
      now = status_ == mic_status::kAuthorized;
    } else {
      ++shown_;
      if (answer_) {
        status_ = *answer_ ? mic_status::kAuthorized : mic_status::kDenied;
        now = *answer_;
      } else {
        open_.push_back(std::move(done));
      }
    }
  }
  // Completions run outside the lock: they may read the status again.
  if (now && done) done(*now);
}

void Privacy::answer_prompts(bool granted) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard lock(mutex_);
    // With no prompt open the status keeps its value, so a stray answer cannot turn kRestricted
    // into kDenied.
    if (!open_.empty()) status_ = granted ? mic_status::kAuthorized : mic_status::kDenied;
    waiting.swap(open_);
  }
  for (auto& done : waiting)
    if (done) done(granted);
}

int Privacy::prompts_shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t Privacy::prompts_open() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace platform::audio
