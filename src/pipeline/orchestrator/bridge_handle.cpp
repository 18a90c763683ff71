/*
 * Creates the shared cells of a bridge, changes the microphone mode, admits typed speech and tears
 * the bridge down. The cells are shared atomics, so a store made through the handle reaches each
 * task that holds a copy of the pointer. Text and phrases pass through one helper that applies the
 * same checks before queueing.
 */
#include "pipeline/orchestrator/bridge_handle.hpp"

#include <utility>

#include "error/ov_error.hpp"

namespace pipeline::orchestrator {

BridgeCells BridgeCells::make() {
  return {std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<MicMode>>(MicMode::Mute),
          std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint64_t>>(0)};
}

BridgeHandle::BridgeHandle(const BridgeCells& cells, rt::Sender<Injected> tx)
    : running(cells.running),
      mic_mode(cells.mic_mode),
      mic_active(cells.mic_active),
      mode_generation(cells.mode_generation),
      injected_tx(std::move(tx)) {}

BridgeHandle::~BridgeHandle() {
  if (running) running->store(false, std::memory_order_release);

  // The exchange empties the member before the abort, so no abort handle is left behind to be used
  // a second time.
  if (auto feeder = std::exchange(outgoing_feeder, std::nullopt)) feeder->abort();
  if (auto feeder = std::exchange(incoming_feeder, std::nullopt)) feeder->abort();
  for (auto& task : std::exchange(tasks, {})) task.abort();

  // Members would otherwise go in reverse order; the capture must stop before the outputs close.
  mic_capture.reset();
  meeting_capture.reset();
  translation_output.reset();
  virtual_mic_output.reset();
  running.reset();
  mic_mode.reset();
  mic_active.reset();
  mode_generation.reset();
  injected_tx.close();
}

bool BridgeHandle::is_running() const noexcept { return running && running->load(std::memory_order_acquire); }

// Unlike is_running(), this needs the mode cell to be present.
MicMode BridgeHandle::current_mic_mode() const noexcept { return mic_mode->load(std::memory_order_acquire); }

void BridgeHandle::set_mic_mode(MicMode mode) noexcept {
  mode_generation->fetch_add(1, std::memory_order_acq_rel);
  mic_mode->store(mode, std::memory_order_release);
  // Translate and Original both count as active; only Mute clears the flag.
  mic_active->store(mode != MicMode::Mute, std::memory_order_release);
}

namespace {

// The page recognises this prefix and shows its own wording.
constexpr const char* kOriginalBlocksSynthesis =
    "original_blocks_synthesis: Switch the microphone to Translate or Mute to play this.";

// Any send result other than Ok is reported with the caller's closed_text.
void inject(BridgeHandle& handle, Injected item, const char* closed_text) {
  if (!handle.is_running()) throw OvError::not_running();
  if (handle.current_mic_mode() == MicMode::Original) throw OvError::other(kOriginalBlocksSynthesis);
  if (handle.injected_tx.try_send(std::move(item)) != rt::SendResult::Ok) throw OvError::other(closed_text);
}

}  // namespace

void BridgeHandle::inject_text(std::string text) {
  inject(*this, InjectedText{std::move(text)}, "outgoing text queue is closed");
}

void BridgeHandle::inject_phrase(std::string label, std::string text) {
  inject(*this, InjectedPhrase{std::move(label), std::move(text)}, "outgoing phrase queue is closed");
}

rt::RingConsumer<float> dummy_cons() { return rt::SpscRing<float>::dummy_consumer(); }

std::uint64_t unix_ms(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  // The result is unsigned, so a negative time would otherwise wrap to a huge number.
  if (since < system_clock::duration::zero()) return 0;
  auto secs = duration_cast<seconds>(since);
  // Only the part below one second is left here: 1.2345678 s gives 1 and 234567800 ns, so 1000 +
  // 234 = 1234 ms.
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t unix_now_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace pipeline::orchestrator
