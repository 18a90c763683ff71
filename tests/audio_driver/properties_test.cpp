// The virtual microphone's objects and properties, as the audio server sees them.
#include "audio_driver/microphone_fixture.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "support/temp_dir.hpp"

namespace mic {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the raw memory of a value for comparison with a property buffer. It suits plain structs
// only, and any field left at zero must be zero in the driver's answer too.
template <typename T>
Bytes bytes_of(const T& v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// Reads exactly four characters, so shorter codes need their trailing space, as in "uid " and "pft
// ".
OvPropertySelector sel(const char* s) { return OV_FOURCC(s[0], s[1], s[2], s[3]); }

// Expects a reference to a platform string with exactly this text.
struct Text {
  std::string text;
};
// Expects a reference to a URL object. Only the end of its path is compared, since the start
// depends on where the bundle was built.
struct Url {
  std::string suffix;
};
// Expects these object IDs in this order; an empty list stands for a property that succeeds with
// zero bytes.
struct Ids {
  std::vector<OvObjectID> ids;
};
struct NeedsQualifier {};  // answers "!siz" without its qualifier
struct SerialText {};      // a fixed 8-4-4-4-12 UUID text
using Value = std::variant<uint32_t, float, double, Text, Url, Ids, Bytes, NeedsQualifier, SerialText>;

// Bits that let one row cover several scopes. A property whose answer differs by scope gets a row
// per scope instead.
enum ScopeMask : unsigned { G = 1, I = 2, O = 4, ANY = G | I | O, IO = I | O };

// One expected property. A combination of object, selector and scope that no row covers is
// expected to be absent, so a property added to the driver needs a row here or the walk fails.
struct Row {
  OvObjectID object;
  const char* selector;
  // ScopeMask bits for the scopes in which the property exists.
  unsigned scopes;
  bool settable;
  // Size the driver must report, which is also the exact room it is given for the answer. It is
  // checked even for rows whose get fails for want of a qualifier.
  uint32_t size;
  Value value;
};

uint32_t code(const char* s) { return sel(s); }

// Two interleaved channels of 32 bits make 8 bytes per frame, and with one frame per packet also 8
// bytes per packet. Only the rate differs between the formats the device offers.
OvStreamFormat format_at(double rate) { return {rate, kOvFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0}; }

// The 13 supported rates, in the order the driver must list them. They fix two sizes in the table:
// 13 ranges of 16 bytes are 208, and 13 ranged formats of 56 bytes are 728.
const double kRates[] = {8000,   16000,  24000,  44100,  48000,  88200, 96000,
                         176400, 192000, 352800, 384000, 705600, 768000};

// Each supported rate is a range whose minimum equals its maximum, so the device offers discrete
// rates and no continuous span.
Bytes rate_ranges() {
  Bytes b;
  for (double r : kRates) {
    Bytes e = bytes_of(OvValueRange{r, r});
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

Bytes ranged_formats() {
  Bytes b;
  for (double r : kRates) {
    Bytes e = bytes_of(OvRangedFormat{format_at(r), {r, r}});
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

// The layout is compared as 52 raw bytes, so the fields not set here must come back as zero.
Bytes stereo_layout() {
  OvChannelLayoutStereo l{};
  l.numberDescriptions = 2;
  l.descriptions[0].label = 1;
  l.descriptions[1].label = 2;
  return bytes_of(l);
}

// Every property of every object in its default state, from the device's published tables.
std::vector<Row> golden() {
  // Text and Url rows have size 8 because the property returns an object reference, not the
  // characters. Lists take 4 bytes per ID, so two devices give 8.
  std::vector<Row> rows = {
      {kPlugIn, "bcls", ANY, false, 4, code("aobj")},
      {kPlugIn, "clas", ANY, false, 4, code("aplg")},
      {kPlugIn, "stdv", ANY, false, 4, 0u},
      {kPlugIn, "lmak", ANY, false, 8, Text{"Apple Inc."}},
      {kPlugIn, "ownd", ANY, false, 8, Ids{{2, 3}}},
      {kPlugIn, "box#", ANY, false, 4, Ids{{2}}},
      {kPlugIn, "dev#", ANY, false, 8, Ids{{3, 12}}},
      {kPlugIn, "uidd", ANY, false, 4, NeedsQualifier{}},
      {kPlugIn, "uidb", ANY, false, 4, NeedsQualifier{}},
      {kPlugIn, "rsrc", ANY, false, 8, Text{""}},

      {kBox, "bcls", ANY, false, 4, code("aobj")},
      {kBox, "clas", ANY, false, 4, code("abox")},
      {kBox, "stdv", ANY, false, 4, 1u},
      {kBox, "ownd", ANY, false, 0, Ids{}},
      {kBox, "lnam", ANY, true, 8, Text{"Orvenna Microphone Box"}},
      {kBox, "lmak", ANY, false, 8, Text{"Brenmoor Audio Inc."}},
      {kBox, "lmod", ANY, false, 8, Text{"Loopwell"}},
      {kBox, "buid", ANY, false, 8, Text{"OrvennaMicrophone_UID"}},
      {kBox, "tran", ANY, false, 4, code("virt")},
      {kBox, "bhau", ANY, false, 4, 1u},
      {kBox, "bhvi", ANY, false, 4, 0u},
      {kBox, "bhmi", ANY, false, 4, 0u},
      {kBox, "bpro", ANY, false, 4, 0u},
      {kBox, "bxon", ANY, true, 4, 1u},
      {kBox, "bxof", ANY, false, 4, 0u},
      {kBox, "bdv#", ANY, false, 8, Ids{{3, 12}}},
      {kBox, "iden", ANY, true, 4, 0u},
      {kBox, "snum", ANY, false, 8, SerialText{}},
      {kBox, "fwvn", ANY, false, 8, Text{"0.5.1"}},
  };
  // The devices differ in name, UID and hidden flag, and share their streams, volumes and mutes.
  // Rows that depend on the main device's extra controls are added separately below.
  for (OvObjectID d : {kDevice, kMirror}) {
    const bool main = d == kDevice;
    std::vector<Row> device = {
        {d, "bcls", ANY, false, 4, code("aobj")},
        {d, "clas", ANY, false, 4, code("adev")},
        {d, "stdv", ANY, false, 4, 1u},
        {d, "lnam", ANY, false, 8, Text{main ? "Orvenna Microphone" : "OrvennaMicrophone Mirror"}},
        {d, "lmak", ANY, false, 8, Text{"Brenmoor Audio Inc."}},
        {d, "uid ", ANY, false, 8, Text{main ? "OrvennaMicrophone_UID" : "OrvennaMicrophone_2_UID"}},
        {d, "muid", ANY, false, 8, Text{"OrvennaMicrophone_ModelUID"}},
        {d, "tran", ANY, false, 4, code("virt")},
        {d, "akin", ANY, false, 4, Ids{{d}}},
        {d, "clkd", ANY, false, 4, 0u},
        {d, "livn", ANY, false, 4, 1u},
        {d, "goin", ANY, false, 4, 0u},
        {d, "hidn", ANY, false, 4, main ? 0u : 1u},
        {d, "dflt", IO, false, 4, 1u},
        {d, "sflt", IO, false, 4, 1u},
        {d, "ltnc", IO, false, 4, 0u},
        {d, "saft", IO, false, 4, 0u},
        {d, "dch2", IO, false, 8, Ids{{1, 2}}},
        {d, "srnd", IO, false, 52, stereo_layout()},
        {d, "nsrt", ANY, true, 8, 48000.0},
        {d, "nsr#", ANY, false, 208, rate_ranges()},
        {d, "ring", ANY, false, 4, 16384u},
        {d, "icon", ANY, false, 8, Url{"/Contents/Resources/Loopwell.icns"}},
        {d, "stm#", G, false, 8, Ids{{4, 7}}},
        {d, "stm#", I, false, 4, Ids{{4}}},
        {d, "stm#", O, false, 4, Ids{{7}}},
        {d, "ctrl", I, false, 8, Ids{{5, 6}}},
        {d, "ctrl", O, false, 8, Ids{{8, 9}}},
        {d, "ownd", I, false, 12, Ids{{4, 5, 6}}},
    };
    rows.insert(rows.end(), device.begin(), device.end());
  }
  // Pitch (10) and clock source (11) belong to the main device alone. Pitch is owned at all times
  // but missing from the control list, because the default fixed clock does not use it; selecting
  // the adjustable clock adds it there.
  std::vector<Row> more = {
      {kDevice, "ctrl", G, false, 20, Ids{{5, 6, 8, 9, 11}}},
      {kDevice, "ownd", G, false, 32, Ids{{4, 5, 6, 7, 8, 9, 10, 11}}},
      {kDevice, "ownd", O, false, 16, Ids{{7, 8, 9, 10}}},
      {kMirror, "ctrl", G, false, 16, Ids{{5, 6, 8, 9}}},
      {kMirror, "ownd", G, false, 24, Ids{{4, 5, 6, 7, 8, 9}}},
      {kMirror, "ownd", O, false, 12, Ids{{7, 8, 9}}},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  // Both streams offer the same formats and differ only in direction and terminal type.
  for (OvObjectID s : {kInStream, kOutStream}) {
    const bool in = s == kInStream;
    std::vector<Row> stream = {
        {s, "bcls", ANY, false, 4, code("aobj")},
        {s, "clas", ANY, false, 4, code("astr")},
        {s, "stdv", ANY, false, 4, 3u},
        {s, "ownd", ANY, false, 0, Ids{}},
        {s, "sact", ANY, true, 4, 1u},
        {s, "sdir", ANY, false, 4, in ? 1u : 0u},
        {s, "term", ANY, false, 4, in ? code("micr") : code("spkr")},
        {s, "schn", ANY, false, 4, 1u},
        {s, "ltnc", ANY, false, 4, 0u},
        {s, "sfmt", ANY, true, 40, bytes_of(format_at(48000))},
        {s, "pft ", ANY, true, 40, bytes_of(format_at(48000))},
        {s, "sfma", ANY, false, 728, ranged_formats()},
        {s, "pfta", ANY, false, 728, ranged_formats()},
    };
    rows.insert(rows.end(), stream.begin(), stream.end());
  }
  // Appends the rows common to all controls: base class, class, owner, an empty list of owned
  // objects, the scope the control acts on and element 0. The rows for its value are added by the
  // caller.
  auto control = [&](OvObjectID c, const char* base, const char* cls, const char* scope) {
    std::vector<Row> r = {
        {c, "bcls", ANY, false, 4, code(base)}, {c, "clas", ANY, false, 4, code(cls)},   {c, "stdv", ANY, false, 4, 3u},
        {c, "ownd", ANY, false, 0, Ids{}},      {c, "cscp", ANY, false, 4, code(scope)}, {c, "celm", ANY, false, 4, 0u},
    };
    rows.insert(rows.end(), r.begin(), r.end());
  };
  // Both volumes start at scalar 1.0, the top of the range, which is 0 dB.
  for (OvObjectID v : {kInVolume, kOutVolume}) {
    control(v, "levl", "vlme", v == kInVolume ? "inpt" : "outp");
    std::vector<Row> r = {
        {v, "lcsv", ANY, true, 4, 1.0f},
        {v, "lcdv", ANY, true, 4, 0.0f},
        {v, "lcdr", ANY, false, 16, bytes_of(OvValueRange{-64.0, 0.0})},
        // The walk's answer buffer starts zeroed, and these two convert the buffer in place.
        {v, "lcsd", ANY, false, 4, -64.0f},
        {v, "lcds", ANY, false, 4, 1.0f},
    };
    rows.insert(rows.end(), r.begin(), r.end());
  }
  for (OvObjectID m : {kInMute, kOutMute}) {
    control(m, "togl", "mute", m == kInMute ? "inpt" : "outp");
    rows.push_back({m, "bcvl", ANY, true, 4, 0u});
  }
  // Pitch acts on the output scope and the clock source on the global one, unlike the volume and
  // mute pairs, which have one control per direction.
  control(kPitch, "span", "span", "outp");
  rows.push_back({kPitch, "spcv", ANY, true, 4, 0.5f});
  control(kClockSource, "slct", "clck", "glob");
  rows.push_back({kClockSource, "scai", ANY, false, 8, Ids{{0, 1}}});
  rows.push_back({kClockSource, "scci", ANY, true, 4, 0u});
  rows.push_back({kClockSource, "scin", ANY, false, 8, NeedsQualifier{}});
  return rows;
}

// Anything that is neither global nor input counts as output; the walk passes just those three
// scopes.
unsigned mask_of(OvPropertyScope scope) { return scope == kOvScopeGlobal ? G : scope == kOvScopeInput ? I : O; }

// Compares one answer with its row according to the type held in the variant. A failing ASSERT
// leaves this function or its inner lambda, not the test, so the walk goes on with the next
// combination.
void expect_value(const Row& row, OvStatus status, const std::vector<uint8_t>& buffer, uint32_t got,
                  const std::string& where) {
  if (std::holds_alternative<NeedsQualifier>(row.value)) {
    EXPECT_EQ(status, kOvBadPropertySizeError) << where;
    return;
  }
  ASSERT_EQ(status, kOvNoError) << where;
  EXPECT_EQ(got, row.size) << where;
  std::visit(
      [&](const auto& want) {
        using T = std::decay_t<decltype(want)>;
        if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, float> || std::is_same_v<T, double>) {
          T v;
          // The bytes are copied out because the buffer promises no alignment for T. The
          // comparison is exact, so defaults must be stored without rounding.
          std::memcpy(&v, buffer.data(), sizeof v);
          EXPECT_EQ(v, want) << where;
        } else if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Url> || std::is_same_v<T, SerialText>) {
          OvRef r;
          std::memcpy(&r, buffer.data(), sizeof r);
          // The caller owns the returned reference. It is adopted before any check so that a
          // failing ASSERT still releases it and the count of live objects stays balanced.
          Ref owned = Ref::adopt(r);
          if constexpr (std::is_same_v<T, Text>) {
            ASSERT_EQ(ovplat_type(r), OV_TYPE_STRING) << where;
            EXPECT_EQ(std::string(ovplat_string_utf8(r)), want.text) << where;
          } else if constexpr (std::is_same_v<T, Url>) {
            ASSERT_EQ(ovplat_type(r), OV_TYPE_URL) << where;
            std::string path = ovplat_url_path(r);
            EXPECT_TRUE(path.ends_with(want.suffix)) << where << " " << path;
          } else {
            ASSERT_EQ(ovplat_type(r), OV_TYPE_STRING) << where;
            // The serial text itself is not fixed by the table; it passes if it parses as a UUID.
            Ref uuid = Ref::adopt(ovplat_uuid_create_from_string(ovplat_string_utf8(r)));
            EXPECT_TRUE(uuid) << where << " " << ovplat_string_utf8(r);
          }
        } else if constexpr (std::is_same_v<T, Ids>) {
          std::vector<OvObjectID> ids(got / 4);
          // An empty vector may have a null data pointer, which memcpy does not allow even for
          // zero bytes.
          if (got) std::memcpy(ids.data(), buffer.data(), got);
          EXPECT_EQ(ids, want.ids) << where;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), want) << where;
        }
      },
      row.value);
}

// Walks every object with every selector and scope, including combinations that must not exist.
// The four property calls have to agree: either all know the property or all refuse it with the
// same status. Selectors that occur in several rows are walked repeatedly, which does no harm
// because gets change no state.
TEST_F(MicrophoneTest, EveryObjectSelectorAndScopeMatchesTheGoldenTable) {
  const std::vector<Row> rows = golden();
  // Two selectors no row uses, so that every object is also asked for something unknown. The
  // second is a valid scope code in the wrong place.
  std::vector<OvPropertySelector> selectors = {sel("zzzz"), sel("glob")};
  for (const Row& r : rows) selectors.push_back(sel(r.selector));
  const int64_t before = ovplat_live_objects();

  // IDs 0 and 13 lie just outside the valid range of 1 to 12.
  for (OvObjectID object = 0; object <= 13; ++object) {
    for (OvPropertySelector s : selectors) {
      for (OvPropertyScope scope : {kOvScopeGlobal, kOvScopeInput, kOvScopeOutput}) {
        const OvPropertyAddress a = address(s, scope);
        const std::string where = "object " + std::to_string(object) + " " + platform::plugin_host::fourcc_text(s) +
                                  " " + platform::plugin_host::fourcc_text(scope);
        const Row* row = nullptr;
        for (const Row& r : rows) {
          if (r.object == object && sel(r.selector) == s && (r.scopes & mask_of(scope))) row = &r;
        }
        const bool known_object = object >= 1 && object <= 12;
        bool settable = false;
        uint32_t size = 0;
        std::vector<uint8_t> buffer(1024, 0);
        uint32_t got = 0;
        if (!row) {
          // An existing object without the property and an object that does not exist must give
          // different errors.
          const OvStatus absent = known_object ? kOvUnknownPropertyError : kOvBadObjectError;
          EXPECT_FALSE(mic().has(object, a)) << where;
          EXPECT_EQ(mic().settable(object, a, &settable), absent) << where;
          EXPECT_EQ(mic().size(object, a, &size), absent) << where;
          EXPECT_EQ(mic().get(object, a, buffer.data(), 1024, &got), absent) << where;
          continue;
        }
        EXPECT_TRUE(mic().has(object, a)) << where;
        ASSERT_EQ(mic().settable(object, a, &settable), kOvNoError) << where;
        EXPECT_EQ(settable, row->settable) << where;
        ASSERT_EQ(mic().size(object, a, &size), kOvNoError) << where;
        EXPECT_EQ(size, row->size) << where;
        // Exactly the reported size must be enough.
        const OvStatus status = mic().get(object, a, buffer.data(), row->size, &got);
        expect_value(*row, status, buffer, got, where);
      }
    }
  }
  // Every string and URL handed out during the walk must have been released again; a count that is
  // off points to a wrong reference count in some getter.
  EXPECT_EQ(ovplat_live_objects(), before);
}

// ---- gets -----------------------------------------------------------------------------------------

TEST_F(MicrophoneTest, GetsRefuseSmallBuffersButListsReturnWholeItems) {
  // The room offered to the driver, the status expected for it and the number of bytes it must
  // report.
  struct Case {
    OvObjectID object;
    const char* selector;
    uint32_t room;
    OvStatus status;
    uint32_t size;
  };
  // Most lists are cut to the whole items that fit: 50 bytes hold three 16-byte ranges, so 48 come
  // back, and 120 bytes hold two 56-byte formats, so 112. The box's device list is stricter and
  // refuses room for less than one ID. Single values and structs are never cut; one byte too few
  // is an error.
  const Case cases[] = {
      {kPlugIn, "ownd", 4, kOvNoError, 4},  // [2]
      {kPlugIn, "box#", 3, kOvNoError, 0},  // empty, no error
      {kPlugIn, "dev#", 6, kOvNoError, 4},  // [3]
      {kDevice, "akin", 2, kOvNoError, 0},  // empty, no error
      {kBox, "bdv#", 3, kOvBadPropertySizeError, 0},
      {kBox, "bdv#", 4, kOvNoError, 4},
      {kDevice, "nsr#", 50, kOvNoError, 48},  // three whole ranges
      {kInStream, "sfma", 120, kOvNoError, 112},
      {kDevice, "nsrt", 7, kOvBadPropertySizeError, 0},
      {kBox, "lnam", 7, kOvBadPropertySizeError, 0},
      {kInStream, "sfmt", 39, kOvBadPropertySizeError, 0},
      {kDevice, "srnd", 51, kOvBadPropertySizeError, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(1024);
    uint32_t got = 0;
    // The channel layout exists in the input and output scopes only, so asking in the global scope
    // would give an unknown-property error and not test the size.
    const auto a = address(sel(c.selector), c.selector == std::string("srnd") ? kOvScopeOutput : kOvScopeGlobal);
    EXPECT_EQ(mic().get(c.object, a, buffer.data(), c.room, &got), c.status) << c.selector << " " << c.room;
    EXPECT_EQ(got, c.size) << c.selector << " " << c.room;
  }
  // A cut list keeps its beginning, so room for one ID yields the first owned object.
  std::vector<OvObjectID> ids(2);
  uint32_t got = 0;
  ASSERT_EQ(mic().get(kPlugIn, address(kOvPropOwnedObjects), ids.data(), 4, &got), kOvNoError);
  EXPECT_EQ(ids[0], kBox);
}

// The qualifier is the address of a string reference, so its size is that of a pointer, not of the
// text.
TEST_F(MicrophoneTest, TranslatesUIDsWithAStringQualifier) {
  struct Case {
    OvPropertySelector selector;
    const char* uid;
    OvObjectID want;
  };
  // An unknown UID is answered with ID 0 and success. The box and the main device carry the same
  // UID text, so the selector decides which of them is found.
  const Case cases[] = {
      {kOvPropTranslateUIDToDevice, "OrvennaMicrophone_UID", kDevice},
      {kOvPropTranslateUIDToDevice, "OrvennaMicrophone_2_UID", kMirror},
      {kOvPropTranslateUIDToDevice, "SomethingElse", 0},
      {kOvPropTranslateUIDToBox, "OrvennaMicrophone_UID", kBox},
      {kOvPropTranslateUIDToBox, "OrvennaMicrophone_2_UID", 0},
  };
  for (const Case& c : cases) {
    Ref uid = Ref::adopt(ovplat_string_create(c.uid));
    OvRef q = uid.get();
    // Starts at a value no object has, so that the expected 0 must have been written by the
    // driver.
    OvObjectID id = 99;
    uint32_t got = 0;
    ASSERT_EQ(mic().get(kPlugIn, address(c.selector), &id, 4, &got, &q, sizeof q), kOvNoError) << c.uid;
    EXPECT_EQ(id, c.want) << c.uid;
  }
  Ref uid = Ref::adopt(ovplat_string_create("OrvennaMicrophone_UID"));
  OvRef q = uid.get();
  OvObjectID id = 0;
  uint32_t got = 0;
  // A 4-byte qualifier cannot hold a reference, and 3 bytes of room cannot hold an ID. Both give
  // the same size error although the UID itself is valid.
  EXPECT_EQ(mic().get(kPlugIn, address(kOvPropTranslateUIDToDevice), &id, 4, &got, &q, 4), kOvBadPropertySizeError);
  EXPECT_EQ(mic().get(kPlugIn, address(kOvPropTranslateUIDToDevice), &id, 3, &got, &q, 8), kOvBadPropertySizeError);
}

TEST_F(MicrophoneTest, ClockSourceItemNames) {
  OvRef name = nullptr;
  uint32_t got = 0;
  // The item is passed as the qualifier and the name comes back as a new string reference.
  uint32_t item = 1;
  ASSERT_EQ(mic().get(kClockSource, address(kOvPropSelectorItemName), &name, 8, &got, &item, 4), kOvNoError);
  Ref owned = Ref::adopt(name);
  EXPECT_STREQ(ovplat_string_utf8(name), "Internal Adjustable");
  // The items are 0 and 1, so 2 is the first invalid one. The failed gets give no new reference,
  // so only the first name is adopted.
  item = 2;
  EXPECT_EQ(mic().get(kClockSource, address(kOvPropSelectorItemName), &name, 8, &got, &item, 4),
            kOvIllegalOperationError);
  uint16_t small = 0;
  EXPECT_EQ(mic().get(kClockSource, address(kOvPropSelectorItemName), &name, 8, &got, &small, 2),
            kOvBadPropertySizeError);
}

// Calls the function table directly, because the host wrapper always supplies these pointers.
TEST_F(MicrophoneTest, MissingPointersAndUnknownObjectsAreRefused) {
  const OvDriverInterface& c = mic().calls();
  OvDriverRef d = mic().driver();
  const OvPropertyAddress a = address(kOvPropClass);
  uint32_t size = 0, v = 0;
  bool flag = false;
  EXPECT_FALSE(c.HasProperty(d, kBox, 0, nullptr));
  EXPECT_EQ(c.IsPropertySettable(d, kBox, 0, nullptr, &flag), kOvIllegalOperationError);
  EXPECT_EQ(c.IsPropertySettable(d, kBox, 0, &a, nullptr), kOvIllegalOperationError);
  EXPECT_EQ(c.GetPropertyDataSize(d, kBox, 0, &a, 0, nullptr, nullptr), kOvIllegalOperationError);
  EXPECT_EQ(c.GetPropertyData(d, kBox, 0, &a, 0, nullptr, 4, nullptr, &v), kOvIllegalOperationError);
  EXPECT_EQ(c.GetPropertyData(d, kBox, 0, &a, 0, nullptr, 4, &size, nullptr), kOvIllegalOperationError);
  EXPECT_EQ(c.SetPropertyData(d, kBox, 0, nullptr, 0, nullptr, 4, &v), kOvIllegalOperationError);
  // With a valid address and data, the unknown object 13 gets its own error.
  EXPECT_EQ(c.SetPropertyData(d, 13, 0, &a, 0, nullptr, 4, &v), kOvBadObjectError);
  EXPECT_EQ(c.CreateDevice(d, nullptr, nullptr, &v), kOvUnsupportedOperationError);
  EXPECT_EQ(c.DestroyDevice(d, kDevice), kOvUnsupportedOperationError);
  // The client and configuration calls accept both devices, even with a null client, and refuse
  // any other object. Performing the unknown action 99 succeeds without effect.
  for (OvObjectID dev : {kDevice, kMirror, kBox}) {
    const OvStatus want = dev == kBox ? kOvBadObjectError : kOvNoError;
    EXPECT_EQ(c.AddDeviceClient(d, dev, nullptr), want);
    EXPECT_EQ(c.RemoveDeviceClient(d, dev, nullptr), want);
    EXPECT_EQ(c.AbortDeviceConfigurationChange(d, dev, 1, nullptr), want);
    EXPECT_EQ(c.PerformDeviceConfigurationChange(d, dev, 99, nullptr), want);
  }
}

// Each of these entry points must compare the driver reference with its own before doing anything
// else. The other arguments are valid, so the refusal can only come from the reference.
TEST_F(MicrophoneTest, AForeignDriverReferenceIsRefusedEverywhere) {
  const OvDriverInterface& c = mic().calls();
  OvDriverInterface* other_table = nullptr;
  // A driver reference points to a pointer to a function table. This one leads to a null table, so
  // a driver that followed it would crash.
  OvDriverRef foreign = &other_table;
  const OvPropertyAddress a = address(kOvPropClass);
  uint32_t v = 0, size = 0;
  bool flag = false;
  void* out = nullptr;
  double st = 0;
  uint64_t ht = 0, seed = 0;
  OvIOCycleInfo cycle{};
  float buffer[4] = {};
  EXPECT_EQ(c.QueryInterface(foreign, platform::plugin_host::uuid_bytes(OV_IUNKNOWN_UUID), &out), kOvBadObjectError);
  // AddRef and Release return counts and have no status to report, so 0 stands for refusal.
  EXPECT_EQ(c.AddRef(foreign), 0u);
  EXPECT_EQ(c.Release(foreign), 0u);
  EXPECT_EQ(c.Initialize(foreign, nullptr), kOvBadObjectError);
  EXPECT_FALSE(c.HasProperty(foreign, kBox, 0, &a));
  EXPECT_EQ(c.IsPropertySettable(foreign, kBox, 0, &a, &flag), kOvBadObjectError);
  EXPECT_EQ(c.GetPropertyDataSize(foreign, kBox, 0, &a, 0, nullptr, &size), kOvBadObjectError);
  EXPECT_EQ(c.GetPropertyData(foreign, kBox, 0, &a, 0, nullptr, 4, &size, &v), kOvBadObjectError);
  EXPECT_EQ(c.SetPropertyData(foreign, kOutMute, 0, &a, 0, nullptr, 4, &v), kOvBadObjectError);
  EXPECT_EQ(c.StartIO(foreign, kDevice, 1), kOvBadObjectError);
  EXPECT_EQ(c.StopIO(foreign, kDevice, 1), kOvBadObjectError);
  EXPECT_EQ(c.GetZeroTimeStamp(foreign, kDevice, 1, &st, &ht, &seed), kOvBadObjectError);
  EXPECT_EQ(c.DoIOOperation(foreign, kDevice, kOutStream, 1, kOvIOWriteMix, 2, &cycle, buffer, nullptr),
            kOvBadObjectError);
  EXPECT_EQ(c.PerformDeviceConfigurationChange(foreign, kDevice, 1, nullptr), kOvBadObjectError);
}

TEST_F(MicrophoneTest, TheIconNeedsItsResource) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(mic().get_text(kDevice, address(kOvPropIcon)).ends_with("Loopwell.icns"));
  // The fixture's copy is unloaded before the altered bundle is loaded into the same host object.
  mic().unload();

  // A copy of the bundle without its icon.
  test_support::TempDir temp{"ovmic"};
  const fs::path& tmp = temp.path();
  const fs::path bundle = tmp / "OrvennaMicrophone.driver";
  fs::copy(OV_MICROPHONE_BUNDLE, bundle, fs::copy_options::recursive);
  fs::remove(bundle / "Contents" / "Resources" / "Loopwell.icns");
  // The missing icon must not keep the plug-in from loading; only the icon property fails.
  mic().load(bundle);
  OvRef url = nullptr;
  uint32_t got = 0;
  EXPECT_EQ(mic().get(kDevice, address(kOvPropIcon), &url, 8, &got), kOvUnspecifiedError);
  // The plug-in is unloaded while its bundle still exists, since the temporary directory goes away
  // at the end of the test body, before TearDown.
  mic().unload();
}

// ---- sets and notifications ------------------------------------------------------------------------

TEST_F(MicrophoneTest, SampleRateChangesWaitForTheServer) {
  const double rate = 44100;
  // The rate is set through the mirror, yet the request below names the main device, because both
  // share one rate.
  ASSERT_EQ(mic().set_value(kMirror, address(kOvPropNominalSampleRate), rate), kOvNoError);
  EXPECT_TRUE(mic().configuration_requests().empty()) << "requested inline";
  // The request is queued and not made inside the setter, so the host is not called back in the
  // middle of its own set call.
  EXPECT_EQ(PlugIn::run_queue(), 1u);
  ASSERT_EQ(mic().configuration_requests().size(), 1u);
  EXPECT_EQ(mic().configuration_requests()[0].device, kDevice);
  EXPECT_EQ(mic().configuration_requests()[0].action, 1u);
  // Until the host performs the change, the old rate is reported and nothing is announced.
  EXPECT_EQ(value<double>(kDevice, kOvPropNominalSampleRate), 48000.0);
  EXPECT_TRUE(mic().notifications().empty());

  EXPECT_EQ(mic().perform_configuration_changes(), std::vector<OvStatus>{kOvNoError});
  EXPECT_EQ(value<double>(kDevice, kOvPropNominalSampleRate), 44100.0);
  EXPECT_EQ(value<double>(kMirror, kOvPropNominalSampleRate), 44100.0);
  EXPECT_EQ(value<OvStreamFormat>(kOutStream, kOvPropVirtualFormat).sampleRate, 44100.0);

  // The current rate again asks for nothing; a rate outside the table is refused.
  ASSERT_EQ(mic().set_value(kDevice, address(kOvPropNominalSampleRate), rate), kOvNoError);
  // Setting the current rate is a success that queues nothing.
  EXPECT_EQ(PlugIn::run_queue(), 0u);
  EXPECT_EQ(mic().set_value(kDevice, address(kOvPropNominalSampleRate), 22050.0), kOvIllegalOperationError);
  EXPECT_EQ(mic().set(kDevice, address(kOvPropNominalSampleRate), &rate, 4), kOvBadPropertySizeError);
}

// A format that differs in anything but the rate is unsupported, while a proper format with a rate
// outside the table is an illegal operation, as with the rate property. Neither may queue a
// request.
TEST_F(MicrophoneTest, StreamFormatSetsOnlyChangeTheRate) {
  OvStreamFormat mono = format_at(48000);
  mono.channelsPerFrame = 1;
  EXPECT_EQ(mic().set_value(kInStream, address(kOvPropVirtualFormat), mono), kOvUnsupportedFormatError);
  OvStreamFormat int16 = format_at(48000);
  int16.formatFlags = 0;
  EXPECT_EQ(mic().set_value(kOutStream, address(kOvPropPhysicalFormat), int16), kOvUnsupportedFormatError);
  EXPECT_EQ(mic().set_value(kInStream, address(kOvPropVirtualFormat), format_at(12000)), kOvIllegalOperationError);
  EXPECT_EQ(PlugIn::run_queue(), 0u);

  // A valid format set on one stream goes the same way as a rate change and ends up in both
  // streams.
  ASSERT_EQ(mic().set_value(kOutStream, address(kOvPropPhysicalFormat), format_at(96000)), kOvNoError);
  PlugIn::run_queue();
  ASSERT_EQ(mic().configuration_requests().size(), 1u);
  mic().perform_configuration_changes();
  EXPECT_EQ(value<OvStreamFormat>(kInStream, kOvPropPhysicalFormat).sampleRate, 96000.0);
}

// Action 1 applies a rate remembered from an earlier set. With none pending it must fail and keep
// the current rate, not apply some leftover value.
TEST_F(MicrophoneTest, ApplyingAnUnrequestedRateIsRefused) {
  EXPECT_EQ(mic().calls().PerformDeviceConfigurationChange(mic().driver(), kDevice, 1, nullptr), kOvBadObjectError);
  EXPECT_EQ(value<double>(kDevice, kOvPropNominalSampleRate), 48000.0);
}

TEST_F(MicrophoneTest, VolumeMapsScalarsAndDecibels) {
  auto set = [&](OvObjectID c, OvPropertySelector s, float v) { return mic().set_value(c, address(s), v); };
  // Values outside the range are clamped, not refused: -70 dB becomes -64 dB, which is scalar 0.
  // Further down, 6 dB becomes 0 dB, which is scalar 1.
  ASSERT_EQ(set(kInVolume, kOvPropLevelDecibelValue, -70.0f), kOvNoError);
  EXPECT_EQ(value<float>(kInVolume, kOvPropLevelScalarValue), 0.0f);
  EXPECT_EQ(value<float>(kInVolume, kOvPropLevelDecibelValue), -64.0f);

  // Set through the input and read through the output, since both volumes share one value. The
  // stored volume maps in a straight line: -64 + 0.5 * 64 = -32 dB.
  ASSERT_EQ(set(kInVolume, kOvPropLevelScalarValue, 0.5f), kOvNoError);
  EXPECT_NEAR(value<float>(kOutVolume, kOvPropLevelScalarValue), 0.5f, 1e-5);
  EXPECT_NEAR(value<float>(kOutVolume, kOvPropLevelDecibelValue), -32.0f, 1e-4);

  ASSERT_EQ(set(kOutVolume, kOvPropLevelDecibelValue, 6.0f), kOvNoError);
  EXPECT_EQ(value<float>(kInVolume, kOvPropLevelScalarValue), 1.0f);

  // These two properties convert the number in the buffer in place and do not touch the volume.
  // They use a squared curve, unlike the stored volume: -64 + 0.5² * 64 = -48 dB, and back through
  // the square root of 16/64 to 0.5.
  float v = 0.5f;
  uint32_t got = 0;
  ASSERT_EQ(mic().get(kInVolume, address(kOvPropLevelScalarToDecibels), &v, 4, &got), kOvNoError);
  EXPECT_FLOAT_EQ(v, -48.0f);
  ASSERT_EQ(mic().get(kInVolume, address(kOvPropLevelDecibelsToScalar), &v, 4, &got), kOvNoError);
  EXPECT_FLOAT_EQ(v, 0.5f);

  // A NaN must never become the gain applied to the meeting's audio.
  EXPECT_EQ(set(kInVolume, kOvPropLevelDecibelValue, std::nanf("")), kOvIllegalOperationError);
  EXPECT_EQ(set(kInVolume, kOvPropLevelScalarValue, std::nanf("")), kOvIllegalOperationError);
  EXPECT_EQ(value<float>(kInVolume, kOvPropLevelScalarValue), 1.0f);
}

TEST_F(MicrophoneTest, SharedControlsNotifyOnlyTheObjectThatWasSet) {
  struct Case {
    OvObjectID object;
    OvPropertySelector selector;
    uint32_t value;  // raw bits of the value
    // Selectors expected in the single notification, in this order.
    std::vector<OvPropertySelector> announced;
    OvObjectID twin;  // reads the same value afterwards (0: none)
  };
  const float half = 0.25f;
  uint32_t half_bits;
  // The bits of the float are carried in an integer so that one field of Case serves float and
  // integer properties alike; both are 4 bytes.
  std::memcpy(&half_bits, &half, 4);
  // A volume set announces scalar and decibel together, because both views of the value change.
  // The clock source is given 7, which is out of range, to show that it is clamped.
  const Case cases[] = {
      {kInVolume, kOvPropLevelScalarValue, half_bits, {kOvPropLevelScalarValue, kOvPropLevelDecibelValue}, kOutVolume},
      {kOutMute, kOvPropBooleanValue, 1, {kOvPropBooleanValue}, kInMute},
      {kOutStream, kOvPropStreamIsActive, 0, {kOvPropStreamIsActive}, 0},
      {kPitch, kOvPropStereoPanValue, half_bits, {kOvPropStereoPanValue}, 0},
      {kClockSource, kOvPropSelectorCurrentItem, 7, {kOvPropSelectorCurrentItem}, 0},
  };
  for (const Case& c : cases) {
    mic().clear_records();
    ASSERT_EQ(mic().set_value(c.object, address(c.selector), c.value), kOvNoError);
    const auto n = mic().notifications();
    // Exactly one notification, for the object that was set. The twin changes its value too but is
    // not announced.
    ASSERT_EQ(n.size(), 1u) << platform::plugin_host::fourcc_text(c.selector);
    EXPECT_EQ(n[0].object, c.object);
    ASSERT_EQ(n[0].addresses.size(), c.announced.size());
    for (size_t i = 0; i < c.announced.size(); ++i) {
      EXPECT_EQ(n[0].addresses[i].selector, c.announced[i]);
      EXPECT_EQ(n[0].addresses[i].scope, kOvScopeGlobal);
      EXPECT_EQ(n[0].addresses[i].element, 0u);
    }
    if (c.twin) {
      uint32_t a = 0, b = 0;
      mic().get_value(c.object, address(c.selector), &a);
      mic().get_value(c.twin, address(c.selector), &b);
      EXPECT_EQ(a, b);
    }
    // The same value again changes nothing and announces nothing.
    mic().clear_records();
    // For the clock source this sends 7 again. It must be clamped to 1 before it is compared with
    // the stored item, or the repeated set would be announced.
    ASSERT_EQ(mic().set_value(c.object, address(c.selector), c.value), kOvNoError);
    EXPECT_TRUE(mic().notifications().empty()) << platform::plugin_host::fourcc_text(c.selector);
  }
  EXPECT_EQ(value<uint32_t>(kClockSource, kOvPropSelectorCurrentItem), 1u);
}

TEST_F(MicrophoneTest, RejectedSetsChangeAndAnnounceNothing) {
  struct Case {
    OvObjectID object;
    const char* selector;
    uint32_t size;
    OvStatus status;
  };
  // A wrong size is refused whether it is too small or too large. Writing a property that exists
  // but is read-only gives the unknown-property error.
  const Case cases[] = {
      {kInVolume, "lcsv", 2, kOvBadPropertySizeError}, {kOutMute, "bcvl", 8, kOvBadPropertySizeError},
      {kPitch, "spcv", 0, kOvBadPropertySizeError},    {kClockSource, "scci", 2, kOvBadPropertySizeError},
      {kBox, "bxon", 1, kOvBadPropertySizeError},      {kInStream, "sact", 5, kOvBadPropertySizeError},
      {kBox, "lnam", 4, kOvBadPropertySizeError},      {kPlugIn, "lmak", 8, kOvUnknownPropertyError},
      {kBox, "lmod", 8, kOvUnknownPropertyError},      {kClockSource, "scai", 8, kOvUnknownPropertyError},
      {kDevice, "hidn", 4, kOvUnknownPropertyError},
  };
  for (const Case& c : cases) {
    uint8_t data[16] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(mic().set(c.object, address(sel(c.selector)), data, c.size), c.status) << c.selector;
  }
  // Advances the queue by three seconds, past the two-second delay of the identify notification,
  // so that delayed work would show up as well.
  PlugIn::advance_queue(3000000000ull);
  EXPECT_TRUE(mic().notifications().empty());
  EXPECT_TRUE(mic().configuration_requests().empty());
  EXPECT_TRUE(mic().storage_writes().empty());
  // The data bytes were all 1, so a set that slipped through would have left a value different
  // from these defaults.
  EXPECT_EQ(value<float>(kInVolume, kOvPropLevelScalarValue), 1.0f);
  EXPECT_EQ(value<uint32_t>(kBox, kOvPropBoxAcquired), 1u);
  // Here the size is right and the pointer missing, which gives a different error than a wrong
  // size.
  EXPECT_EQ(mic().set(kBox, address(kOvPropName), nullptr, 8), kOvIllegalOperationError);
}

TEST_F(MicrophoneTest, PitchAdjustIsPublishedWithTheAdjustableClock) {
  EXPECT_EQ(mic().get_ids(kDevice, address(kOvPropControlList)), (std::vector<OvObjectID>{5, 6, 8, 9, 11}));
  // The selected item changes at once, but the longer control list has to wait for the host to
  // perform the change. Between the two steps the list still has five entries.
  ASSERT_EQ(mic().set_value(kClockSource, address(kOvPropSelectorCurrentItem), 1u), kOvNoError);
  EXPECT_TRUE(mic().configuration_requests().empty());
  PlugIn::run_queue();
  ASSERT_EQ(mic().configuration_requests().size(), 1u);
  EXPECT_EQ(mic().configuration_requests()[0].action, 2u);
  // Nothing is published before the server applies the change.
  EXPECT_EQ(mic().get_ids(kDevice, address(kOvPropControlList)).size(), 5u);
  mic().perform_configuration_changes();

  uint32_t size = 0;
  // Size and content must change together: six IDs of 4 bytes are 24. Pitch takes its place in ID
  // order, before the clock source.
  ASSERT_EQ(mic().size(kDevice, address(kOvPropControlList), &size), kOvNoError);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(mic().get_ids(kDevice, address(kOvPropControlList)), (std::vector<OvObjectID>{5, 6, 8, 9, 10, 11}));
  EXPECT_EQ(mic().get_ids(kDevice, address(kOvPropControlList, kOvScopeOutput)), (std::vector<OvObjectID>{8, 9, 10}));
  // The mirror does not own the pitch control, so its list stays the same whatever the clock.
  EXPECT_EQ(mic().get_ids(kMirror, address(kOvPropControlList, kOvScopeOutput)), (std::vector<OvObjectID>{8, 9}));

  // Going back to the fixed clock is a configuration change too and removes the control again.
  ASSERT_EQ(mic().set_value(kClockSource, address(kOvPropSelectorCurrentItem), 0u), kOvNoError);
  PlugIn::run_queue();
  EXPECT_EQ(mic().perform_configuration_changes(), std::vector<OvStatus>{kOvNoError});
  EXPECT_EQ(mic().get_ids(kDevice, address(kOvPropControlList)).size(), 5u);

  // The value is clamped to 0..1.
  ASSERT_EQ(mic().set_value(kPitch, address(kOvPropStereoPanValue), 3.0f), kOvNoError);
  EXPECT_EQ(value<float>(kPitch, kOvPropStereoPanValue), 1.0f);
}

TEST_F(MicrophoneTest, BoxNameKeepsItsOwnReference) {
  {
    Ref name = Ref::adopt(ovplat_string_create("Meeting Box"));
    OvRef r = name.get();
    ASSERT_EQ(mic().set(kBox, address(kOvPropName), &r, sizeof r), kOvNoError);
  }
  EXPECT_EQ(mic().get_text(kBox, address(kOvPropName)), "Meeting Box");
  ASSERT_EQ(mic().notifications().size(), 1u);
  EXPECT_EQ(mic().notifications()[0].addresses[0].selector, kOvPropName);
  // The size is that of a reference, but the object is a number; the driver has to check the type
  // before it keeps the object as a name.
  Ref number = Ref::adopt(ovplat_number_create_i32(1));
  OvRef r = number.get();
  EXPECT_EQ(mic().set(kBox, address(kOvPropName), &r, sizeof r), kOvIllegalOperationError);
}

TEST_F(MicrophoneTest, ReleasingTheBoxHidesTheDevicesAcrossReloads) {
  uint32_t on = 1;
  // The box is acquired by default, so this set is no change and must neither write to storage nor
  // notify.
  ASSERT_EQ(mic().set_value(kBox, address(kOvPropBoxAcquired), on), kOvNoError);
  EXPECT_TRUE(mic().storage_writes().empty());
  EXPECT_TRUE(mic().notifications().empty());

  // Change other values too, to see them return to their defaults on reload.
  mic().set_value(kInVolume, address(kOvPropLevelScalarValue), 0.5f);
  mic().set_value(kInMute, address(kOvPropBooleanValue), 1u);
  mic().set_value(kClockSource, address(kOvPropSelectorCurrentItem), 1u);
  mic().set_value(kPitch, address(kOvPropStereoPanValue), 0.1f);
  // Switching the clock queued a configuration change. It is completed here so that it does not
  // mix with the records checked below.
  PlugIn::run_queue();
  mic().perform_configuration_changes();
  mic().clear_records();

  ASSERT_EQ(mic().set_value(kBox, address(kOvPropBoxAcquired), 0u), kOvNoError);
  // The flag is written to storage within the set call itself, as a boolean.
  EXPECT_EQ(mic().storage_writes(), std::vector<std::string>{"box acquired"});
  Ref stored = storage_->copy("box acquired");
  EXPECT_EQ(ovplat_type(stored.get()), OV_TYPE_BOOLEAN);
  EXPECT_FALSE(ovplat_boolean_value(stored.get()));
  auto n = mic().notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].object, kBox);
  EXPECT_EQ(n[0].addresses[0].selector, kOvPropBoxAcquired);
  EXPECT_EQ(n[0].addresses[1].selector, kOvPropBoxDeviceList);
  // The box announces its own change at once, while the notification for the plug-in's device list
  // comes from the queue.
  PlugIn::run_queue();
  n = mic().notifications();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].object, kPlugIn);
  EXPECT_EQ(n[1].addresses[0].selector, kOvPropDeviceList);

  // Starts at 99 so that an empty list must report its size of 0 explicitly.
  uint32_t size = 99;
  ASSERT_EQ(mic().size(kPlugIn, address(kOvPropDeviceList), &size), kOvNoError);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(mic().get_ids(kPlugIn, address(kOvPropDeviceList)).empty());
  // The plug-in still owns the box, so the host can find it and acquire it again.
  EXPECT_EQ(mic().get_ids(kPlugIn, address(kOvPropOwnedObjects)), std::vector<OvObjectID>{kBox});
  EXPECT_TRUE(mic().get_ids(kBox, address(kOvPropBoxDeviceList)).empty());

  // The same storage is used after the reload. The acquired flag is the one value kept there;
  // volume, mute, clock source and pitch return to their defaults.
  mic().reload();
  EXPECT_EQ(value<uint32_t>(kBox, kOvPropBoxAcquired), 0u);
  EXPECT_EQ(value<float>(kInVolume, kOvPropLevelScalarValue), 1.0f);
  EXPECT_EQ(value<uint32_t>(kInMute, kOvPropBooleanValue), 0u);
  EXPECT_EQ(value<uint32_t>(kClockSource, kOvPropSelectorCurrentItem), 0u);
  EXPECT_EQ(value<float>(kPitch, kOvPropStereoPanValue), 0.5f);
  // The device still answers property requests although no list mentions it.
  EXPECT_EQ(mic().get_ids(kDevice, address(kOvPropControlList)).size(), 5u);
  EXPECT_EQ(mic().get_text(kBox, address(kOvPropName)), "Orvenna Microphone Box");
}

