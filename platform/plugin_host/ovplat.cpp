/*
 * Implements a C interface over process-wide state: counted values, a bundle table, one block
 * queue, a settable clock and a log route. A value starts with one reference and is deleted by the
 * release that drops the last. Dispatch calls put blocks into the queue by due time; either the
 * run, advance and flush calls or one worker thread takes them out. The queue's clock and the host
 * clock are separate, so moving one leaves the other alone. Bundles, queue and log route each have
 * their own mutex, while the host clock and the counts are atomics.
 */
#include "platform/plugin_host/ovplat.h"

#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct OvObject {
    OvTypeKind kind;
    bool immortal;
    // Mutable because OvRef points to a const object, yet retain and release must change the
    // count.
    mutable std::atomic<int64_t> refs;
    std::string text;  // string bytes or URL path
    int32_t number = 0;
    OvUUIDBytes uuid{};
};

namespace {

std::atomic<int64_t> g_live{0};

// The one initial reference belongs to whoever receives the object, and g_live counts it until
// ovplat_release deletes it.
OvObject* make(OvTypeKind kind) {
    auto* o = new OvObject{kind, false, {1}, {}, 0, {}};
    g_live.fetch_add(1, std::memory_order_relaxed);
    return o;
}

// These two bypass make, so g_live leaves them out, and the immortal flag keeps ovplat_release
// from deleting memory that never came from new.
OvObject g_true{OV_TYPE_BOOLEAN, true, {1}, {}, 1, {}};
OvObject g_false{OV_TYPE_BOOLEAN, true, {1}, {}, 0, {}};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- bundles ----
std::mutex g_bundle_mutex;
std::map<std::string, std::string> g_bundles;

// ---- queue ----
struct Block {
    OvBlockFn fn;
    void* context;
};

// Blocks sit in a map keyed by due time, then by sequence number, so begin() is the next to run
// and equal due times keep their queuing order: two blocks due at 100 might have keys (100, 4) and
// (100, 5).
class Queue {
public:
    void add(uint64_t delay_ns, OvBlockFn fn, void* context) {
        std::lock_guard lock(mutex_);
        // The due time is fixed here: with the manual clock at 500, a delay of 200 gives 700, and
        // the block is due once the clock reads 700.
        uint64_t due = now_locked() + delay_ns;
        blocks_.emplace(std::make_pair(due, seq_++), Block{fn, context});
        // The worker may be asleep until a later due time, so it must wake and look at the first
        // block again.
        wake_.notify_all();
    }

    size_t run_due() { return run(false); }
    // Must not be called from inside a block: that block still counts in running_, so the wait for
    // zero could not end.
    size_t flush() { return run(true); }

    size_t advance(uint64_t ns) {
        {
            std::lock_guard lock(mutex_);
            // The clock jumps in one step before anything runs. From 0, advance(100) runs a block
            // due at 10, but a block which that one queues with a delay of 10 is due at 110 and
            // stays.
            manual_now_ += ns;
        }
        return run(false);
    }

    size_t pending() {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }

    void set_threaded(bool threaded) {
        std::unique_lock lock(mutex_);
        if (threaded == threaded_) return;
        threaded_ = threaded;
        if (threaded) {
            stop_ = false;
            worker_ = std::thread([this] { work(); });
        } else {
            stop_ = true;
            wake_.notify_all();
            // The worker needs mutex_ to see stop_ and leave its loop, so joining with the lock
            // held would hang.
            lock.unlock();
            worker_.join();
        }
    }

    ~Queue() {
        // Destroying a std::thread that is still joinable terminates the process, so the worker is
        // joined first.
        if (threaded_) set_threaded(false);
    }

private:
    using Key = std::pair<uint64_t, uint64_t>;

    // Call with mutex_ held, which guards both threaded_ and manual_now_.
    uint64_t now_locked() const {
        if (!threaded_) return manual_now_;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    // Runs blocks one at a time, with the queue unlocked, so a block may queue more.
    size_t run(bool all) {
        size_t ran = 0;
        for (;;) {
            ran += run_queued(all);
            if (!all) return ran;
            // A threaded worker may still be inside a block it took before the flush, and that
            // block may queue more: the flush ends only when nothing runs and nothing is left.
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [this] { return running_ == 0 || !blocks_.empty(); });
            if (blocks_.empty()) return ran;
        }
    }

