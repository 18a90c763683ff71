/*
 * Checks the gzip and base64 helpers on known bytes, round trips and damaged input. Gzip failures
 * must arrive as OvError, whereas base64_decode reports bad text by returning an empty optional.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "error/ov_error.hpp"
#include "net/base64.hpp"
#include "net/gzip.hpp"

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Gzip, HeaderIsFixedAndRoundTrips) {
  const auto empty = net::gzip_encode({});
  // The smallest gzip file has a 10-byte header and an 8-byte trailer, hence 18.
  ASSERT_GE(empty.size(), 18u);
  // The header holds no time stamp or file name, so it does not vary from run to run.
  EXPECT_THAT(std::vector(empty.begin(), empty.begin() + 10),
              testing::ElementsAre(0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF));
  // Empty input: CRC-32 0 and size 0 in the trailer.
  EXPECT_THAT(std::vector(empty.end() - 8, empty.end()), testing::Each(0));
  EXPECT_TRUE(net::gzip_decode(empty).empty());

  std::string big;
  for (int i = 0; i < 100000; ++i) big += std::to_string(i * 7919 % 1000);
  const auto packed = net::gzip_encode(bytes(big));
  EXPECT_LT(packed.size(), big.size());
  EXPECT_EQ(net::gzip_decode(packed), bytes(big));
}

TEST(Gzip, DecodeFailures) {
  auto packed = net::gzip_encode(bytes("hello hello hello"));
  // Returns the error text, or "no error" when decoding succeeds, so both outcomes can be compared
  // as strings.
  const auto message = [](std::vector<std::uint8_t> in, std::size_t cap = net::kDefaultInflateCap) {
    try {
      net::gzip_decode(in, cap);
    } catch (const OvError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_THAT(message({packed.begin(), packed.end() - 3}), testing::StartsWith("gzip decode: "));
  EXPECT_THAT(message(bytes("not gzip at all")), testing::StartsWith("gzip decode: "));
  auto corrupt = packed;
  // The trailer's last 8 bytes are the CRC and then the size, so the sixth byte from the end is
  // the third CRC byte.
  corrupt[corrupt.size() - 6] ^= 0xFF;  // CRC
  EXPECT_THAT(message(corrupt), testing::StartsWith("gzip decode: "));
  // The text is 17 bytes long: a cap equal to the size passes, and one byte less fails.
  EXPECT_EQ(message(packed, 17), "no error");
  EXPECT_EQ(message(packed, 16), "gzip decode: inflated size exceeds 16 bytes");
}

TEST(Gzip, EveryTruncationFails) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i * 31337 % 977) + ",";
  const auto packed = net::gzip_encode(bytes(text));
  // Starts at n = 0, so empty input must fail as well, and stops one byte short of the complete
  // file.
  for (std::size_t n = 0; n < packed.size(); ++n) {
    EXPECT_THROW(net::gzip_decode({packed.data(), n}), OvError) << n;
  }
}

TEST(Gzip, InflationCapStopsABomb) {
  // 200 MB of zeros compress to about 200 KB; the cap must stop inflation long before the end.
  std::vector<std::uint8_t> zeros(8 * 1024 * 1024, 0);
  // 8 MiB of output breaks the 1 MiB cap but fits the default one.
  const auto packed = net::gzip_encode(zeros);
  EXPECT_THROW(net::gzip_decode(packed, 1024 * 1024), OvError);
  EXPECT_EQ(net::gzip_decode(packed).size(), zeros.size());
}

TEST(Base64, EncodeAndStrictDecode) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(net::base64_encode(bytes(c.plain)), c.encoded);
    EXPECT_EQ(net::base64_decode(c.encoded), bytes(c.plain)) << c.encoded;
  }
  // Padding must be present, correct and last, and line breaks and the URL alphabet are refused.
  // "Zh==" fails because its unused low bits are not zero: "f" encodes to "Zg==", and "h" sets one
  // bit more.
  for (std::string_view bad : {"Zg", "Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm-v", "Zh==", "=Zg="}) {
    EXPECT_FALSE(net::base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
