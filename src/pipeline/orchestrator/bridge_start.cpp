/*
 * Opens the audio paths of a bridge stage by stage, then connects their rings, the playback queues
 * and the shared cells to the tasks that use them. Blocking device work goes through run_stage,
 * which lets an OvError pass and wraps other failures in one. The streams stay in locals until the
 * end, so an error on the way closes what was already open. Once the route has been checked again,
 * each ring end moves to its task, while the handle collects the abort handles and finally the
 * streams. A room-microphone setting branches off to its own start first.
 */
#include "pipeline/orchestrator/bridge_start.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/route/route.hpp"
#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/audio_stages.hpp"
#include "pipeline/orchestrator/engine_checks.hpp"
#include "pipeline/orchestrator/injected_speech.hpp"
#include "pipeline/orchestrator/phrase_cache.hpp"
#include "pipeline/orchestrator/synthesis_choice.hpp"
#include "text/debug_quoted.hpp"
#include "text/utf8.hpp"

namespace pipeline::orchestrator {

namespace {

using Clock = std::chrono::steady_clock;
using settings::IncomingMode;

// Keeps an unset value (None) apart from a set but empty one, which logs as Some with empty
// quotes.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", text::debug_quoted(*value)) : std::string("None");
}

// Truncates, so the parts logged at the end can add up to slightly less than the total: 200.6 +
// 700.7 + 98.7 ms is 1000 ms but prints as 200, 700 and 98.
long long whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A blocking stage awaited on the pool. Its OvError is the start's; a job that failed otherwise is
// reported with `join_format` around the runtime's description.
template <class R>
rt::Task<R> run_stage(std::function<R()> job, std::string_view join_format) {
  // The view's text is not copied into the coroutine, so join_format must outlive the await; the
  // callers pass literals. It needs one {} for the description, and a bare "{}" reports the
  // description alone.
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const OvError&) {
    throw;
  } catch (...) {
    auto e = std::current_exception();
    // A cancelled start must stay recognisable as a cancellation to whoever awaits it, so it is
    // not turned into a device failure.
    if (rt::is_cancellation(e)) throw;
    throw OvError::audio_device_failed(fmt::format(fmt::runtime(join_format), rt::describe(e)));
  }
}

}  // namespace