    size_t run_queued(bool all) {
        size_t ran = 0;
        for (;;) {
            Block block{};
            {
                std::lock_guard lock(mutex_);
                if (blocks_.empty()) break;
                auto it = blocks_.begin();
                if (!all && it->first.first > now_locked()) break;
                block = it->second;
                blocks_.erase(it);
                // Counted under the same lock that removes the block, so flush cannot see an empty
                // queue and no running block while this one is about to start.
                ++running_;
            }
            block.fn(block.context);
            {
                std::lock_guard lock(mutex_);
                --running_;
                idle_.notify_all();
            }
            ++ran;
        }
        return ran;
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (blocks_.empty()) {
                wake_.wait(lock);
                continue;
            }
            uint64_t due = blocks_.begin()->first.first;
            uint64_t now = now_locked();
            // A wait can end early, or a nearer block can arrive, so each wake goes back to read
            // the first due time again.
            if (due > now) {
                wake_.wait_for(lock, std::chrono::nanoseconds(due - now));
                continue;
            }
            // run takes mutex_ itself, and a std::mutex cannot be locked twice by one thread.
            lock.unlock();
            run(false);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<Key, Block> blocks_;
    uint64_t seq_ = 0;
    uint64_t manual_now_ = 0;
    int running_ = 0;
    bool threaded_ = false;
    bool stop_ = false;
    std::thread worker_;
};

Queue& queue() {
    static Queue q;
    return q;
}

// ---- clock ----
std::atomic<bool> g_clock_manual{false};
std::atomic<uint64_t> g_clock_ticks{0};
std::atomic<uint64_t> g_timebase{(uint64_t{1} << 32) | 1};  // numer << 32 | denom, read together

// ---- log ----
std::mutex g_log_mutex;
OvLogSink g_log_sink = nullptr;
void* g_log_context = nullptr;

}  // namespace

extern "C" {

OvRef ovplat_retain(OvRef object) {
    // Relaxed order is enough: the caller already holds a reference, so the count cannot reach
    // zero meanwhile.
    if (object && !object->immortal) object->refs.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void ovplat_release(OvRef object) {
    if (!object || object->immortal) return;
    // fetch_sub returns the count before the drop, so 1 marks the last reference. The acq_rel
    // order puts other threads' earlier use of the object before the delete.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        g_live.fetch_sub(1, std::memory_order_relaxed);
        delete object;
    }
}

OvTypeKind ovplat_type(OvRef object) { return object ? object->kind : OV_TYPE_NONE; }

bool ovplat_equal(OvRef a, OvRef b) {
    if (a == b) return true;
    // Kinds are compared before values, so the number 1 does not equal true.
    if (!a || !b || a->kind != b->kind) return false;
    switch (a->kind) {
        case OV_TYPE_STRING:
        case OV_TYPE_URL: return a->text == b->text;
        case OV_TYPE_NUMBER:
        case OV_TYPE_BOOLEAN: return a->number == b->number;
        case OV_TYPE_UUID: return std::memcmp(a->uuid.byte, b->uuid.byte, 16) == 0;
        default: return false;
    }
}

OvRef ovplat_string_create(const char* utf8) {
    if (!utf8) return nullptr;
    OvObject* o = make(OV_TYPE_STRING);
    o->text = utf8;
    return o;
}

const char* ovplat_string_utf8(OvRef string) {
    return string && string->kind == OV_TYPE_STRING ? string->text.c_str() : nullptr;
}

OvRef ovplat_number_create_i32(int32_t value) {
    OvObject* o = make(OV_TYPE_NUMBER);
    o->number = value;
    return o;
}

bool ovplat_number_get_i32(OvRef number, int32_t* out) {
    if (!number || number->kind != OV_TYPE_NUMBER || !out) return false;
    *out = number->number;
    return true;
}

OvRef ovplat_boolean(bool value) { return value ? &g_true : &g_false; }

bool ovplat_boolean_value(OvRef boolean) { return boolean && boolean->kind == OV_TYPE_BOOLEAN && boolean->number; }

OvRef ovplat_uuid_create_from_bytes(OvUUIDBytes bytes) {
    OvObject* o = make(OV_TYPE_UUID);
    o->uuid = bytes;
    return o;
}

OvRef ovplat_uuid_create_from_string(const char* text) {
    if (!text || std::strlen(text) != 36) return nullptr;
    OvUUIDBytes bytes{};
    int n = 0;
    for (int i = 0; i < 36;) {
        // The hyphens split the text into runs of even length, so a digit pair never spans one and
        // 32 digits fill exactly 16 bytes. A hyphen anywhere else fails in hex_value.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return nullptr;
            ++i;
            continue;
        }
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        // The digits "a7" give 10 << 4 | 7 = 167.
        bytes.byte[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return ovplat_uuid_create_from_bytes(bytes);
}

bool ovplat_uuid_get_bytes(OvRef uuid, OvUUIDBytes* out) {
    if (!uuid || uuid->kind != OV_TYPE_UUID || !out) return false;
    *out = uuid->uuid;
    return true;
}

OvRef ovplat_url_create_file(const char* path) {
    if (!path) return nullptr;
    OvObject* o = make(OV_TYPE_URL);
    o->text = path;
    return o;
}

const char* ovplat_url_path(OvRef url) { return url && url->kind == OV_TYPE_URL ? url->text.c_str() : nullptr; }

int64_t ovplat_live_objects(void) { return g_live.load(std::memory_order_relaxed); }

OvRef ovplat_bundle_copy_resource_url(const char* identifier, const char* name, const char* ext) {
    if (!identifier || !name || !ext) return nullptr;
    std::string dir;
    {
        std::lock_guard lock(g_bundle_mutex);
        auto it = g_bundles.find(identifier);
        if (it == g_bundles.end()) return nullptr;
        // Copied so that the file check below runs without holding up other bundle calls.
        dir = it->second;
    }
    std::string path = dir + "/" + name + "." + ext;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted while a directory is
    // refused.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return ovplat_url_create_file(path.c_str());
}

void ovplat_bundle_register(const char* identifier, const char* resource_dir) {
    if (!identifier || !resource_dir) return;
    std::lock_guard lock(g_bundle_mutex);
    g_bundles[identifier] = resource_dir;
}

void ovplat_bundle_unregister(const char* identifier) {
    if (!identifier) return;
    std::lock_guard lock(g_bundle_mutex);
    g_bundles.erase(identifier);
}

void ovplat_dispatch_async(OvBlockFn fn, void* context) {
    if (fn) queue().add(0, fn, context);
}

void ovplat_dispatch_after(uint64_t delay_ns, OvBlockFn fn, void* context) {
    if (fn) queue().add(delay_ns, fn, context);
}

void ovplat_queue_set_threaded(bool threaded) { queue().set_threaded(threaded); }
size_t ovplat_queue_run_due(void) { return queue().run_due(); }
size_t ovplat_queue_advance(uint64_t ns) { return queue().advance(ns); }
size_t ovplat_queue_flush(void) { return queue().flush(); }
size_t ovplat_queue_pending(void) { return queue().pending(); }

uint64_t ovplat_host_time(void) {
    if (g_clock_manual.load(std::memory_order_acquire)) return g_clock_ticks.load(std::memory_order_acquire);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void ovplat_host_timebase(uint32_t* numer, uint32_t* denom) {
    // One load serves both halves, so a concurrent change cannot pair an old numerator with a new
    // denominator. For 125/3 the upper half gives 125 and the lower half 3.
    uint64_t tb = g_timebase.load(std::memory_order_acquire);
    if (numer) *numer = static_cast<uint32_t>(tb >> 32);
    if (denom) *denom = static_cast<uint32_t>(tb);
}

void ovplat_clock_set_manual(bool manual, uint64_t start_ticks) {
    // Stored before the flag, so a reader that sees manual mode switched on also sees the start
    // value.
    g_clock_ticks.store(start_ticks, std::memory_order_release);
    g_clock_manual.store(manual, std::memory_order_release);
}

void ovplat_clock_advance(uint64_t ticks) { g_clock_ticks.fetch_add(ticks, std::memory_order_acq_rel); }

bool ovplat_clock_set_timebase(uint32_t numer, uint32_t denom) {
    if (numer == 0 || denom == 0) return false;
    g_timebase.store(uint64_t{numer} << 32 | denom, std::memory_order_release);
    return true;
}

void ovplat_log_notice(const char* text) {
    if (!text) return;
    // The sink runs with this lock held, so it must not log or set a sink through these calls. In
    // return, once ovplat_log_set_sink returns, the previous sink is no longer running and its
    // context is free to go.
    std::lock_guard lock(g_log_mutex);
    if (g_log_sink) {
        g_log_sink(LOG_NOTICE, text, g_log_context);
    } else {
        ::syslog(LOG_NOTICE, "%s", text);
    }
}

void ovplat_log_set_sink(OvLogSink sink, void* context) {
    std::lock_guard lock(g_log_mutex);
    g_log_sink = sink;
    g_log_context = context;
}

void ovplat_vclr(float* data, size_t count) {
    if (data && count) std::memset(data, 0, count * sizeof(float));
}

void ovplat_vsmul(const float* in, const float* scalar, float* out, size_t count) {
    // Read once before the loop, so the factor stays the same even if scalar points into out.
    const float s = *scalar;
    for (size_t i = 0; i < count; ++i) out[i] = in[i] * s;
}

}  // extern "C"