// Does not use the fixture, because each case has to fill a storage of its own before the plug-in
// is loaded.
TEST(MicrophoneStorage, InitializeReadsTheStoredAcquiredFlag) {
  struct Case {
    const char* name;
    Ref stored;
    uint32_t acquired;
  };
  // Booleans are taken as they are and numbers count as true unless they are 0, so -3 means
  // acquired. A missing entry or one of another type falls back to acquired, which keeps the
  // devices visible.
  Case cases[] = {
      {"nothing", Ref(), 1},
      {"false", Ref::adopt(ovplat_boolean(false)), 0},
      {"true", Ref::adopt(ovplat_boolean(true)), 1},
      {"number 0", Ref::adopt(ovplat_number_create_i32(0)), 0},
      {"number -3", Ref::adopt(ovplat_number_create_i32(-3)), 1},
      {"a string", Ref::adopt(ovplat_string_create("no")), 1},
  };
  for (Case& c : cases) {
    auto storage = std::make_shared<Storage>();
    if (c.stored) storage->put("box acquired", c.stored);
    PlugIn plugin(storage);
    plugin.load(OV_MICROPHONE_BUNDLE);
    // Starts at a value that is neither 0 nor 1, so that the driver must have written the answer.
    uint32_t acquired = 9;
    ASSERT_EQ(plugin.get_value(kBox, address(kOvPropBoxAcquired), &acquired), kOvNoError);
    EXPECT_EQ(acquired, c.acquired) << c.name;
    plugin.unload();
  }
}

