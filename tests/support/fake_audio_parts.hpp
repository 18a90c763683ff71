#pragma once
// Fakes of what a bridge owns from the audio layer. Each records its creation and release in a shared
// journal, so tests can check counts and the order in which a bridge releases them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/orchestrator/audio_parts.hpp"

namespace fakes {

class AudioJournal {
 public:
  void record(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::atomic<int> created{0};
  std::atomic<int> released{0};
  int live() const { return created.load() - released.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeCaptureStream : public pipeline::orchestrator::CaptureStream {
 public:
  // `on_stop` runs inside the destructor, where the real capture waits for its in-flight callbacks.
  FakeCaptureStream(std::shared_ptr<AudioJournal> journal, std::string name, std::uint32_t rate = 16000,
                    std::function<void()> on_stop = {})
      : journal_(std::move(journal)), name_(std::move(name)), rate_(rate), on_stop_(std::move(on_stop)) {
    auto [prod, cons] = rt::SpscRing<float>::make(rate_);
    producer_ = std::move(prod);
    consumer_ = std::move(cons);
    journal_->created++;
    journal_->record("open " + name_);
  }
  ~FakeCaptureStream() override {
    if (on_stop_) on_stop_();
    journal_->record("stop " + name_);
    journal_->released++;
  }
  std::uint32_t sample_rate() const override { return rate_; }
  rt::RingConsumer<float> take_consumer() override {
    return std::exchange(consumer_, rt::SpscRing<float>::dummy_consumer());
  }
  // What the capture callback would write.
  rt::RingProducer<float>& producer() { return producer_; }

 private:
  std::shared_ptr<AudioJournal> journal_;
  std::string name_;
  std::uint32_t rate_;
  std::function<void()> on_stop_;
  rt::RingProducer<float> producer_;
  rt::RingConsumer<float> consumer_;
};

class FakeProcessGuard : public pipeline::orchestrator::ProcessGuard {
 public:
  FakeProcessGuard(std::shared_ptr<AudioJournal> journal, std::string name)
      : journal_(std::move(journal)), name_(std::move(name)) {
    journal_->created++;
    journal_->record("open " + name_);
  }
  ~FakeProcessGuard() override {
    journal_->record("stop " + name_);
    journal_->released++;
  }
  void refresh(bool mute) override {
    journal_->record(name_ + (mute ? " refresh mute" : " refresh"));
    if (on_refresh) on_refresh(mute);
  }
  // Runs inside each refresh (on the blocking pool); throwing fails that refresh. Set before use.
  std::function<void(bool mute)> on_refresh;

 private:
  std::shared_ptr<AudioJournal> journal_;
  std::string name_;
};

class FakePlaybackStream : public pipeline::orchestrator::PlaybackStream {
 public:
  FakePlaybackStream(std::shared_ptr<AudioJournal> journal, std::string name, std::uint32_t rate = 48000)
      : journal_(std::move(journal)), name_(std::move(name)), rate_(rate) {
    auto [prod, cons] = rt::SpscRing<float>::make(rate_);
    producer_ = std::move(prod);
    consumer_ = std::move(cons);
    journal_->created++;
    journal_->record("open " + name_);
  }
  ~FakePlaybackStream() override {
    journal_->record("close " + name_);
    journal_->released++;
  }
  std::uint32_t sample_rate() const override { return rate_; }
  rt::RingProducer<float> take_speech_producer() override {
    return std::exchange(producer_, rt::SpscRing<float>::dummy_producer());
  }
  rt::RingProducer<pipeline::orchestrator::OriginalSample> take_original_producer() override { return {}; }
  // What the render callback would read.
  rt::RingConsumer<float>& consumer() { return consumer_; }

 private:
  std::shared_ptr<AudioJournal> journal_;
  std::string name_;
  std::uint32_t rate_;
  rt::RingProducer<float> producer_;
  rt::RingConsumer<float> consumer_;
};

}  // namespace fakes
