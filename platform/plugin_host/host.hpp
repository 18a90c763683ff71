#pragma once
// The stand-in audio server's plug-in host: loads one plug-in bundle, checks its factory and COM
// interface, hands it a host interface, and drives its properties and IO for the simulated audio
// system, the command-line tool and the tests.
//
// A bundle is a folder:
//   <name>.driver/Contents/Info          key=value lines: identifier, executable, factory, type
//   <name>.driver/Contents/Linux/<executable>
//   <name>.driver/Contents/Resources/    found by the plug-in through its bundle identifier
//
// What the plug-in reports back (property changes, storage writes, configuration-change requests)
// is recorded and can be observed. Storage lives in a Storage object that may outlive a load, so a
// reload sees what the plug-in wrote before. Configuration changes the plug-in asks for are only
// recorded; the owner applies them with perform_configuration_changes(), as the server would later.
//
// A plug-in library's state is process-wide, so a process loads a given bundle into one PlugIn at a
// time; loading it twice at once would share one plug-in between two hosts.
//
// Queued and delayed plug-in blocks run on the platform queue (platform/plugin_host/ovplat.h): in
// manual mode, when run_queue() or advance_queue() is called; unload() runs whatever is left first.

#include "platform/plugin_host/ovhal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::plugin_host {

// A check on the bundle, its factory, its interface or Initialize failed.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One owned reference to a platform value (string, number, boolean, UUID, URL).
class Ref {
public:
    Ref() = default;
    static Ref adopt(OvRef r) { return Ref(r); }
    static Ref retain(OvRef r) { return Ref(ovplat_retain(r)); }
    Ref(const Ref& o) : ref_(ovplat_retain(o.ref_)) {}
    Ref(Ref&& o) noexcept : ref_(o.ref_) { o.ref_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(ref_, o.ref_);
        return *this;
    }
    ~Ref() { ovplat_release(ref_); }
    OvRef get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    explicit Ref(OvRef r) : ref_(r) {}
    OvRef ref_ = nullptr;
};

// The server's per-plug-in storage; thread-safe.
class Storage {
public:
    Ref copy(const std::string& key) const;
    void put(const std::string& key, Ref value);
    void erase(const std::string& key);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Ref> values_;
};

struct Notification {
    OvObjectID object;
    std::vector<OvPropertyAddress> addresses;
};

struct ConfigurationChangeRequest {
    OvObjectID device;
    uint64_t action;
};

// The sample times of one IO cycle.
struct CycleTimes {
    double current = 0;
    double input = 0;
    double output = 0;
};

struct Bundle {
    std::filesystem::path library;
    std::filesystem::path resources;
    std::string identifier;
    std::string factory;
    std::string type_uuid;

    static Bundle read(const std::filesystem::path& folder);  // throws HostError
};

class PlugIn {
public:
    explicit PlugIn(std::shared_ptr<Storage> storage = std::make_shared<Storage>());
    ~PlugIn();
    PlugIn(const PlugIn&) = delete;
    PlugIn& operator=(const PlugIn&) = delete;

    // Opens the bundle, checks the factory (null for a foreign type, the driver for the plug-in
    // type), QueryInterface, AddRef/Release and Initialize. Throws HostError.
    void load(const std::filesystem::path& bundle_folder);
    // Runs the queued blocks, drops the server's reference and closes the library.
    void unload();
    void reload();
    bool loaded() const { return library_ != nullptr; }

    OvDriverRef driver() const { return driver_; }
    const OvDriverInterface& calls() const { return **driver_; }
    Storage& storage() { return *storage_; }
    std::shared_ptr<Storage> shared_storage() const { return storage_; }

    // ---- properties ----
    bool has(OvObjectID object, OvPropertyAddress address) const;
    OvStatus settable(OvObjectID object, OvPropertyAddress address, bool* out) const;
    OvStatus size(OvObjectID object, OvPropertyAddress address, uint32_t* out, const void* qualifier = nullptr,
                  uint32_t qualifier_size = 0) const;
    OvStatus get(OvObjectID object, OvPropertyAddress address, void* data, uint32_t room, uint32_t* out_size,
                 const void* qualifier = nullptr, uint32_t qualifier_size = 0) const;
    OvStatus set(OvObjectID object, OvPropertyAddress address, const void* data, uint32_t size,
                 const void* qualifier = nullptr, uint32_t qualifier_size = 0) const;