// The log sink is a plain function, so it reaches the test's vector through this pointer. The
// pointer must be set before the sink is installed.
std::vector<std::string>* g_notices = nullptr;
void capture_notice(int, const char* text, void*) { g_notices->push_back(text); }

TEST_F(MicrophoneTest, IdentifyLogsThenAnnouncesTwoSecondsLater) {
  std::vector<std::string> notices;
  g_notices = &notices;
  ovplat_log_set_sink(capture_notice, nullptr);
  const std::string notice = "The identify property has been set on the Box implemented by the Loopwell driver.";

  // A set of the wrong size still logs the notice, but it fails and schedules no announcement,
  // even after three seconds.
  uint16_t small = 1;
  EXPECT_EQ(mic().set(kBox, address(kOvPropIdentify), &small, 2), kOvBadPropertySizeError);
  EXPECT_EQ(notices, std::vector<std::string>{notice});
  PlugIn::advance_queue(3000000000ull);
  EXPECT_TRUE(mic().notifications().empty());

  ASSERT_EQ(mic().set_value(kBox, address(kOvPropIdentify), 1u), kOvNoError);
  EXPECT_EQ(notices.size(), 2u);
  // Stops one nanosecond short of two seconds; the next step of 1 ns must trigger the
  // announcement.
  PlugIn::advance_queue(1999999999ull);
  EXPECT_TRUE(mic().notifications().empty());
  PlugIn::advance_queue(1);
  ASSERT_EQ(mic().notifications().size(), 1u);
  EXPECT_EQ(mic().notifications()[0].object, kBox);
  EXPECT_EQ(mic().notifications()[0].addresses[0].selector, kOvPropIdentify);
  // Identify does not stay on: it reads 0 although 1 was set.
  EXPECT_EQ(value<uint32_t>(kBox, kOvPropIdentify), 0u);
  // The sink is removed before the local vector goes out of scope, or a later log line would write
  // into a destroyed object.
  ovplat_log_set_sink(nullptr, nullptr);
}

