/*
 * Runs zlib over a whole input held in memory, passing output through a 32 KiB stack buffer into a
 * growing vector. Both functions follow the same order: initialise the stream, loop until the end
 * of the member, then release zlib's state, which every throw after initialisation must also do.
 */
#include "net/gzip.hpp"

#include <zlib.h>

#include <array>

#include "error/ov_error.hpp"

namespace net {

namespace {

constexpr std::size_t kBuffer = 32 * 1024;

// zlib's own message wins when there is one; the texts by code cover failures that leave it unset.
std::string zerror(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  switch (rc) {
    case Z_BUF_ERROR:
      return "unexpected end of stream";
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_DATA_ERROR:
      return "invalid data";
    case Z_STREAM_ERROR:
      return "invalid stream state";
    default:
      return "zlib error " + std::to_string(rc);
  }
}

}  // namespace

std::vector<std::uint8_t> gzip_encode(std::span<const std::uint8_t> data) {
  z_stream zs{};
  // Adding 16 to the window size of 15 selects the gzip wrapper instead of the zlib one.
  int rc = deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw OvError::other("gzip encode: " + zerror(zs, rc));
  gz_header header{};
  header.os = 255;
  header.time = 0;
  // zlib keeps this pointer and reads the header during deflate, so the variable must outlive the
  // loop.
  rc = deflateSetHeader(&zs, &header);
  if (rc != Z_OK) {
    deflateEnd(&zs);
    throw OvError::other("gzip encode: " + zerror(zs, rc));
  }
  std::vector<std::uint8_t> out;
  out.reserve(deflateBound(&zs, static_cast<uLong>(data.size())));
  std::array<std::uint8_t, kBuffer> buf;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  do {
    zs.next_out = buf.data();
    zs.avail_out = buf.size();
    // All input is supplied at once, so Z_FINISH is used from the first call and repeated while
    // the buffer fills.
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw OvError::other("gzip finish: " + zerror(zs, rc));
    }
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

std::vector<std::uint8_t> gzip_decode(std::span<const std::uint8_t> data, std::size_t max_output) {
  z_stream zs{};
  int rc = inflateInit2(&zs, 15 + 16);
  if (rc != Z_OK) throw OvError::other("gzip decode: " + zerror(zs, rc));
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, kBuffer> buf;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs.next_out = buf.data();
    zs.avail_out = buf.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = buf.size() - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      std::string why = rc == Z_BUF_ERROR ? "unexpected end of stream" : zerror(zs, rc);
      inflateEnd(&zs);
      throw OvError::other("gzip decode: " + why);
    }
    // Checked before appending, so the result never grows past the limit; reaching it exactly is
    // allowed. With the default of 64 MiB, 2048 full buffers fit and one more byte throws.
    if (out.size() + produced > max_output) {
      inflateEnd(&zs);
      throw OvError::other("gzip decode: inflated size exceeds " + std::to_string(max_output) + " bytes");
    }
    out.insert(out.end(), buf.data(), buf.data() + produced);
    if (rc == Z_STREAM_END) break;
    // Catches input that ends without producing anything, such as a bare 10-byte header, for which
    // inflate still returns Z_OK.
    if (zs.avail_in == 0 && produced == 0) {
      inflateEnd(&zs);
      throw OvError::other("gzip decode: unexpected end of stream");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace net
