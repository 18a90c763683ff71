#pragma once
// What the property files share: the object kinds, the device's object lists, the answer buffer of
// a get, and each kind's getter and setter. properties.cpp holds the tables and the entry points.

#include "driver_state.hpp"

namespace mic {

enum class Kind { None, PlugIn, Box, Device, Stream, Volume, Mute, Pitch, ClockSource };

Kind kind_of(OvObjectID id);

enum class ListKind { Owned, Streams, Controls };

// Walks the device's object table in order, taking the matching rows up to max ids.
uint32_t device_list(OvObjectID device, ListKind kind, OvPropertyScope scope, OvObjectID* out, uint32_t max);

// The answer buffer of a get: every value is checked against the room before anything is written.
struct Answer {
    uint32_t room;
    uint32_t* size;
    void* data;

    template <typename T>
    OvStatus value(const T& v) {
        if (room < sizeof(T)) return kOvBadPropertySizeError;
        std::memcpy(data, &v, sizeof(T));
        *size = sizeof(T);
        return kOvNoError;
    }
    OvStatus u32(uint32_t v) { return value(v); }
    OvStatus string(const char* text) {
        if (room < sizeof(OvRef)) return kOvBadPropertySizeError;
        return value(ovplat_string_create(text));
    }
    // As many whole ids as fit; never an error.
    OvStatus ids(std::initializer_list<OvObjectID> list) {
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(list.size()), room / 4);
        std::memcpy(data, list.begin(), n * 4);
        *size = n * 4;
        return kOvNoError;
    }
    template <typename T>
    OvStatus items(const T* list, size_t count) {
        size_t n = std::min<size_t>(count, room / sizeof(T));
        std::memcpy(data, list, n * sizeof(T));
        *size = static_cast<uint32_t>(n * sizeof(T));
        return kOvNoError;
    }
    OvStatus empty() {
        *size = 0;
        return kOvNoError;
    }
};

template <typename T>
T read_value(const void* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

// Records the requested rate; the change itself waits for the server's configuration-change call.
OvStatus request_sample_rate(double rate);

// Getters: the selector is known to exist for the object. Setters: the selector exists and is
// settable, and data is not null (except for the box's identify, which needs none).
OvStatus get_plugin(const OvPropertyAddress& a, uint32_t qualifier_size, const void* qualifier, Answer& ans);
OvStatus get_box(const OvPropertyAddress& a, Answer& ans);
OvStatus set_box(const OvPropertyAddress& a, uint32_t size, const void* data);
OvStatus get_device(OvObjectID device, const OvPropertyAddress& a, Answer& ans);
OvStatus set_device(uint32_t size, const void* data);
OvStatus get_stream(OvObjectID stream, const OvPropertyAddress& a, Answer& ans);
OvStatus set_stream(OvObjectID stream, const OvPropertyAddress& a, uint32_t size, const void* data);
// Volume, mute, pitch adjust and clock source.
OvStatus get_control(OvObjectID object, const OvPropertyAddress& a, uint32_t qualifier_size, const void* qualifier,
                     Answer& ans);
OvStatus set_control(OvObjectID object, const OvPropertyAddress& a, uint32_t size, const void* data);

}  // namespace mic