TEST_F(MicrophoneTest, TheHostMayReadPropertiesFromInsideANotification) {
  // Announcing while still holding the state lock would deadlock right here.
  std::vector<float> seen;
  // Runs inside the driver's notification call and reads properties back from there. The volume
  // starts at -1, so the 0 recorded for it must come from the driver.
  mic().on_notification([&](const platform::plugin_host::Notification& n) {
    float v = -1;
    uint32_t acquired = 0;
    mic().get_value(n.object == kBox ? kBox : kInVolume, address(kOvPropLevelScalarValue), &v);
    mic().get_value(kBox, address(kOvPropBoxAcquired), &acquired);
    // A volume notification records the scalar; those of the box and the plug-in record the
    // acquired flag.
    seen.push_back(n.object == kInVolume ? v : static_cast<float>(acquired));
  });
  ASSERT_EQ(mic().set_value(kInVolume, address(kOvPropLevelDecibelValue), -70.0f), kOvNoError);
  ASSERT_EQ(mic().set_value(kBox, address(kOvPropBoxAcquired), 0u), kOvNoError);
  PlugIn::run_queue();
  // Three notifications in order: the volume, clamped from -70 dB to scalar 0, then the box, no
  // longer acquired, and last the queued one for the device list. All of them see the new state,
  // so it is stored before it is announced.
  EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  // The callback refers to the local vector, so it is removed before that vector is destroyed and
  // TearDown unloads the plug-in.
  mic().on_notification(nullptr);
}

}  // namespace
}  // namespace mic
