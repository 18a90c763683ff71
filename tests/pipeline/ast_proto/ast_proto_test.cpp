/*
 * Tests the encoder for TranslateRequest and the decoder for TranslateResponse in two ways. Tables
 * of hand-written bytes pin down single rules of the wire format and the exact error texts, and
 * random messages are compared with what libprotobuf makes of the same values. Requests are
 * encoded by both sides and compared byte for byte, while responses are encoded by libprotobuf and
 * decoded here. The random generator has a fixed seed, so a failing iteration can be repeated.
 */
#include "pipeline/ast_proto/ast_proto.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "translate.pb.h"

namespace {

using namespace pipeline::ast_proto;
using ast::TranslateRequest;
using ast::TranslateResponse;

using test_support::hex;

// Expected and actual bytes both pass through here, so a mismatch is printed as readable pairs
// such as "0a 03" and spacing in the tables has no effect.
std::string to_hex(const Bytes& b) {
  std::string out;
  for (std::uint8_t x : b) {
    static const char* d = "0123456789abcdef";
    if (!out.empty()) out += ' ';
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

TEST(AstEncode, EdgeCaseBytes) {
  struct Case {
    const char* name;
    std::function<void(TranslateRequest&)> fill;
    const char* bytes;
  };
  // A key is the field number times 8 plus the wire type, so 38 is field 7 as a varint. A negative
  // int32 is widened to 64 bits before it is written: -10 takes ten bytes, which with its key
  // makes the length 0b.
  const Case cases[] = {
      {"nothing set", [](TranslateRequest&) {}, ""},
      {"denoise off is written", [](TranslateRequest& r) { r.denoise_flag = false; }, "38 00"},
      {"negative rate takes ten bytes", [](TranslateRequest& r) { r.request.emplace().speech_rate = -10; },
       "32 0b 28 f6 ff ff ff ff ff ff ff ff 01"},
      {"one hot word", [](TranslateRequest& r) { r.request.emplace().corpus.emplace().hot_words = {"hi"}; },
       "32 07 a2 06 04 4a 02 68 69"},
      {"presence false and plain false",
       [](TranslateRequest& r) {
         // bilingual is optional, so a false that was set is written as 30 00. cloned_voice is a
         // plain field, so its false is the default and leaves no bytes.
         auto& p = r.request.emplace();
         p.bilingual = false;
         p.cloned_voice = false;
       },
       "32 02 30 00"},
      {"empty nested message still present", [](TranslateRequest& r) { r.request_meta.emplace(); }, "0a 00"},
      {"glossary entry omits an empty value",
       [](TranslateRequest& r) {
         // The entry is 52 03 0a 01 61: a length of three that covers only the key "a", with
         // nothing written for the value.
         r.request.emplace().corpus.emplace().glossary = {{"a", ""}};
       },
       "32 08 a2 06 05 52 03 0a 01 61"},
      {"ascending field order",
       [](TranslateRequest& r) {
         // The fields are set here in an order other than that of their numbers, yet the keys must
         // come out as 0a, 10, 22 and 38. The event 200 shows a two-byte varint: c8 holds 72 and
         // 01 adds 128.
         r.denoise_flag = true;
         r.event = 200;
         r.request_meta.emplace().session_id = "s";
         r.source_audio.emplace().binary_data = {0xff, 0x7f};
       },
       "0a 03 32 01 73 10 c8 01 22 04 72 02 ff 7f 38 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranslateRequest r;
    c.fill(r);
    EXPECT_EQ(to_hex(r.encode_to_vec()), to_hex(hex(c.bytes)));
  }
}

TEST(AstDecode, AcceptedInputs) {
  struct Case {
    const char* name;
    const char* bytes;
    std::function<void(const TranslateResponse&)> check;
  };
  // Where an unknown field comes first, the bytes after it set a known one. Reading 7 there proves
  // that the decoder skipped exactly the right length. The group case nests a second group, so the
  // skip has to match each end tag with its own start.
  const Case cases[] = {
      {"unknown varint field", "a0 01 05 10 07", [](auto& r) { EXPECT_EQ(r.event, 7); }},
      {"unknown fixed64 field", "a1 01 00 01 02 03 04 05 06 07 10 07", [](auto& r) { EXPECT_EQ(r.event, 7); }},
      {"unknown length field", "a2 01 02 ff ff 10 07", [](auto& r) { EXPECT_EQ(r.event, 7); }},
      {"unknown fixed32 field", "a5 01 00 01 02 03 10 07", [](auto& r) { EXPECT_EQ(r.event, 7); }},
      {"unknown group", "a3 01 08 01 ab 01 ac 01 a4 01 10 07", [](auto& r) { EXPECT_EQ(r.event, 7); }},
      {"unknown field inside nested", "0a 05 a0 01 01 10 09", [](auto& r) { EXPECT_EQ(r.response_meta->sequence, 9); }},
      {"two billing items in order", "0a 16 2a 14 0a 08 0a 01 61 15 00 00 80 3f 0a 08 0a 01 62 15 00 00 00 40",
       [](auto& r) {
         // Each item is ten bytes with its header, which gives the length 14 (20) for billing and
         // 16 (22) for the outer message. Floats are little-endian, so 00 00 80 3f is 1.0.
         const auto& items = r.response_meta->billing->items;
         ASSERT_EQ(items.size(), 2u);
         EXPECT_EQ(items[0].unit, "a");
         EXPECT_EQ(items[0].quantity, 1.0f);
         EXPECT_EQ(items[1].unit, "b");
         EXPECT_EQ(items[1].quantity, 2.0f);
       }},
      {"last scalar wins", "10 01 10 02", [](auto& r) { EXPECT_EQ(r.event, 2); }},
      {"nested messages merge", "0a 02 10 05 0a 02 18 07",
       [](auto& r) {
         // The second response_meta adds to the first and does not replace it, so the sequence
         // from the first one survives.
         EXPECT_EQ(r.response_meta->sequence, 5);
         EXPECT_EQ(r.response_meta->status_code, 7);
       }},
      {"int32 keeps the low 32 bits", "10 ff ff ff ff 0f 28 87 80 80 80 10",
       [](auto& r) {
         // ff ff ff ff 0f is 2^32 - 1, whose low 32 bits read as -1. 87 80 80 80 10 is 2^32 + 7,
         // of which 7 is left.
         EXPECT_EQ(r.event, -1);
         EXPECT_EQ(r.start_time, 7);
       }},
      {"negative int32 as ten bytes", "30 fb ff ff ff ff ff ff ff ff 01", [](auto& r) { EXPECT_EQ(r.end_time, -5); }},
      {"bytes need not be text", "1a 01 ff", [](auto& r) { EXPECT_EQ(r.data, Bytes{0xff}); }},
      {"text and double", "22 03 e4 bd a0 59 00 00 00 00 00 00 e0 3f 38 01",
       [](auto& r) {
         // The three bytes e4 bd a0 are one character in UTF-8, and the eight bytes after key 59
         // are the double 0.5 in little-endian order.
         EXPECT_EQ(r.text, "你");
         EXPECT_EQ(r.language_confidence, 0.5);
         EXPECT_TRUE(r.spk_chg);
       }},
      {"empty buffer", "", [](auto& r) { EXPECT_EQ(r, TranslateResponse{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(TranslateResponse::decode(hex(c.bytes)));
  }
}

TEST(AstDecode, FailuresNameTheirPlace) {
  // message and field name the innermost place that failed, while text holds the whole path from
  // the outer message inwards. The field is empty when the key itself is bad or the field is
  // unknown, as there is no name to give.
  struct Case {
    const char* name;
    const char* bytes;
    const char* message;
    const char* field;
    const char* text;
  };
  // In the enclosing message case, the inner message is three bytes long but its string asks for
  // five. The buffer does hold five more bytes, so only a check against the inner limit catches
  // it. In the key case, five 80 bytes and 01 make 2^35, which is 34359738368.
  const Case cases[] = {
      {"event as length-delimited", "12 01 00", "TranslateResponse", "event",
       "TranslateResponse.event: invalid wire type: LengthDelimited (expected Varint)"},
      {"field zero", "00 00", "TranslateResponse", "", "TranslateResponse: invalid tag value: 0"},
      {"wire type 6", "0e 00", "TranslateResponse", "", "TranslateResponse: invalid wire type value: 6"},
      {"wire type 7", "0f 00", "TranslateResponse", "", "TranslateResponse: invalid wire type value: 7"},
      {"varint longer than ten bytes", "10 80 80 80 80 80 80 80 80 80 80 01", "TranslateResponse", "event",
       "TranslateResponse.event: invalid varint"},
      {"truncated varint", "10 80", "TranslateResponse", "event", "TranslateResponse.event: buffer underflow"},
      {"truncated key", "a0", "TranslateResponse", "", "TranslateResponse: buffer underflow"},
      {"length past the end", "22 05 61", "TranslateResponse", "text", "TranslateResponse.text: buffer underflow"},
      {"length past the enclosing message", "0a 03 22 05 61 61 61 61 61", "ResponseMeta", "message",
       "TranslateResponse.response_meta: ResponseMeta.message: buffer underflow"},
      {"invalid UTF-8", "22 01 ff", "TranslateResponse", "text",
       "TranslateResponse.text: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in UTF-8", "22 03 ed a0 80", "TranslateResponse", "text",
       "TranslateResponse.text: invalid string value: data is not UTF-8 encoded"},
      {"invalid UTF-8 nested", "0a 03 0a 01 c0", "ResponseMeta", "session_id",
       "TranslateResponse.response_meta: ResponseMeta.session_id: invalid string value: data is not UTF-8 encoded"},
      {"wrong wire type deep", "0a 06 2a 04 0a 02 12 00", "BillingItem", "quantity",
       "TranslateResponse.response_meta: ResponseMeta.billing: Billing.items: BillingItem.quantity: "
       "invalid wire type: LengthDelimited (expected ThirtyTwoBit)"},
      {"truncated double", "59 00 00", "TranslateResponse", "language_confidence",
       "TranslateResponse.language_confidence: buffer underflow"},
      {"stray end group", "a4 01", "TranslateResponse", "", "TranslateResponse: unexpected end group tag"},
      {"unterminated group", "a3 01 08 01", "TranslateResponse", "", "TranslateResponse: buffer underflow"},
      {"mismatched group end", "a3 01 ac 01", "TranslateResponse", "", "TranslateResponse: unexpected end group tag"},
      {"key above 32 bits", "80 80 80 80 80 01", "TranslateResponse", "",
       "TranslateResponse: invalid key value: 34359738368"},
      {"unknown field overrun", "a2 01 05 00", "TranslateResponse", "", "TranslateResponse: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TranslateResponse::decode(hex(c.bytes));
      // Reached only if decoding returned normally, which for these inputs is the failure.
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      // The table leaves out the prefix that all these messages share, and it is added here.
      EXPECT_EQ(std::string(e.what()), std::string("failed to decode Protobuf message: ") + c.text);
      EXPECT_EQ(e.message_name(), c.message);
      EXPECT_EQ(e.field_name(), c.field);
    }
  }
}

TEST(AstDecode, DeeplyNestedGroupsAreRefused) {
  Bytes b;
  // a3 01 opens a group of field 20, so this is 200 groups inside one another with none closed.
  // The depth is refused with a DecodeError and must not exhaust the stack.
  for (int i = 0; i < 200; ++i) b.insert(b.end(), {0xa3, 0x01});
  EXPECT_THROW(TranslateResponse::decode(b), DecodeError);
}

// A billing of nothing but empty items would decode to twenty times its size: a 64 MB reply to
// over a gigabyte.
TEST(AstDecode, RepeatedItemsAreCapped) {
  // Builds the message from the inside out, because a length can be written only once the body it
  // covers is complete.
  const auto with_items = [](std::size_t n) {
    const auto field = [](std::uint8_t tag, const Bytes& body) {
      Bytes out{tag};
      // Writes the length as a varint, seven bits at a time from the low end, with the top bit set
      // while more follow. 1024 items make 2048 bytes, written as 80 10. The test comes after the
      // write, so an empty body still gets its 00.
      for (std::size_t len = body.size();; len >>= 7) {
        out.push_back(static_cast<std::uint8_t>((len & 0x7f) | (len > 0x7f ? 0x80 : 0)));
        if (len <= 0x7f) break;
      }
      out.insert(out.end(), body.begin(), body.end());
      return out;
    };
    Bytes billing;
    // An empty item is two bytes, its key and a length of zero, yet it becomes a whole object when
    // decoded.
    for (std::size_t i = 0; i < n; ++i) billing.insert(billing.end(), {0x0a, 0x00});
    return field(0x0a, field(0x2a, billing));  // response_meta { billing { items... } }
  };
  // 1024 is the largest count accepted. One more item, below, is refused for the whole message.
  EXPECT_EQ(TranslateResponse::decode(with_items(1024)).response_meta->billing->items.size(), 1024u);
  try {
    TranslateResponse::decode(with_items(1025));
    ADD_FAILURE() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(),
                 "failed to decode Protobuf message: TranslateResponse.response_meta: ResponseMeta.billing: "
                 "Billing.items: more than 1024 repeated values");
    EXPECT_EQ(e.field_name(), "items");
  }
}

// ---- libprotobuf as the reference codec --------------------------------------------------------

struct Rand {
  // The engine's numbers are set by the C++ standard for a given seed, but the distributions are
  // not, so another standard library may produce other messages.
  std::mt19937 gen{12345};
  // Gives 0 to n - 1, so n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); }
  bool coin() { return below(2) == 0; }
  std::int32_t i32() {
    // Mixes four kinds of value: zero, which a plain field leaves out; small numbers from -100 to
    // 99; the three lowest values an int32 can hold; and any 32-bit pattern.
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return below(200) - 100;
      case 2:
        return std::numeric_limits<std::int32_t>::min() + below(3);
      default:
        return static_cast<std::int32_t>(gen());
    }
  }
  std::string text() {
    // The pieces take one to four bytes in UTF-8 and are added whole, so the text stays valid.
    // Their number, 12, is repeated in the loop below and must change with the list.
    static const char* pieces[] = {"a", "Z", "0", " ", "=", "\n", "é", "你", "好", "😀", "\"", "\\"};
    std::string s;
    int n = below(4) == 0 ? 0 : below(12);
    for (int i = 0; i < n; ++i) s += pieces[below(12)];
    return s;
  }
  Bytes bytes() {
    // Empty at least a third of the time, so that the case of a field left out is tested often.
    Bytes b(below(3) == 0 ? 0 : below(40));
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  }
};

TEST(AstOracle, ResponsesFromTheReferenceDecodeAlike) {
  Rand rnd;
  for (int iter = 0; iter < 1000; ++iter) {
    asttest::TranslateResponse ref;
    // Leaves the nested message out about half the time, so that its presence is tested as well as
    // its content.
    if (rnd.coin()) {
      auto* meta = ref.mutable_response_meta();
      meta->set_session_id(rnd.text());
      meta->set_sequence(rnd.i32());
      meta->set_status_code(rnd.i32());
      meta->set_message(rnd.text());
      if (rnd.coin()) {
        auto* billing = meta->mutable_billing();
        int n = rnd.below(4);
        for (int i = 0; i < n; ++i) {
          auto* item = billing->add_items();
          item->set_unit(rnd.text());
          // The division gives fractions that a float has to round. The check below can still ask
          // for equality, because the same 32 bits travel over the wire.
          item->set_quantity(static_cast<float>(rnd.i32()) / 7.0f);
        }
        // Widened before the multiplication, so the products can go past the range of 32 bits in
        // both directions.
        billing->set_duration_msec(static_cast<std::int64_t>(rnd.gen()) * (rnd.coin() ? -3 : 5));
        billing->set_word_count(rnd.i32());
      }
    }
    ref.set_event(rnd.i32());
    Bytes data = rnd.bytes();
    // Built from iterators, so that zero bytes inside the data do not end the string early.
    ref.set_data(std::string(data.begin(), data.end()));
    ref.set_text(rnd.text());
    ref.set_start_time(rnd.i32());
    ref.set_end_time(rnd.i32());
    ref.set_spk_chg(rnd.coin());
    ref.set_muted_duration_ms(rnd.i32());
    ref.set_speaker_id(rnd.text());
    ref.set_detected_language(rnd.text());
    ref.set_language_confidence(rnd.i32() / 3.0);
    std::string wire = ref.SerializeAsString();

    auto got = TranslateResponse::decode({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
    // Stops the test on a difference, since the code below reads the nested message on the
    // strength of this result.
    ASSERT_EQ(got.response_meta.has_value(), ref.has_response_meta());
    if (got.response_meta) {
      const auto& m = *got.response_meta;
      const auto& rm = ref.response_meta();
      EXPECT_EQ(m.session_id, rm.session_id());
      EXPECT_EQ(m.sequence, rm.sequence());
      EXPECT_EQ(m.status_code, rm.status_code());
      EXPECT_EQ(m.message, rm.message());
      ASSERT_EQ(m.billing.has_value(), rm.has_billing());
      if (m.billing) {
        // The loop indexes both lists by our size, so they have to be equally long first.
        ASSERT_EQ(m.billing->items.size(), static_cast<std::size_t>(rm.billing().items_size()));
        for (std::size_t i = 0; i < m.billing->items.size(); ++i) {
          EXPECT_EQ(m.billing->items[i].unit, rm.billing().items(static_cast<int>(i)).unit());
          EXPECT_EQ(m.billing->items[i].quantity, rm.billing().items(static_cast<int>(i)).quantity());
        }
        EXPECT_EQ(m.billing->duration_msec, rm.billing().duration_msec());
        EXPECT_EQ(m.billing->word_count, rm.billing().word_count());
      }
    }
    EXPECT_EQ(got.event, ref.event());
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), ref.data());
    EXPECT_EQ(got.text, ref.text());
    EXPECT_EQ(got.start_time, ref.start_time());
    EXPECT_EQ(got.end_time, ref.end_time());
    EXPECT_EQ(got.spk_chg, ref.spk_chg());
    EXPECT_EQ(got.muted_duration_ms, ref.muted_duration_ms());
    EXPECT_EQ(got.speaker_id, ref.speaker_id());
    EXPECT_EQ(got.detected_language, ref.detected_language());
    EXPECT_EQ(got.language_confidence, ref.language_confidence());

    // Cutting the message anywhere inside a field must fail cleanly, never read past the end.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      try {
        // Both outcomes are accepted. A cut between two top-level fields leaves a shorter but
        // valid message, while one inside a field throws DecodeError. Any other exception fails
        // the test.
        TranslateResponse::decode({reinterpret_cast<const std::uint8_t*>(wire.data()), cut});
      } catch (const DecodeError&) {
      }
    }
  }
}

TEST(AstDecode, EveryTruncationInsideAFieldFails) {
  asttest::TranslateResponse ref;
  auto* meta = ref.mutable_response_meta();
  meta->set_session_id("sess-1");
  meta->set_status_code(20000000);
  meta->mutable_billing()->add_items()->set_unit("s");
  // Changes the item added on the line above, so there is one item with both fields set.
  meta->mutable_billing()->mutable_items(0)->set_quantity(1.5f);
  meta->mutable_billing()->set_word_count(-2);
  std::string wire = ref.SerializeAsString();  // one top-level field: every proper prefix cuts it
  // Starts at 1 because zero bytes are a valid, empty message.
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(TranslateResponse::decode({reinterpret_cast<const std::uint8_t*>(wire.data()), cut}), DecodeError);
  }
}

// Copies the fields one by one, so that both sides encode the same values from separate classes.
asttest::Audio to_ref(const understanding::Audio& a) {
  asttest::Audio r;
  r.set_format(a.format);
  r.set_codec(a.codec);
  r.set_rate(a.rate);
  r.set_bits(a.bits);
  r.set_channel(a.channel);
  r.set_binary_data(std::string(a.binary_data.begin(), a.binary_data.end()));
  return r;
}

TEST(AstOracle, RequestsEncodeAsTheReferenceDoes) {
  Rand rnd;
  for (int iter = 0; iter < 2000; ++iter) {
    TranslateRequest req;
    asttest::TranslateRequest ref;
    if (rnd.coin()) {
      req.request_meta.emplace().session_id = rnd.text();
      // Takes the value already stored in our message. A second draw would give the two sides
      // different text.
      ref.mutable_request_meta()->set_session_id(req.request_meta->session_id);
    }
    req.event = rnd.i32();
    ref.set_event(req.event);
    if (rnd.coin()) {
      auto& u = req.user.emplace();
      u = {rnd.text(), rnd.text(), rnd.text()};
      auto* ru = ref.mutable_user();
      ru->set_uid(u.uid);
      ru->set_did(u.did);
      ru->set_platform(u.platform);
    }
    // Source and target audio are drawn separately, so all four combinations of present and absent
    // can occur.
    for (int side = 0; side < 2; ++side) {
      if (!rnd.coin()) continue;
      understanding::Audio a{rnd.text(), rnd.text(), rnd.i32(), rnd.i32(), rnd.i32(), rnd.bytes()};
      (side == 0 ? req.source_audio : req.target_audio) = a;
      *(side == 0 ? ref.mutable_source_audio() : ref.mutable_target_audio()) = to_ref(a);
    }
    if (rnd.coin()) {
      auto& p = req.request.emplace();
      auto* rp = ref.mutable_request();
      p.mode = rnd.text();
      p.source_language = rnd.text();
      p.target_language = rnd.text();
      p.speaker = rnd.text();
      p.speech_rate = rnd.i32();
      // Two draws give three states: not set, false and true. Further down the reference's setter
      // is called only when a value exists, since setting false there would already mark the field
      // as present.
      if (rnd.coin()) p.bilingual = rnd.coin();
      p.cloned_voice = rnd.coin();
      p.voice_resource = rnd.text();
      rp->set_mode(p.mode);
      rp->set_source_language(p.source_language);
      rp->set_target_language(p.target_language);
      rp->set_speaker(p.speaker);
      rp->set_speech_rate(p.speech_rate);
      if (p.bilingual) rp->set_bilingual(*p.bilingual);
      rp->set_cloned_voice(p.cloned_voice);
      rp->set_voice_resource(p.voice_resource);
      if (rnd.coin()) {
        auto& c = p.corpus.emplace();
        auto* rc = rp->mutable_corpus();
        c.boosting_table_id = rnd.text();
        int n = rnd.below(4);
        // Some of these words are empty. A repeated field keeps its empty entries, so they must
        // still appear in the output.
        for (int i = 0; i < n; ++i) c.hot_words.push_back(rnd.text());
        n = rnd.below(4);
        // The reference writes empty map keys and values; ours leaves them out, so use non-empty ones.
        for (int i = 0; i < n; ++i) c.glossary[rnd.text() + "k"] = rnd.text() + "v";
        c.correct_words = rnd.text();
        c.regex_correct_table_id = rnd.text();
        c.glossary_table_id = rnd.text();
        rc->set_boosting_table_id(c.boosting_table_id);
        for (const auto& w : c.hot_words) rc->add_hot_words(w);
        // Copied from the finished map, so a key that was drawn twice is one entry, with the same
        // value, on both sides.
        for (const auto& [k, v] : c.glossary) (*rc->mutable_glossary())[k] = v;
        rc->set_correct_words(c.correct_words);
        rc->set_regex_correct_table_id(c.regex_correct_table_id);
        rc->set_glossary_table_id(c.glossary_table_id);
      }
    }
    if (rnd.coin()) {
      // Once chosen, the flag is written whether it is true or false, and the reference must show
      // the same presence.
      req.denoise_flag = rnd.coin();
      ref.set_denoise_flag(*req.denoise_flag);
    }

    Bytes ours = req.encode_to_vec();
    // Deterministic output writes map entries sorted by key, as ours does.
    std::string theirs;
    {
      google::protobuf::io::StringOutputStream stream(&theirs);
      // Writes through a buffer and hands back the unused part when it is destroyed, so theirs has
      // its final length only after this block ends.
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      ref.SerializeToCodedStream(&coded);
    }
    // Stops at the first difference and prints the iteration, which together with the fixed seed
    // identifies the message.
    ASSERT_EQ(to_hex(ours), to_hex(Bytes(theirs.begin(), theirs.end()))) << "iteration " << iter;
    asttest::TranslateRequest back;
    // Also confirms that libprotobuf's own parser accepts our bytes as a complete message.
    ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  }
}

}  // namespace
