/*
 * Answers the layer's property calls by passing them to the World installed at that moment.
 * Without one, reads and writes return kNotRunning and `has` is false. The typed reads share one
 * path: fetch the variant, pass a failing status on, then move out the expected alternative.
 * Strings take their own path because null is a valid answer there.
 */
#include "platform/audio/hal.hpp"

#include <fmt/format.h>

#include "platform/audio/world.hpp"

namespace platform::audio::hal {

std::string fcc_text(FourCC code) {
  char c[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, they fail the second. Either way the whole code prints as a number.
  for (char ch : c)
    if (ch < 0x20 || ch > 0x7e) return std::to_string(code);
  return fmt::format("'{}'", std::string_view(c, 4));
}

Status get(ObjectID object, const Address& address, Value& out) {
  auto* w = World::current();
  return w ? w->get(object, address, out) : status::kNotRunning;
}

Status set(ObjectID object, const Address& address, const Value& in) {
  auto* w = World::current();
  return w ? w->set(object, address, in) : status::kNotRunning;
}

bool has(ObjectID object, const Address& address) {
  auto* w = World::current();
  return w != nullptr && w->has(object, address);
}

namespace {
// `out` is written only on success, so a caller's default survives a failure.
template <class T>
Status get_typed(ObjectID object, const Address& address, T& out) {
  Value v;
  if (Status s = get(object, address, v); s != status::kOk) return s;
  if (auto* p = std::get_if<T>(&v)) {
    out = std::move(*p);
    return status::kOk;
  }
  return status::kBadPropertySize;
}
}  // namespace

Status get_u32(ObjectID object, const Address& address, std::uint32_t& out) { return get_typed(object, address, out); }
Status get_f64(ObjectID object, const Address& address, double& out) { return get_typed(object, address, out); }
Status get_list(ObjectID object, const Address& address, std::vector<ObjectID>& out) {
  return get_typed(object, address, out);
}
Status get_format(ObjectID object, const Address& address, StreamFormat& out) {
  return get_typed(object, address, out);
}

Status get_string(ObjectID object, const Address& address, std::optional<std::string>& out) {
  Value v;
  if (Status s = get(object, address, v); s != status::kOk) return s;
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return status::kOk;
  }
  if (auto* p = std::get_if<std::string>(&v)) {
    out = std::move(*p);
    return status::kOk;
  }
  return status::kBadPropertySize;
}

}  // namespace platform::audio::hal
