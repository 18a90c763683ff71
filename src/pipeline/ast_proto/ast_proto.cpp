/*
 * Turns a translation request into protobuf wire bytes and parses response bytes back into
 * structs. On the way out, the emit overloads describe each message by calling Out, which runs
 * them once to count and once to write; nested messages repeat that pair to learn their length
 * prefix. On the way in, decode_fields reads keys from a Reader and hands each field to a
 * per-message callback, which either consumes the value or leaves it to be skipped. One Decoder is
 * shared through the nesting, and its stack of places supplies the path in an error.
 */
#include "pipeline/ast_proto/ast_proto.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace pipeline::ast_proto {

namespace {

// The numbers are the low three bits of a key on the wire, so they cannot be renumbered.
// Decoder::key casts to this type only after rejecting 6 and 7.
enum class Wire : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5
};

std::string_view wire_name(Wire w) {
  switch (w) {
    case Wire::Varint:
      return "Varint";
    case Wire::SixtyFourBit:
      return "SixtyFourBit";
    case Wire::LengthDelimited:
      return "LengthDelimited";
    case Wire::StartGroup:
      return "StartGroup";
    case Wire::EndGroup:
      return "EndGroup";
    case Wire::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// ---- encoding --------------------------------------------------------------------------------

// Counts bytes on the sizing pass and writes them on the second; both passes run the same code, so
// the buffer's size and what is written into it cannot disagree.
struct Out {
  std::uint8_t* p = nullptr;  // null while sizing
  // Advances in both passes; after sizing it is the exact length to allocate or to write as a
  // prefix.
  std::size_t n = 0;

  void byte(std::uint8_t b) {
    if (p) *p++ = b;
    ++n;
  }
  // Writes seven bits per byte, lowest group first, with the top bit set on all but the last byte.
  // 300 becomes 0xAC 0x02: the low seven bits are 0x2C, plus 0x80, and 300 >> 7 leaves 2. Zero
  // still takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void raw(const void* data, std::size_t len) {
    // An empty container may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (p && len) {
      std::memcpy(p, data, len);
      p += len;
    }
    n += len;
  }
  // The field number sits above the three wire-type bits. Field 3 as LengthDelimited gives 26, one
  // byte; field 100 gives 802, which takes two bytes, 0xA2 0x06. The 64-bit shift keeps the top
  // bits of a large field number.
  void key(std::uint32_t field, Wire w) { varint((std::uint64_t{field} << 3) | static_cast<std::uint8_t>(w)); }

  void text(std::uint32_t field, std::string_view s) {
    if (s.empty()) return;
    always_text(field, s);
  }
  // Writes an empty string too, as a key and a zero length. Repeated fields need this, since
  // dropping an empty element would change the element count.
  void always_text(std::uint32_t field, std::string_view s) {
    key(field, Wire::LengthDelimited);
    varint(s.size());
    raw(s.data(), s.size());
  }
  void bytes(std::uint32_t field, const Bytes& b) {
    if (b.empty()) return;
    key(field, Wire::LengthDelimited);
    varint(b.size());
    raw(b.data(), b.size());
  }
  void int32(std::uint32_t field, std::int32_t v) {
    if (v == 0) return;
    key(field, Wire::Varint);
    // Negative values go out as the 64-bit sign extension: ten bytes.
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  void flag(std::uint32_t field, bool v) {
    if (!v) return;
    presence(field, true);
  }
  // Unset writes nothing, while a set false writes the key and a 0 byte, so the receiver can tell
  // the two apart. flag() goes through here only for true.
  void presence(std::uint32_t field, std::optional<bool> v) {
    if (!v) return;
    key(field, Wire::Varint);
    byte(*v ? 1 : 0);
  }
  // A set optional is written even when its message has only defaults: an empty User in field 3
  // becomes 0x1A 0x00. This overload is the more specialised one, so optionals land here and the
  // dereferenced message goes to the one below.
  template <class M>
  void message(std::uint32_t field, const std::optional<M>& m) {
    if (m) message(field, *m);
  }
  template <class M>
  void message(std::uint32_t field, const M& m);
};

void emit(Out& o, const common::RequestMeta& m) { o.text(6, m.session_id); }

void emit(Out& o, const understanding::User& m) {
  o.text(1, m.uid);
  o.text(2, m.did);
  o.text(3, m.platform);
}

void emit(Out& o, const understanding::Audio& m) {
  o.text(4, m.format);
  o.text(5, m.codec);
  o.int32(7, m.rate);
  o.int32(8, m.bits);
  o.int32(9, m.channel);
  o.bytes(14, m.binary_data);
}

// A view of one map entry, shaped as the key/value message protobuf uses for maps. It holds
// references, so it must not outlive the map node it was built from.
struct GlossaryEntry {
  const std::string& key;
  const std::string& value;
};

void emit(Out& o, const GlossaryEntry& e) {
  o.text(1, e.key);
  o.text(2, e.value);
}

void emit(Out& o, const understanding::Corpus& m) {
  o.text(2, m.boosting_table_id);
  for (const auto& word : m.hot_words) o.always_text(9, word);
  // std::map iterates in key order, so equal glossaries encode to equal bytes. An entry whose key
  // and value are both empty still goes out, as a zero-length message.
  for (const auto& [k, v] : m.glossary) o.message(10, GlossaryEntry{k, v});
  o.text(11, m.correct_words);
  o.text(12, m.regex_correct_table_id);
  o.text(14, m.glossary_table_id);
}

// The order of the calls is the order on the wire, so a new field belongs at the place its number
// gives it.
void emit(Out& o, const ast::ReqParams& m) {
  o.text(1, m.mode);
  o.text(2, m.source_language);
  o.text(3, m.target_language);
  o.text(4, m.speaker);
  o.int32(5, m.speech_rate);
  o.presence(6, m.bilingual);
  o.flag(7, m.cloned_voice);
  o.text(8, m.voice_resource);
  o.message(100, m.corpus);
}

void emit(Out& o, const ast::TranslateRequest& m) {
  o.message(1, m.request_meta);
  o.int32(2, m.event);
  o.message(3, m.user);
  o.message(4, m.source_audio);
  o.message(5, m.target_audio);
  o.message(6, m.request);
  o.presence(7, m.denoise_flag);
}

template <class M>
void Out::message(std::uint32_t field, const M& m) {
  // The length comes before the content, so the content is counted first. This happens even when
  // the outer Out is itself only sizing, so each level of nesting doubles the emit calls for what
  // lies below it.
  Out sizing;
  emit(sizing, m);
  key(field, Wire::LengthDelimited);
  varint(sizing.n);
  emit(*this, m);
}

// ---- decoding --------------------------------------------------------------------------------

struct Reader {
  // A borrowed half-open range with its own cursor. Copying a Reader copies the position, so
  // progress reaches the caller only when it is passed by reference.
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool empty() const { return p == end; }
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
};

// Bounds the recursion of skip() through unknown groups: 100 nested groups are accepted and the
// next one fails. Known messages nest only as deep as their decode functions call each other.
constexpr int kRecursionLimit = 100;
// A billing lists a few items. An empty item takes two bytes on the wire and twenty times that
// decoded, so a reply of nothing else would grow a 64 MB frame past a gigabyte.
constexpr std::size_t kMaxRepeated = 1024;

// Reads wire values and remembers where it is. An exception leaves the stack as it stood, so a
// Decoder that has thrown must not be used for another message.
class Decoder {
 public:
  struct Place {
    const char* message;
    const char* field;
  };

  // A failure inside the value of the field on top of the stack.
  [[noreturn]] void fail(const std::string& why) {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& place : stack_) text += fmt::format("{}.{}: ", place.message, place.field);
    text += why;
    const Place top = stack_.empty() ? Place{"", ""} : stack_.back();
    throw DecodeError(text, top.message, top.field);
  }

  // A failure in a key (or an unknown field) of `message`, outside any known field.
  [[noreturn]] void fail_in(const char* message, const std::string& why) {
    // The null field marks an entry that has only a message name, so a bad key inside
    // response_meta reads "TranslateResponse.response_meta: ResponseMeta: ...". There is no pop
    // because the throw ends the decode.
    stack_.push_back({message, nullptr});
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& place : stack_) {
      text += place.field ? fmt::format("{}.{}: ", place.message, place.field) : fmt::format("{}: ", place.message);
    }
    text += why;
    throw DecodeError(text, message, "");
  }

  // `message` selects how a failure is reported: null inside known(), where the stack already
  // names the field, and the message name for keys and skipped values.
  std::uint64_t varint(Reader& r, const char* message = nullptr) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (r.empty()) fail_or_in(message, "buffer underflow");
      std::uint8_t b = *r.p++;
      // Groups arrive lowest first, so 0xAC 0x02 gives 0x2C | 2 << 7 = 300. With ten bytes at
      // most, the shift never exceeds 63.
      v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    fail_or_in(message, "invalid varint");
  }

  // Reads a key; returns false at the end of the enclosing message.
  void key(Reader& r, const char* message, std::uint32_t& field, Wire& wire) {
    std::uint64_t k = varint(r, message);
    // A key has to fit 32 bits: three for the wire type and 29 for the field number. For example,
    // 0x1A splits into wire type 2 and field 3.
    if (k > 0xFFFFFFFFu) fail_in(message, fmt::format("invalid key value: {}", k));
    unsigned w = static_cast<unsigned>(k & 7);
    if (w > 5) fail_in(message, fmt::format("invalid wire type value: {}", w));
    field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) fail_in(message, "invalid tag value: 0");
    wire = static_cast<Wire>(w);
  }

  Reader length_delimited(Reader& r, const char* message = nullptr) {
    std::uint64_t len = varint(r, message);
    // Compared as a number before any pointer is formed, since adding a huge length to r.p could
    // go out of the buffer or wrap.
    if (len > r.left()) fail_or_in(message, "buffer underflow");
    Reader sub{r.p, r.p + len};
    // The outer cursor passes the whole value at once, so whatever is read from `sub` cannot shift
    // the next key of the enclosing message.
    r.p += len;
    return sub;
  }

  template <std::size_t N>
  void fixed(Reader& r, std::uint8_t (&out)[N], const char* message = nullptr) {
    if (r.left() < N) fail_or_in(message, "buffer underflow");
    std::memcpy(out, r.p, N);
    r.p += N;
  }

  // Skips a field this schema does not know, by its wire type.
  void skip(Reader& r, const char* message, std::uint32_t field, Wire wire, int depth = 0) {
    switch (wire) {
      case Wire::Varint:
        varint(r, message);
        return;
      case Wire::SixtyFourBit: {
        std::uint8_t b[8];
        fixed(r, b, message);
        return;
      }
      case Wire::ThirtyTwoBit: {
        std::uint8_t b[4];
        fixed(r, b, message);
        return;
      }
      case Wire::LengthDelimited:
        // Only the length is checked; the content of an unknown field is not looked at.
        length_delimited(r, message);
        return;
      case Wire::EndGroup:
        fail_in(message, "unexpected end group tag");
      case Wire::StartGroup: {
        if (depth >= kRecursionLimit) fail_in(message, "recursion limit reached");
        for (;;) {
          if (r.empty()) fail_in(message, "buffer underflow");
          std::uint32_t inner_field;
          Wire inner_wire;
          key(r, message, inner_field, inner_wire);
          if (inner_wire == Wire::EndGroup) {
            // Nested groups consume their own end tags in the recursive call below, so an end tag
            // seen here has to carry the number of the group being skipped.
            if (inner_field != field) fail_in(message, "unexpected end group tag");
            return;
          }
          skip(r, message, inner_field, inner_wire, depth + 1);
        }
      }
    }
  }

  // Runs `body` for a known field, with the field on the error stack; checks its wire type first.
  template <class F>
  void known(const char* message, const char* field, Wire got, Wire want, F&& body) {
    // Pushed before the type check so that a mismatch names this field. Nested decodes run inside
    // `body`, which is how the path grows from the outermost message inwards.
    stack_.push_back({message, field});
    if (got != want) fail(fmt::format("invalid wire type: {} (expected {})", wire_name(got), wire_name(want)));
    body();
    stack_.pop_back();
  }

  // Field value readers, used inside known().
  std::int32_t int32(Reader& r) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(varint(r))); }
  std::int64_t int64(Reader& r) { return static_cast<std::int64_t>(varint(r)); }
  bool boolean(Reader& r) { return varint(r) != 0; }
  // Validates before copying, so a string that reaches a struct is UTF-8; bytes() below copies its
  // content unchecked.
  std::string text(Reader& r) {
    Reader s = length_delimited(r);
    if (!text::utf8::is_valid({reinterpret_cast<const char*>(s.p), s.left()}))
      fail("invalid string value: data is not UTF-8 encoded");
    return std::string(reinterpret_cast<const char*>(s.p), s.left());
  }
  Bytes bytes(Reader& r) {
    Reader s = length_delimited(r);
    return Bytes(s.p, s.end);
  }
  // Builds the value from little-endian bytes with shifts, so the host's byte order does not
  // matter: 00 00 80 3F gives 0x3F800000, which is 1.0. memcpy then reinterprets the bits without
  // breaking the aliasing rules.
  float f32(Reader& r) {
    std::uint8_t b[4];
    fixed(r, b);
    std::uint32_t bits =
        std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  double f64(Reader& r) {
    std::uint8_t b[8];
    fixed(r, b);
    std::uint64_t bits = 0;
    // Starts at the last byte, so b[0] ends up in the lowest eight bits.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }

 private:
  [[noreturn]] void fail_or_in(const char* message, const std::string& why) {
    if (message) fail_in(message, why);
    fail(why);
  }

  // The path to the current field, outermost first. Places keep bare pointers, so the names passed
  // in must outlive the decode; string literals do.
  std::vector<Place> stack_;
};

// The fields of one message: `on_field` returns false for a field number it does not know.
template <class F>
void decode_fields(Decoder& d, Reader r, const char* message, F&& on_field) {
  while (!r.empty()) {
    std::uint32_t field;
    Wire wire;
    d.key(r, message, field, wire);
    // A callback that returns true must have consumed exactly the field's value, and one that
    // returns false must have left `r` untouched, because skip() starts reading at the value.
    if (!on_field(field, wire, r)) d.skip(r, message, field, wire);
  }
}

void decode(Decoder& d, Reader r, ast::BillingItem& m) {
  static constexpr const char* kName = "BillingItem";
  decode_fields(d, r, kName, [&](std::uint32_t field, Wire w, Reader& in) {
    switch (field) {
      case 1:
        d.known(kName, "unit", w, Wire::LengthDelimited, [&] { m.unit = d.text(in); });
        return true;
      case 2:
        d.known(kName, "quantity", w, Wire::ThirtyTwoBit, [&] { m.quantity = d.f32(in); });
        return true;
      default:
        return false;
    }
  });
}

void decode(Decoder& d, Reader r, ast::Billing& m) {
  static constexpr const char* kName = "Billing";
  decode_fields(d, r, kName, [&](std::uint32_t field, Wire w, Reader& in) {
    switch (field) {
      case 1:
        d.known(kName, "items", w, Wire::LengthDelimited, [&] {
          // Checked before the item is read, so 1024 items pass and the next one fails. Items of a
          // repeated billing field join the same vector and count towards the same limit.
          if (m.items.size() >= kMaxRepeated) d.fail(fmt::format("more than {} repeated values", kMaxRepeated));
          Reader sub = d.length_delimited(in);
          decode(d, sub, m.items.emplace_back());
        });
        return true;
      case 2:
        d.known(kName, "duration_msec", w, Wire::Varint, [&] { m.duration_msec = d.int64(in); });
        return true;
      case 3:
        d.known(kName, "word_count", w, Wire::Varint, [&] { m.word_count = d.int64(in); });
        return true;
      default:
        return false;
    }
  });
}

void decode(Decoder& d, Reader r, ast::ResponseMeta& m) {
  static constexpr const char* kName = "ResponseMeta";
  decode_fields(d, r, kName, [&](std::uint32_t field, Wire w, Reader& in) {
    switch (field) {
      case 1:
        d.known(kName, "session_id", w, Wire::LengthDelimited, [&] { m.session_id = d.text(in); });
        return true;
      case 2:
        d.known(kName, "sequence", w, Wire::Varint, [&] { m.sequence = d.int32(in); });
        return true;
      case 3:
        // int32() keeps the low 32 bits of the varint, so a negative code sent in the ten-byte
        // form comes back with its sign.
        d.known(kName, "status_code", w, Wire::Varint, [&] { m.status_code = d.int32(in); });
        return true;
      case 4:
        d.known(kName, "message", w, Wire::LengthDelimited, [&] { m.message = d.text(in); });
        return true;
      case 5:
        d.known(kName, "billing", w, Wire::LengthDelimited, [&] {
          Reader sub = d.length_delimited(in);
          // Created only when absent: a second billing field decodes over the first, keeping
          // fields it does not mention and appending its items.
          if (!m.billing) m.billing.emplace();
          decode(d, sub, *m.billing);
        });
        return true;
      default:
        return false;
    }
  });
}

void decode(Decoder& d, Reader r, ast::TranslateResponse& m) {
  static constexpr const char* kName = "TranslateResponse";
  decode_fields(d, r, kName, [&](std::uint32_t field, Wire w, Reader& in) {
    switch (field) {
      case 1:
        d.known(kName, "response_meta", w, Wire::LengthDelimited, [&] {
          Reader sub = d.length_delimited(in);
          // As with billing, an existing value is kept so that a repeated response_meta merges
          // into it.
          if (!m.response_meta) m.response_meta.emplace();
          decode(d, sub, *m.response_meta);
        });
        return true;
      case 2:
        d.known(kName, "event", w, Wire::Varint, [&] { m.event = d.int32(in); });
        return true;
      case 3:
        d.known(kName, "data", w, Wire::LengthDelimited, [&] { m.data = d.bytes(in); });
        return true;
      case 4:
        d.known(kName, "text", w, Wire::LengthDelimited, [&] { m.text = d.text(in); });
        return true;
      case 5:
        d.known(kName, "start_time", w, Wire::Varint, [&] { m.start_time = d.int32(in); });
        return true;
      case 6:
        d.known(kName, "end_time", w, Wire::Varint, [&] { m.end_time = d.int32(in); });
        return true;
      case 7:
        d.known(kName, "spk_chg", w, Wire::Varint, [&] { m.spk_chg = d.boolean(in); });
        return true;
      case 8:
        d.known(kName, "muted_duration_ms", w, Wire::Varint, [&] { m.muted_duration_ms = d.int32(in); });
        return true;
      case 9:
        d.known(kName, "speaker_id", w, Wire::LengthDelimited, [&] { m.speaker_id = d.text(in); });
        return true;
      case 10:
        d.known(kName, "detected_language", w, Wire::LengthDelimited, [&] { m.detected_language = d.text(in); });
        return true;
      case 11:
        d.known(kName, "language_confidence", w, Wire::SixtyFourBit, [&] { m.language_confidence = d.f64(in); });
        return true;
      default:
        return false;
    }
  });
}

}  // namespace

namespace ast {

Bytes TranslateRequest::encode_to_vec() const {
  Out sizing;
  emit(sizing, *this);
  Bytes out(sizing.n);
  // The writer starts at the buffer's first byte and relies on the request staying unchanged since
  // the sizing pass. For a request with nothing to write the buffer is empty and data() may be
  // null; the writer then merely counts to zero.
  Out writer{out.data(), 0};
  emit(writer, *this);
  return out;
}

// The span is only borrowed during the call, as strings and bytes are copied into the result.
// Empty input is a valid message and returns the defaults. On failure the exception leaves nothing
// of the partly filled result.
TranslateResponse TranslateResponse::decode(std::span<const std::uint8_t> bytes) {
  TranslateResponse out;
  Decoder d;
  Reader r{bytes.data(), bytes.data() + bytes.size()};
  // Qualified because the unqualified name would find this member function instead of the
  // namespace's overloads.
  pipeline::ast_proto::decode(d, r, out);
  return out;
}

}  // namespace ast

}  // namespace pipeline::ast_proto