rt::Task<std::unique_ptr<BridgeHandle>> start_bridge(platform::webview::AppHandle app, settings::Settings settings,
                                                     std::uint64_t generation, BridgeDeps deps) {
  // This value is a marker and not an application, so it has to be caught before the route
  // preflight would look it up as one.
  if (settings.incoming_app == kRoomMicrophoneApp) {
    co_return co_await start_room_microphone(std::move(app), std::move(settings), generation, deps.services, deps.audio,
                                             std::move(deps.timing.room));
  }
  // Capturing deps by reference holds across suspensions because it is a by-value parameter and
  // lives in the coroutine frame.
  const auto now = [&deps] { return deps.timing.now ? deps.timing.now() : Clock::now(); };
  const auto started = now();
  diagnostics::info("pipeline",
                    "startup requested: engine={} incoming={} external_echo_processing={} mic={} "
                    "output=follow-meeting meeting={}",
                    settings::debug_name(settings.engine), settings::debug_name(settings.incoming_mode),
                    settings.external_echo_processing, debug_optional(settings.real_input_device),
                    text::debug_quoted(settings.incoming_app));
  // Only the test trims: a name of blanks alone is refused, while any other name is used below
  // exactly as it was stored.
  if (text::utf8::trim_if(settings.incoming_app, text::utf8::is_white_space).empty()) {
    throw OvError::audio_device_failed("Select your meeting application in Settings > Audio.");
  }

  // Declared in the reverse of the order a failed start releases them in: the later-opened audio
  // paths go first and the microphone after them.
  std::optional<audio::route::RouteSnapshot> snapshot;
  std::optional<ProviderSet> staged;
  std::optional<TypedTextProviders> typed;
  std::optional<PhraseTts> phrase_tts;
  std::optional<rt::Sender<Injected>> injected_tx;
  std::optional<rt::Receiver<Injected>> injected_rx;
  // Holds null pointers until make() is called below, so no cell may be read or handed out before
  // then.
  BridgeCells cells;
  std::unique_ptr<CaptureStream> mic;
  std::optional<ProcessCapture> meeting;
  std::unique_ptr<PlaybackStream> translation_output;
  std::unique_ptr<PlaybackStream> virtual_mic;

  const AudioBackend& audio = deps.audio;
  {
    // Each job takes its own copies of what it reads, so the pool thread does not depend on locals
    // of this coroutine.
    std::function<audio::route::RouteSnapshot()> preflight =
        [audio, app_id = settings.incoming_app, input = settings.real_input_device,
         uid = settings.external_echo_output_uid,
         external = settings.external_echo_processing] { return route_preflight(audio, app_id, input, uid, external); };
    snapshot = co_await run_stage(std::move(preflight), "audio route preflight task failed: {}");
  }
  diagnostics::info("audio", "echo policy: enabled={} reason={} external_processing={} input={} output={}",
                    snapshot->aec, snapshot->echo_reason, settings.external_echo_processing,
                    text::debug_quoted(snapshot->input_name), text::debug_quoted(snapshot->output_name));
  const bool aec = snapshot->aec;
  const std::string mic_name = snapshot->input_name;
  const std::string output_name = snapshot->output_name;
  const std::string vmic_name = kVirtualMicrophoneName;
  const auto device_list_time = now() - started;

  // Decisions from here on use `mode`, the one that can really run. The settings record keeps the
  // requested mode and goes to the feeders unchanged.
  const IncomingMode mode = effective_incoming_mode(settings);
  if (mode != settings.incoming_mode) {
    diagnostics::warn("pipeline", "incoming mode {} needs a realtime engine; running {} with {}",
                      settings::debug_name(settings.incoming_mode), settings::debug_name(mode),
                      settings::debug_name(settings.engine));
  }
  // Credentials and providers come before the first device is opened, so an error thrown here has
  // no audio path to undo.
  if (mode == IncomingMode::CaptionsOnly) check_caption_credentials(settings);
  staged = build_staged_providers(deps.services, settings);
  typed = build_typed_text_providers(deps.services, settings);
  phrase_tts = build_phrase_tts(deps.services, settings);
  {
    // No structured bindings in this coroutine: g++ 12 lays them out wrongly in the frame.
    auto queue = rt::unbounded_channel<Injected>();
    injected_tx.emplace(std::move(queue.first));
    injected_rx.emplace(std::move(queue.second));
  }
  if (phrase_tts) spawn_phrase_warm_up(parse_quick_phrases(settings.quick_phrases), *phrase_tts);
  diagnostics::info("pipeline",
                    "bridge starting: engine={} incoming_mode={} caption_engine={} duck={} aec={} devices: mic={} "
                    "out={} vmic={} incoming_app={}",
                    settings::debug_name(settings.engine), settings::debug_name(mode),
                    settings::debug_name(settings.caption_engine), settings.duck_while_speaking, aec,
                    text::debug_quoted(mic_name), text::debug_quoted(output_name), text::debug_quoted(vmic_name),
                    text::debug_quoted(settings.incoming_app));
  // The cells must exist before the outputs are opened: the translation output may take
  // mic_active, and the virtual microphone takes the mode and its generation.
  cells = BridgeCells::make();

  // The check matters only for what it throws. The job returns true just to give run_stage a
  // value, which is discarded.
  if (aec) {
    diagnostics::info("pipeline", "audio startup stage: validate meeting output");
    std::function<bool()> validate = [audio, app_id = settings.incoming_app, output_name] {
      validate_meeting_output(audio, app_id, output_name);
      return true;
    };
    (void)co_await run_stage(std::move(validate), "{}");
  }

  diagnostics::info("pipeline", "audio startup stage: open microphone");
  {
    std::function<std::unique_ptr<CaptureStream>()> open = [audio, mic_name, aec] {
      return open_microphone(audio, mic_name, aec);
    };
    mic = co_await run_stage(std::move(open), "capture open task failed: {}");
  }

  // Ducking needs the capture even when nothing is translated. With the mode Off and ducking on,
  // the meeting is captured unmuted, its guard goes to the route-health monitor and no feeder
  // reads its samples.
  if (mode != IncomingMode::Off || settings.duck_while_speaking) {
    diagnostics::info("pipeline", "audio startup stage: open meeting capture");
    // Muting is asked for only in Full, the one mode that also opens a translation output. The
    // output name is passed only under echo cancellation.
    std::function<ProcessCapture()> open = [audio, app_id = settings.incoming_app, mute = mode == IncomingMode::Full,
                                            output = aec ? std::optional<std::string>(output_name) : std::nullopt] {
      return open_meeting_capture(audio, app_id, mute, output);
    };
    meeting = co_await run_stage(std::move(open), "{}");
  }

  // Opening an output stream blocks like the stages, so it runs on the pool too.
  const auto open_output = [&audio](std::string name, SharedFlag hold, std::optional<OriginalVoiceBinding> original) {
    return std::function<std::unique_ptr<PlaybackStream>()>(
        [audio, name = std::move(name), hold = std::move(hold), original = std::move(original)] {
          // Calling an empty function would throw std::bad_function_call; this gives the user a
          // readable error, which run_stage passes on as it is.
          if (!audio.open_output) throw OvError::audio_device_failed("audio output is not available in this build");
          return audio.open_output(name, hold, original);
        });
  };
  // With ducking on, the stream shares the mic_active cell as its hold flag, so a later
  // set_mic_mode() reaches it directly. With ducking off the flag is null.
  if (mode == IncomingMode::Full) {
    diagnostics::info("pipeline", "audio startup stage: open translation output; route=follow-meeting device={}",
                      text::debug_quoted(output_name));
    // Named, as every job here: g++ 12 destroys a temporary inside a co_await expression twice.
    auto open = open_output(output_name, settings.duck_while_speaking ? cells.mic_active : nullptr, std::nullopt);
    translation_output = co_await run_stage(std::move(open), "{}");
  } else {
    diagnostics::info("pipeline", "translation output skipped: incoming_mode={}; original=direct to meeting output",
                      settings::debug_name(mode));
  }
  diagnostics::info("pipeline", "audio startup stage: open virtual microphone");
  {
    // Opened in every mode, and without a hold flag. The binding lets the stream follow the
    // microphone mode and its generation for the original voice.
    auto open = open_output(vmic_name, nullptr, OriginalVoiceBinding{cells.mic_mode, cells.mode_generation});
    virtual_mic = co_await run_stage(std::move(open), "{}");
  }

  // The reading taken after the streams are open, not the preflight one, becomes the identity
  // monitor's starting point.
  audio::route::RouteSnapshot settled;
  {
    // The fallback blocks its thread, which is acceptable only because the check runs on the
    // blocking pool.
    auto sleep = deps.timing.blocking_sleep;
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    std::function<audio::route::RouteSnapshot()> check = [audio, before = *snapshot, app_id = settings.incoming_app,
                                                          sleep] {
      return post_open_check(audio, before, app_id, sleep);
    };
    settled = co_await run_stage(std::move(check), "audio route post-open task failed: {}");
  }
  // Covers everything since the preflight, provider setup included: 900 ms elapsed with a 200 ms
  // device list gives 700 ms.
  const auto audio_streams_time = now() - started - device_list_time;

  // The rings change hands: each end goes to the one task that uses it.
  rt::RingConsumer<float> mic_consumer = mic->take_consumer();
  const std::uint32_t mic_rate = mic->sample_rate();
  rt::RingConsumer<float> meeting_consumer;
  std::uint32_t meeting_rate = 16000;
  std::shared_ptr<ProcessGuard> guard;
  if (meeting) {
    meeting_consumer = std::move(meeting->consumer);
    meeting_rate = meeting->sample_rate;
    guard = std::move(meeting->guard);
    meeting.reset();
  } else {
    // Reached only with the mode Off and ducking off. No incoming feeder starts then, so the dummy
    // and the 16000 rate merely fill the variables.
    meeting_consumer = dummy_cons();
  }
  rt::RingProducer<float> translation_producer;
  std::uint32_t translation_rate = 16000;
  if (translation_output) {
    translation_producer = translation_output->take_speech_producer();
    translation_rate = translation_output->sample_rate();
  }
  rt::RingProducer<float> vmic_producer = virtual_mic->take_speech_producer();
  rt::RingProducer<OriginalSample> original_producer = virtual_mic->take_original_producer();
  const std::uint32_t vmic_rate = virtual_mic->sample_rate();

  cells.running->store(true, std::memory_order_release);
  auto outgoing = PlaybackQueue::create();
  PlaybackQueue outgoing_queue = std::move(outgoing.first);
  rt::Receiver<ClipRx> outgoing_clips = std::move(outgoing.second);
  // Only the outgoing queue is tied to the user's microphone mode; the incoming one carries
  // meeting speech and gets no such cell.
  outgoing_queue.set_mic_mode(cells.mic_mode);
  auto incoming = PlaybackQueue::create();
  PlaybackQueue incoming_queue = std::move(incoming.first);
  rt::Receiver<ClipRx> incoming_clips = std::move(incoming.second);

  // Declared after the stream locals, so it is destroyed before them. If a later step throws,
  // `running` is cleared and the spawned tasks are aborted first, and only then do the streams
  // close.
  auto handle = std::make_unique<BridgeHandle>(cells, std::move(*injected_tx));
  injected_tx.reset();
  const auto spawn_writer = [&](Direction direction, PlaybackQueue& queue, rt::Receiver<ClipRx> clips,
                                rt::RingProducer<float> ring, std::uint32_t rate) {
    PlaybackWriterArgs w{.app = app,
                         .generation = generation,
                         .direction = direction,
                         .queue = queue,
                         .clips = std::move(clips),
                         .ring = std::move(ring),
                         .running = cells.running,
                         .rate = rate,
                         .timing = deps.timing.writer};
    handle->tasks.push_back(rt::spawn(run_playback_writer(std::move(w))).abort_handle());
  };
  spawn_writer(Direction::Outgoing, outgoing_queue, std::move(outgoing_clips), std::move(vmic_producer), vmic_rate);
  // Without a translation output there is no ring to write to, so no incoming writer starts and
  // the clip receiver is dropped when the start returns.
  if (translation_output) {
    spawn_writer(Direction::Incoming, incoming_queue, std::move(incoming_clips), std::move(translation_producer),
                 translation_rate);
  }
  if (guard) {
    RouteHealthArgs r(app);
    r.guard = guard;
    r.cells = cells;
    r.duck = settings.duck_while_speaking;
    r.effective_mode = mode;
    r.generation = generation;
    r.timing = deps.timing.monitors;
    handle->tasks.push_back(rt::spawn(run_route_health(std::move(r))).abort_handle());
  }
  {
    // Runs in every mode, unlike the route-health monitor, which needs a capture guard.
    IdentityArgs i(app);
    i.audio = audio;
    i.start = std::move(settled);
    i.bundle_id = settings.incoming_app;
    i.cells = cells;
    i.generation = generation;
    i.timing = deps.timing.monitors;
    handle->tasks.push_back(rt::spawn(run_identity_monitor(std::move(i))).abort_handle());
  }
  {
    // The outgoing feeder alone receives the prepared providers, the injected-speech receiver and
    // the original-voice ring. They are moved, so nothing below may use those locals again.
    FeederInputs f(app);
    f.settings = settings;
    f.direction = Direction::Outgoing;
    f.capture = std::move(mic_consumer);
    f.capture_rate = mic_rate;
    f.output_rate = vmic_rate;
    f.playback = std::make_shared<PlaybackQueue>(outgoing_queue);
    f.running = cells.running;
    f.mic_mode = cells.mic_mode;
    f.mode_generation = cells.mode_generation;
    f.bridge_generation = generation;
    f.original_producer = std::move(original_producer);
    f.timing = deps.timing.feeder;
    f.services = deps.services;
    f.staged_providers = std::move(staged);
    f.typed_text = std::move(typed);
    f.phrase_tts = std::move(phrase_tts);
    f.injected = std::move(injected_rx);
    handle->outgoing_feeder = rt::spawn(feeder_task(std::move(f))).abort_handle();
  }
  if (mode != IncomingMode::Off) {
    FeederInputs f(app);
    f.settings = settings;
    f.direction = Direction::Incoming;
    f.capture = std::move(meeting_consumer);
    f.capture_rate = meeting_rate;
    // In captions-only mode there is no output stream to take a rate from, so 16000 stands in; in
    // Full, an output at 48000 gives 48000.
    f.output_rate = translation_output ? translation_rate : 16000;
    f.playback = std::make_shared<PlaybackQueue>(incoming_queue);
    f.running = cells.running;
    // A private cell fixed at Translate: sharing the user's cell would let muting the microphone
    // change how the meeting's speech is handled.
    f.mic_mode = std::make_shared<std::atomic<MicMode>>(MicMode::Translate);
    f.mode_generation = cells.mode_generation;
    f.bridge_generation = generation;
    f.timing = deps.timing.feeder;
    f.services = deps.services;
    handle->incoming_feeder = rt::spawn(feeder_task(std::move(f))).abort_handle();
  }

  const auto total = now() - started;
  diagnostics::info("pipeline", "bridge started in {} ms: device list {} ms, audio streams {} ms, the rest {} ms",
                    whole_ms(total), whole_ms(device_list_time), whole_ms(audio_streams_time),
                    whole_ms(total - device_list_time - audio_streams_time));

  // The tasks already own their ring ends, so the stream objects can move into the handle now.
  // From here its destructor decides the closing order.
  handle->mic_capture = std::move(mic);
  handle->meeting_capture = std::move(guard);
  handle->translation_output = std::move(translation_output);
  handle->virtual_mic_output = std::move(virtual_mic);
  co_return handle;
}

rt::Task<std::unique_ptr<BridgeHandle>> BridgeHandle::start(platform::webview::AppHandle app,
                                                            settings::Settings settings, std::uint64_t generation) {
  BridgeDeps deps;
  // The lookups must finish before `app` is moved into the call below.
  deps.services = app.state<BridgeServices>();
  deps.audio = app.state<AudioBackend>();
  // Timing is optional: when none is managed, the default-constructed values stay.
  if (const auto* timing = app.try_state<BridgeTiming>()) deps.timing = *timing;
  co_return co_await start_bridge(std::move(app), std::move(settings), generation, std::move(deps));
}

}  // namespace pipeline::orchestrator
