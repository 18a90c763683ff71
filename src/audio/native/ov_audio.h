#pragma once
// The C entry points of the native audio layer. Texts are NUL-terminated UTF-8 owned by the caller;
// failures come back as false or null with the message in the caller's buffer (cut to size - 1
// bytes at a character boundary, NUL-terminated); JSON results are allocated here with malloc and
// freed by the caller with free. Null pointers are accepted everywhere and never dereferenced.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives one log line of the native layer, from any of its threads.
typedef void (*ov_logger_fn)(const char* line);

// Stores the logger (null turns the bridge off again). The first call also installs, once per
// process, the uncaught-exception hook, keeping the handler that was installed before.
void ov_audio_capture_set_logger(ov_logger_fn logger);

// Takes the count of microphone buffers that failed to convert since the last call (the count is
// reset) and writes the last failure's code into *last_code when last_code is not null.
int64_t ov_audio_capture_take_conversion_errors(int64_t* last_code);

// The calling thread's last microphone start failure (1024-byte buffer, empty when none).
const char* ov_audio_capture_last_error(void);

// Receives 16 kHz mono samples of a microphone capture; `count` is never 0.
typedef void (*ov_sample_fn)(const float* samples, uint32_t count, void* context);

typedef struct OVAudioCapture OVAudioCapture;

// Starts capturing the named microphone. With echo cancellation wanted, a voice-processing engine on
// the system default input is tried first; otherwise (and as the last fallback) a capture bound to
// the named device. *echo_active (when not null) is 1 only when the returned capture is a
// voice-processing engine. Blocks for up to several seconds. Null on failure, with the reason in the
// calling thread's last-error text (possibly empty).
OVAudioCapture* ov_audio_capture_start(const char* name, bool echo_cancellation, uint8_t* echo_active,
                                       ov_sample_fn callback, void* context);
// Stops the capture and gives back the caller's reference. No callback runs once it has returned, so
// the context may be freed then. Null is ignored.
void ov_audio_capture_stop(OVAudioCapture* capture);
// Blocks until every engine retired by a stop has been released.
void ov_audio_capture_wait_for_release(void);

// The device snapshot {"inputs": [...], "outputs": [...]} or null when it cannot be taken.
char* ov_audio_device_snapshot(void);

// Make the named device the system's default input or output. True when the system confirms it.
bool ov_set_default_input(const char* name, char* error, size_t error_size);
bool ov_set_default_output(const char* name, char* error, size_t error_size);
// The same, for the device with this UID: the identity of a listed device, which a name is not.
bool ov_set_default_input_uid(const char* uid, char* error, size_t error_size);
bool ov_set_default_output_uid(const char* uid, char* error, size_t error_size);

// The running applications the user can choose as the meeting application: a JSON array of
// {"bundleId", "name", "icon"?} sorted by name; "[]" when it cannot be written.
char* ov_process_apps(void);
// The output devices the application's processes play to, as a JSON array, or null with the reason.
char* ov_process_output_snapshot(const char* bundle_id, char* error, size_t error_size);
// True when the application has an audio process and each plays only to devices of that name.
bool ov_process_validate_output(const char* bundle_id, const char* output_name, char* error, size_t error_size);

typedef struct OVProcessCapture OVProcessCapture;

// Taps the meeting application's audio processes (those ov_process_validate_output would check,
// with `required_output` when not null) and delivers their sound mixed down to mono, at the tap's
// rate, to `callback` on the capture's real-time thread. With `mute`, the application's own sound is
// silenced while the tap is read. *sample_rate (when not null) receives the rate. Null on failure,
// with the reason in `error`.
OVProcessCapture* ov_process_capture_start(const char* bundle_id, const char* required_output, bool mute,
                                           ov_sample_fn callback, void* context, uint32_t* sample_rate, char* error,
                                           size_t error_size);
// Follows the application's processes as they come and go and applies `mute`. False with the reason
// when the application cannot be selected (the tap then covers nothing and mutes nothing), when the
// tap cannot be updated, or when its format changed or can no longer be read, which stops the
// capture for good.
bool ov_process_capture_refresh(OVProcessCapture* capture, bool mute, char* error, size_t error_size);
// Stops the capture and releases it. No callback runs once it has returned. Null is ignored.
void ov_process_capture_stop(OVProcessCapture* capture);

// The system's microphone authorization: 1 restricted, 2 denied, 3 authorized, anything else 0 (not
// determined).
int32_t ov_audio_capture_authorization(void);

// Called once when a microphone request is settled.
typedef void (*ov_completion_fn)(void* context);

// Returns at once. When the authorization is already decided, `done` runs with `context` right away
// on the layer's main queue; otherwise the user is asked and `done` runs once they have answered, on
// the thread the answer arrives on, or, for a prompt never answered, when the system drops it.
// `done` runs exactly once in every case, so it may free `context`. A null `done` still asks.
void ov_request_microphone(ov_completion_fn done, void* context);

// Asks the workspace to open the Privacy & Security pane of the system settings at its microphone
// section (or, when `microphone` is false, at screen and system audio recording). True when the
// workspace accepted. Call it on the main thread.
bool ov_open_privacy_settings(bool microphone);

// The dominant language of a UTF-8 text of `length` bytes (no terminator needed): 1 English,
// 2 Chinese (simplified or traditional), 0 anything else, an empty or invalid text included.
int32_t ov_caption_language(const char* bytes, size_t length);

#ifdef __cplusplus
}
#endif