    template <typename T>
    OvStatus get_value(OvObjectID object, OvPropertyAddress address, T* out) const {
        uint32_t got = 0;
        return get(object, address, out, sizeof(T), &got);
    }
    template <typename T>
    OvStatus set_value(OvObjectID object, OvPropertyAddress address, const T& value) const {
        return set(object, address, &value, sizeof(T));
    }
    // A string or URL property's text (the reference is released); throws HostError on a failed get.
    std::string get_text(OvObjectID object, OvPropertyAddress address) const;
    // A list of object ids, sized by GetPropertyDataSize; throws HostError on a failure.
    std::vector<OvObjectID> get_ids(OvObjectID object, OvPropertyAddress address) const;

    // ---- what the plug-in reported ----
    std::vector<Notification> notifications() const;
    std::vector<ConfigurationChangeRequest> configuration_requests() const;
    std::vector<std::string> storage_writes() const;
    void clear_records();
    // Called for every property change, on the plug-in's calling thread, after it is recorded and
    // with no host lock held, so the listener may call back into the plug-in.
    void on_notification(std::function<void(const Notification&)> listener);
    // Applies the recorded requests in order; returns their statuses and forgets them.
    std::vector<OvStatus> perform_configuration_changes();

    // ---- IO ----
    OvStatus start_io(OvObjectID device, uint32_t client = 1) const;
    OvStatus stop_io(OvObjectID device, uint32_t client = 1) const;
    OvStatus zero_time_stamp(OvObjectID device, double* sample_time, uint64_t* host_time, uint64_t* seed) const;
    // One write-mix operation to `stream` (WillDo, Begin, Do, End); samples are frames x 2 floats.
    OvStatus write(OvObjectID device, OvObjectID stream, uint32_t frames, CycleTimes times, float* samples) const;
    // One read-input operation from `stream` into samples.
    OvStatus read(OvObjectID device, OvObjectID stream, uint32_t frames, CycleTimes times, float* samples) const;

    // ---- the platform's queue and clock, for the owner ----
    static size_t run_queue();
    static size_t advance_queue(uint64_t ns);
    static void use_manual_clock(uint64_t start_ticks);
    static void use_real_clock();
    static void advance_clock(uint64_t ticks);
    static void set_timebase(uint32_t numer, uint32_t denom);

private:
    struct HostBlock {
        OvHostInterface calls;
        PlugIn* self;
    };
    static PlugIn& from(const OvHostInterface* host);
    static OvStatus properties_changed(const OvHostInterface* host, OvObjectID object, uint32_t count,
                                       const OvPropertyAddress* addresses);
    static OvStatus copy_from_storage(const OvHostInterface* host, OvRef key, OvRef* out);
    static OvStatus write_to_storage(const OvHostInterface* host, OvRef key, OvRef data);
    static OvStatus delete_from_storage(const OvHostInterface* host, OvRef key);
    static OvStatus request_configuration_change(const OvHostInterface* host, OvObjectID device, uint64_t action,
                                                 void* info);
    OvStatus operate(OvObjectID device, OvObjectID stream, uint32_t operation, uint32_t frames, CycleTimes times,
                     float* samples) const;
    void close_library();

    std::shared_ptr<Storage> storage_;
    HostBlock host_{};
    std::filesystem::path folder_;
    Bundle bundle_;
    void* library_ = nullptr;
    OvDriverRef driver_ = nullptr;

    mutable std::mutex mutex_;
    std::vector<Notification> notifications_;
    std::vector<ConfigurationChangeRequest> requests_;
    std::vector<std::string> storage_writes_;
    std::function<void(const Notification&)> listener_;
};

// The 16 bytes of a UUID given as text; throws HostError when malformed.
OvUUIDBytes uuid_bytes(const char* text);

// A property address in global scope, element 0.
inline OvPropertyAddress address(OvPropertySelector selector, OvPropertyScope scope = kOvScopeGlobal) {
    return OvPropertyAddress{selector, scope, kOvElementMain};
}

// "abcd" for a four-character code (status codes, selectors), for messages.
std::string fourcc_text(uint32_t code);

}  // namespace platform::plugin_host
