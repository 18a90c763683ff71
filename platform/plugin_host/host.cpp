/*
 * Loads a driver plug-in from a bundle folder, probes its COM-style interface and then acts as its
 * host. load must succeed before the property, IO and configuration methods are used, since they
 * all call through driver_. Calls in the other direction arrive at the static callbacks in host_,
 * which find their PlugIn through from and record notifications, requests and storage writes under
 * mutex_. Stored values live in a Storage with a lock of its own, which reload does not clear.
 * Unloading goes in a fixed order: drain the queue, release the driver, unmap the library.
 */
#include "platform/plugin_host/host.hpp"

#include <dlfcn.h>

#include <fstream>

namespace platform::plugin_host {

namespace {

std::string text_of(OvRef string) {
    const char* s = ovplat_string_utf8(string);
    // Building a std::string from a null pointer is undefined, so a null result becomes an empty
    // text.
    return s ? s : std::string();
}

}  // namespace

OvUUIDBytes uuid_bytes(const char* text) {
    Ref uuid = Ref::adopt(ovplat_uuid_create_from_string(text));
    OvUUIDBytes bytes{};
    if (!uuid || !ovplat_uuid_get_bytes(uuid.get(), &bytes)) throw HostError(std::string("malformed UUID ") + text);
    return bytes;
}

std::string fourcc_text(uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        s += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return s;
}

// ---- Storage ----
Ref Storage::copy(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // The Ref is copied while the lock is held, so a put or erase on another thread cannot touch
    // the map entry in the middle of the copy.
    return it == values_.end() ? Ref() : it->second;
}

void Storage::put(const std::string& key, Ref value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void Storage::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

// ---- Bundle ----
Bundle Bundle::read(const std::filesystem::path& folder) {
    std::ifstream info(folder / "Contents" / "Info");
    if (!info) throw HostError("not a plug-in bundle (no Contents/Info): " + folder.string());
    std::map<std::string, std::string> keys;
    for (std::string line; std::getline(info, line);) {
        const auto eq = line.find('=');
        // Splits at the first '=' only, so "a=b=c" gives key "a" and value "b=c". Nothing is
        // trimmed, lines without '=' are ignored, and a repeated key keeps its last value.
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Bundle b;
    // A key absent from Info yields an empty string here, which the check below turns into an
    // error.
    b.identifier = keys["identifier"];
    b.factory = keys["factory"];
    b.type_uuid = keys["type"];
    const std::string executable = keys["executable"];
    if (b.identifier.empty() || b.factory.empty() || executable.empty() || b.type_uuid.empty()) {
        throw HostError("bundle Info lacks identifier, executable, factory or type: " + folder.string());
    }
    // The library must sit inside the bundle: a name like "../x" would load code from elsewhere.
    if (executable.find('/') != std::string::npos || executable == "." || executable == "..") {
        throw HostError("bundle executable must be a plain file name: " + executable);
    }
    b.library = folder / "Contents" / "Linux" / executable;
    b.resources = folder / "Contents" / "Resources";
    return b;
}

// ---- PlugIn ----
PlugIn::PlugIn(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {
    host_.calls = OvHostInterface{properties_changed, copy_from_storage, write_to_storage, delete_from_storage,
                                  request_configuration_change};
    // The callbacks reach this object through the stored pointer, so it must stay at the same
    // address while a plug-in holds the host interface.
    host_.self = this;
}

PlugIn::~PlugIn() {
    if (loaded()) unload();
}

PlugIn& PlugIn::from(const OvHostInterface* host) {
    // The plug-in hands back the pointer to host_.calls that Initialize gave it. The cast holds
    // only while calls is the first member of HostBlock.
    return *reinterpret_cast<const HostBlock*>(host)->self;
}

void PlugIn::close_library() {
    if (library_) dlclose(library_);
    library_ = nullptr;
    // The driver's code lies in the library, so the pointer must not outlive the mapping.
    driver_ = nullptr;
}

void PlugIn::load(const std::filesystem::path& bundle_folder) {
    if (loaded()) throw HostError("a plug-in is already loaded");
    bundle_ = Bundle::read(bundle_folder);
    folder_ = bundle_folder;

    // RTLD_NOW makes an unresolved function fail here rather than at its first call, and
    // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
    library_ = dlopen(bundle_.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) throw HostError(std::string("cannot load plug-in: ") + dlerror());
    auto factory = reinterpret_cast<OvPlugInFactory>(dlsym(library_, bundle_.factory.c_str()));
    if (!factory) {
        close_library();
        throw HostError("plug-in has no factory " + bundle_.factory);
    }
    // Undoes the dlopen and the bundle registration, then throws, so no check below needs a return
    // after calling it.
    auto fail = [this](const std::string& why) {
        close_library();
        ovplat_bundle_unregister(bundle_.identifier.c_str());
        throw HostError(why);
    };
    // Registered before the factory is called, so the bundle's resources can already be found by
    // its identifier while the plug-in creates its driver.
    ovplat_bundle_register(bundle_.identifier.c_str(), bundle_.resources.c_str());

    {
        Ref foreign = Ref::adopt(ovplat_uuid_create_from_string(OV_IUNKNOWN_UUID));
        // A factory has to answer null for a type it does not make; IUnknown is an interface, not
        // a plug-in type.
        if (factory(nullptr, foreign.get()) != nullptr) fail("factory answers a foreign type");
    }
    Ref type = Ref::adopt(ovplat_uuid_create_from_string(bundle_.type_uuid.c_str()));
    if (!type) fail("bundle type is not a UUID: " + bundle_.type_uuid);
    void* created = factory(nullptr, type.get());
    if (!created) fail("factory refuses the plug-in type");
    auto* ref = static_cast<OvDriverRef>(created);
    // A driver reference points to a pointer to the function table. The tests run left to right,
    // so *ref is known to be non-null before the table is read.
    if (!*ref || (*ref)->reserved != nullptr || !(*ref)->QueryInterface || !(*ref)->Initialize ||
        !(*ref)->EndIOOperation) {
        fail("driver interface is incomplete");
    }

    const OvDriverInterface& iface = **ref;
    void* out = nullptr;
    // Besides succeeding, the query must return the same reference, since the driver is used
    // through ref from here on.
    if (iface.QueryInterface(ref, uuid_bytes(OV_DRIVER_INTERFACE_UUID), &out) != 0 || out != ref) {
        fail("QueryInterface refuses the driver interface");
    }
    if (iface.QueryInterface(ref, uuid_bytes(OV_IUNKNOWN_UUID), &out) != 0 || out != ref) {
        fail("QueryInterface refuses IUnknown");
    }
    const uint32_t held = iface.AddRef(ref);
    // AddRef and Release must both report the new count: if AddRef says 4, the two releases have
    // to say 3 and then 2.
    if (held < 3 || iface.Release(ref) != held - 1 || iface.Release(ref) != held - 2) {
        fail("reference counts are inconsistent");
    }
    // out still holds ref from the query before, so it is cleared to show whether the refused
    // query writes to it.
    out = nullptr;
    if (iface.QueryInterface(ref, uuid_bytes(OV_PLUGIN_TYPE_UUID), &out) != OV_E_NOINTERFACE || out != nullptr) {
        fail("QueryInterface accepts an unknown interface");
    }
    // Set before Initialize, because the plug-in may already send notifications from inside it and
    // a listener may then read properties through driver_.
    driver_ = ref;
    const OvStatus init = iface.Initialize(ref, &host_.calls);
    if (init != kOvNoError) {
        driver_ = nullptr;
        fail("Initialize failed: " + fourcc_text(static_cast<uint32_t>(init)));
    }
}

void PlugIn::unload() {
    if (!loaded()) return;
    // Queued blocks jump into the plug-in's code: they must all have run before it is unmapped.
    ovplat_queue_flush();
    // Release runs code inside the library, so it has to come before close_library.
    calls().Release(driver_);
    close_library();
    ovplat_bundle_unregister(bundle_.identifier.c_str());
}

void PlugIn::reload() {
    // load reads Info and opens the library again, so changes to the bundle on disk are picked up.
    // If it throws, the old plug-in is already gone.
    const std::filesystem::path folder = folder_;
    unload();
    load(folder);
}

// ---- host callbacks ----
OvStatus PlugIn::properties_changed(const OvHostInterface* host, OvObjectID object, uint32_t count,
                                    const OvPropertyAddress* addresses) {
    PlugIn& self = from(host);
    Notification n{object, std::vector<OvPropertyAddress>(addresses, addresses + count)};
    std::function<void(const Notification&)> listener;
    {
        std::lock_guard lock(self.mutex_);
        self.notifications_.push_back(n);
        // The listener is copied under the lock but called outside it, so it can use notifications
        // or on_notification without blocking on mutex_. A listener replaced at that moment may
        // still receive this one call.
        listener = self.listener_;
    }
    if (listener) listener(n);
    return kOvNoError;
}

// The plug-in gets a retained reference of its own, apart from the one that value gives up on
// return. A missing key is not reported as an error.
OvStatus PlugIn::copy_from_storage(const OvHostInterface* host, OvRef key, OvRef* out) {
    if (!out) return kOvIllegalOperationError;
    Ref value = from(host).storage_->copy(text_of(key));
    *out = ovplat_retain(value.get());
    return kOvNoError;
}

OvStatus PlugIn::write_to_storage(const OvHostInterface* host, OvRef key, OvRef data) {
    PlugIn& self = from(host);
    const std::string k = text_of(key);
    // The storage takes and drops its own lock before mutex_ is taken, so the two are not held
    // together.
    self.storage_->put(k, Ref::retain(data));
    std::lock_guard lock(self.mutex_);
    self.storage_writes_.push_back(k);
    return kOvNoError;
}

OvStatus PlugIn::delete_from_storage(const OvHostInterface* host, OvRef key) {
    from(host).storage_->erase(text_of(key));
    return kOvNoError;
}

OvStatus PlugIn::request_configuration_change(const OvHostInterface* host, OvObjectID device, uint64_t action,
                                              void*) {
    PlugIn& self = from(host);
    std::lock_guard lock(self.mutex_);
    // Only recorded here; the change is carried out when perform_configuration_changes is called.
    self.requests_.push_back({device, action});
    return kOvNoError;
}

std::vector<Notification> PlugIn::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<ConfigurationChangeRequest> PlugIn::configuration_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> PlugIn::storage_writes() const {
    std::lock_guard lock(mutex_);
    return storage_writes_;
}

void PlugIn::clear_records() {
    std::lock_guard lock(mutex_);
    notifications_.clear();
    // This also drops requests that have not been performed yet.
    requests_.clear();
    storage_writes_.clear();
}

void PlugIn::on_notification(std::function<void(const Notification&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<OvStatus> PlugIn::perform_configuration_changes() {
    std::vector<ConfigurationChangeRequest> pending;
    {
        std::lock_guard lock(mutex_);
        // Taking the list out and unlocking lets the plug-in file new requests while it performs
        // these. They wait for the next call, and the statuses keep the order of the requests.
        pending.swap(requests_);
    }
    std::vector<OvStatus> statuses;
    for (const auto& r : pending) {
        statuses.push_back(calls().PerformDeviceConfigurationChange(driver_, r.device, r.action, nullptr));
    }
    return statuses;
}

// ---- properties ----
bool PlugIn::has(OvObjectID object, OvPropertyAddress a) const { return calls().HasProperty(driver_, object, 0, &a); }

OvStatus PlugIn::settable(OvObjectID object, OvPropertyAddress a, bool* out) const {
    return calls().IsPropertySettable(driver_, object, 0, &a, out);
}

OvStatus PlugIn::size(OvObjectID object, OvPropertyAddress a, uint32_t* out, const void* qualifier,
                      uint32_t qualifier_size) const {
    return calls().GetPropertyDataSize(driver_, object, 0, &a, qualifier_size, qualifier, out);
}

OvStatus PlugIn::get(OvObjectID object, OvPropertyAddress a, void* data, uint32_t room, uint32_t* out_size,
                     const void* qualifier, uint32_t qualifier_size) const {
    return calls().GetPropertyData(driver_, object, 0, &a, qualifier_size, qualifier, room, out_size, data);
}

OvStatus PlugIn::set(OvObjectID object, OvPropertyAddress a, const void* data, uint32_t size, const void* qualifier,
                     uint32_t qualifier_size) const {
    return calls().SetPropertyData(driver_, object, 0, &a, qualifier_size, qualifier, size, data);
}

std::string PlugIn::get_text(OvObjectID object, OvPropertyAddress a) const {
    OvRef value = nullptr;
    uint32_t got = 0;
    const OvStatus status = get(object, a, &value, sizeof value, &got);
    if (status != kOvNoError) throw HostError("get " + fourcc_text(a.selector) + ": " + fourcc_text(status));
    // Takes over the reference the plug-in returned and drops it on every way out, after the text
    // has been copied into the result.
    Ref owned = Ref::adopt(value);
    if (const char* s = ovplat_string_utf8(value)) return s;
    if (const char* p = ovplat_url_path(value)) return p;
    return {};
}

std::vector<OvObjectID> PlugIn::get_ids(OvObjectID object, OvPropertyAddress a) const {
    uint32_t bytes = 0;
    OvStatus status = size(object, a, &bytes);
    if (status != kOvNoError) throw HostError("size " + fourcc_text(a.selector) + ": " + fourcc_text(status));
    // One spare element keeps data() non-null for an empty list. The plug-in is still told only
    // the size it reported, and the final resize cuts the list to what it wrote.
    std::vector<OvObjectID> ids(bytes / sizeof(OvObjectID) + 1);
    uint32_t got = 0;
    status = get(object, a, ids.data(), bytes, &got);
    if (status != kOvNoError) throw HostError("get " + fourcc_text(a.selector) + ": " + fourcc_text(status));
    ids.resize(got / sizeof(OvObjectID));
    return ids;
}

// ---- IO ----
OvStatus PlugIn::start_io(OvObjectID device, uint32_t client) const { return calls().StartIO(driver_, device, client); }

OvStatus PlugIn::stop_io(OvObjectID device, uint32_t client) const { return calls().StopIO(driver_, device, client); }

OvStatus PlugIn::zero_time_stamp(OvObjectID device, double* sample_time, uint64_t* host_time, uint64_t* seed) const {
    return calls().GetZeroTimeStamp(driver_, device, 1, sample_time, host_time, seed);
}

OvStatus PlugIn::operate(OvObjectID device, OvObjectID stream, uint32_t operation, uint32_t frames, CycleTimes times,
                         float* samples) const {
    OvIOCycleInfo cycle{};
    cycle.nominalIOBufferFrameSize = frames;
    cycle.currentTime.sampleTime = times.current;
    cycle.inputTime.sampleTime = times.input;
    cycle.outputTime.sampleTime = times.output;
    const OvDriverInterface& c = calls();
    bool will_do = false, in_place = false;
    OvStatus status = c.WillDoIOOperation(driver_, device, 1, operation, &will_do, &in_place);
    // An operation the driver declines is no error: the status is kOvNoError and the samples are
    // left untouched.
    if (status != kOvNoError || !will_do) return status;
    status = c.BeginIOOperation(driver_, device, 1, operation, frames, &cycle);
    if (status != kOvNoError) return status;
    status = c.DoIOOperation(driver_, device, stream, 1, operation, frames, &cycle, samples, nullptr);
    // Runs even when DoIOOperation failed, so that every successful begin has its end. The error
    // of the operation itself takes precedence over one from the end call.
    const OvStatus end = c.EndIOOperation(driver_, device, 1, operation, frames, &cycle);
    return status != kOvNoError ? status : end;
}

OvStatus PlugIn::write(OvObjectID device, OvObjectID stream, uint32_t frames, CycleTimes times,
                       float* samples) const {
    return operate(device, stream, kOvIOWriteMix, frames, times, samples);
}

OvStatus PlugIn::read(OvObjectID device, OvObjectID stream, uint32_t frames, CycleTimes times, float* samples) const {
    return operate(device, stream, kOvIOReadInput, frames, times, samples);
}

// ---- queue and clock ----
size_t PlugIn::run_queue() { return ovplat_queue_run_due(); }
size_t PlugIn::advance_queue(uint64_t ns) { return ovplat_queue_advance(ns); }
// The clock calls name no PlugIn, so switching or moving the clock affects every PlugIn in the
// process.
void PlugIn::use_manual_clock(uint64_t start_ticks) { ovplat_clock_set_manual(true, start_ticks); }
void PlugIn::use_real_clock() { ovplat_clock_set_manual(false, 0); }
void PlugIn::advance_clock(uint64_t ticks) { ovplat_clock_advance(ticks); }
void PlugIn::set_timebase(uint32_t numer, uint32_t denom) {
    if (!ovplat_clock_set_timebase(numer, denom)) throw HostError("timebase terms must be above 0");
}

}  // namespace platform::plugin_host
