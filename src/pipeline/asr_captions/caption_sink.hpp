#pragma once
// Where caption sessions without an event path of their own send their rows and warnings.

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/orchestrator/caption_event.hpp"
#include "platform/webview/app.hpp"

namespace pipeline::asr_captions {

// Shared by every session that uses it; callable from any worker thread.
class CaptionSink {
 public:
  virtual ~CaptionSink() = default;
  // Shows or updates one caption row.
  virtual void caption(orchestrator::CaptionEvent event) = 0;
  // Shows a warning to the user.
  virtual void warn(std::string message) = 0;
};

using SharedSink = std::shared_ptr<CaptionSink>;

// Turns rows and warnings into events for every window, tagged with the run's generation.
// Delivery failures are dropped: a lost update must never stop the session producing it.
class AppSink final : public CaptionSink {
 public:
  AppSink(platform::webview::AppHandle app, std::uint64_t generation) : app_(std::move(app)), generation_(generation) {}

  void caption(orchestrator::CaptionEvent event) override;
  // "audio-warning" {generation, message}.
  void warn(std::string message) override;

  std::uint64_t generation() const { return generation_; }

 private:
  platform::webview::AppHandle app_;
  std::uint64_t generation_;
};

}  // namespace pipeline::asr_captions
