/* Platform services for audio-server plug-ins on Linux.
 *
 * A plug-in runs inside the audio server's process and reaches the system only through these calls:
 * reference-counted values (strings, numbers, booleans, UUIDs, URLs), bundle resources, a global
 * queue, the host clock, the system log and two vector operations. They live in one shared library
 * (libovplat) that the server and every plug-in it loads share, so a plug-in's queued blocks, clock
 * reads and objects meet the server's own.
 *
 * Functions marked "server side" are for the hosting process and its tests; plug-ins never call them.
 */
#ifndef OV_PLATFORM_PLUGIN_HOST_OVPLAT_H
#define OV_PLATFORM_PLUGIN_HOST_OVPLAT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVPLAT_API __attribute__((visibility("default")))

/* ---- Reference-counted values ------------------------------------------------------------------
 * Every value handed out by a create or copy call is owned by the caller, who releases it once.
 * The two boolean values are immortal: retaining or releasing them does nothing. */
typedef const struct OvObject* OvRef;

typedef struct OvUUIDBytes {
    uint8_t byte[16];
} OvUUIDBytes;

typedef enum OvTypeKind {
    OV_TYPE_NONE = 0,
    OV_TYPE_STRING = 1,
    OV_TYPE_NUMBER = 2,
    OV_TYPE_BOOLEAN = 3,
    OV_TYPE_UUID = 4,
    OV_TYPE_URL = 5,
} OvTypeKind;

OVPLAT_API OvRef ovplat_retain(OvRef object);
OVPLAT_API void ovplat_release(OvRef object);
OVPLAT_API OvTypeKind ovplat_type(OvRef object);
/* Same kind and same value (strings by bytes, numbers by value, UUIDs by bytes, URLs by path). */
OVPLAT_API bool ovplat_equal(OvRef a, OvRef b);

/* A UTF-8 string; null when text is null. */
OVPLAT_API OvRef ovplat_string_create(const char* utf8);
/* The string's bytes, valid while the caller holds a reference; null for a non-string. */
OVPLAT_API const char* ovplat_string_utf8(OvRef string);

OVPLAT_API OvRef ovplat_number_create_i32(int32_t value);
/* Reads a number as a signed 32-bit value; false for a non-number. */
OVPLAT_API bool ovplat_number_get_i32(OvRef number, int32_t* out);

OVPLAT_API OvRef ovplat_boolean(bool value);
OVPLAT_API bool ovplat_boolean_value(OvRef boolean);

OVPLAT_API OvRef ovplat_uuid_create_from_bytes(OvUUIDBytes bytes);
/* Parses the 8-4-4-4-12 hexadecimal text; null when malformed. */
OVPLAT_API OvRef ovplat_uuid_create_from_string(const char* text);
OVPLAT_API bool ovplat_uuid_get_bytes(OvRef uuid, OvUUIDBytes* out);

OVPLAT_API OvRef ovplat_url_create_file(const char* path);
/* The URL's file path, valid while the caller holds a reference; null for a non-URL. */
OVPLAT_API const char* ovplat_url_path(OvRef url);

/* Values created and not yet released (booleans excluded). Tests compare it with a baseline. */
OVPLAT_API int64_t ovplat_live_objects(void);

/* ---- Bundles ----------------------------------------------------------------------------------- */
/* The URL of resource "<name>.<ext>" in the bundle registered under identifier; null when the
 * bundle is unknown or the file is missing. */
OVPLAT_API OvRef ovplat_bundle_copy_resource_url(const char* identifier, const char* name, const char* ext);
/* Server side: makes a loaded bundle's resource folder known under its identifier. */
OVPLAT_API void ovplat_bundle_register(const char* identifier, const char* resource_dir);
OVPLAT_API void ovplat_bundle_unregister(const char* identifier);

/* ---- Global queue ------------------------------------------------------------------------------
 * Blocks run later and never inside the call that queues them. */
typedef void (*OvBlockFn)(void* context);
OVPLAT_API void ovplat_dispatch_async(OvBlockFn fn, void* context);
OVPLAT_API void ovplat_dispatch_after(uint64_t delay_ns, OvBlockFn fn, void* context);

/* Server side. In manual mode (the default) blocks run only when asked, and delays count on the
 * queue's own clock, moved by ovplat_queue_advance. In threaded mode one worker runs them on time. */
OVPLAT_API void ovplat_queue_set_threaded(bool threaded);
/* Runs every block that is due, including blocks queued by those blocks; returns how many ran. */
OVPLAT_API size_t ovplat_queue_run_due(void);
/* Moves the manual queue clock forward, then runs what is due. */
OVPLAT_API size_t ovplat_queue_advance(uint64_t ns);
/* Runs every block, delayed ones included, until the queue is empty (before unloading a plug-in). */
OVPLAT_API size_t ovplat_queue_flush(void);
OVPLAT_API size_t ovplat_queue_pending(void);

/* ---- Host clock -------------------------------------------------------------------------------
 * Ticks of a monotonic clock; nanoseconds = ticks x numer / denom. */
OVPLAT_API uint64_t ovplat_host_time(void);
OVPLAT_API void ovplat_host_timebase(uint32_t* numer, uint32_t* denom);
/* Server side: a clock that moves only when told to, and a chosen timebase (numer, denom > 0).
 * The real clock reports nanoseconds with timebase 1/1. */
OVPLAT_API void ovplat_clock_set_manual(bool manual, uint64_t start_ticks);
OVPLAT_API void ovplat_clock_advance(uint64_t ticks);
OVPLAT_API bool ovplat_clock_set_timebase(uint32_t numer, uint32_t denom);

/* ---- System log -------------------------------------------------------------------------------- */
OVPLAT_API void ovplat_log_notice(const char* text);
/* Server side: lines go to sink instead of syslog while one is set (null restores syslog). */
typedef void (*OvLogSink)(int priority, const char* text, void* context);
OVPLAT_API void ovplat_log_set_sink(OvLogSink sink, void* context);

/* ---- Vector operations (safe on real-time threads) ---------------------------------------------- */
OVPLAT_API void ovplat_vclr(float* data, size_t count);
/* out[i] = in[i] x *scalar; in and out may be the same buffer. */
OVPLAT_API void ovplat_vsmul(const float* in, const float* scalar, float* out, size_t count);

#ifdef __cplusplus
}
#endif

#endif
