/*
 * Checks the sim wire encoders against a golden file of expected hex strings, covering 32-bit
 * FNV-1a hashes, sync trailers, UVC metadata blocks and the insertion of a trailer as a JPEG APP15
 * segment. Each result is rendered with hex so it compares as a string with the stored vector, and
 * the fault test shows that a trailer's first 16 bytes are hashed into its last four.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "sim/tests/golden.h"
#include "sim/wire.h"

namespace kvz::sim {
namespace {

using testing::hex;



// Views a C string's bytes without the terminating NUL, so text("") is a zero-length span.
std::span<const std::uint8_t> text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

// Renders the value most significant byte first whatever the host byte order, so 0x01020304
// becomes "01020304"; the golden file stores hashes in this form.
std::string be32(std::uint32_t v) {
  std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  return hex(b);
}

TEST(SimWire, MatchesTheIndependentGoldenVectors) {
  const auto g = testing::golden_vectors();
  // An empty map means the golden file could not be loaded, and stopping here keeps every g.at
  // lookup below from throwing.
  ASSERT_FALSE(g.empty()) << "golden file missing";
  EXPECT_EQ(be32(fnv1a32(text(""))), g.at("fnv1a_empty"));
  EXPECT_EQ(be32(fnv1a32(text("a"))), g.at("fnv1a_a"));
  EXPECT_EQ(be32(fnv1a32(text("foobar"))), g.at("fnv1a_foobar"));
  EXPECT_EQ(hex(sync_trailer(1234567)), g.at("trailer_1234567"));
  EXPECT_EQ(hex(sync_trailer(~std::uint64_t{0})), g.at("trailer_max"));

  std::vector<std::uint8_t> block;
  append_uvc_meta_block(block, UvcMetaBlock{.host_ns = 0x0102030405060708,
                                            .sof = 0x07ff,
                                            .header_length = 12,
                                            .header_info = 0x8c,
                                            .pts = 0xfffffff0,
                                            .scr_stc = 0x5dc0,
                                            .scr_sof = 0x0123});
  EXPECT_EQ(hex(block), g.at("uvc_meta_block"));
  block.clear();
  // Fields left out keep their defaults, so this block carries no pts or scr values.
  append_uvc_meta_block(block, UvcMetaBlock{.host_ns = 5, .sof = 9, .header_length = 2, .header_info = 0x80});
  EXPECT_EQ(hex(block), g.at("uvc_meta_block_short"));
}

TEST(SimWire, TrailerFaultsSpoilOnlyTheirField) {
  const auto good = sync_trailer(77);
  struct Case {
    TrailerFault fault;
    std::size_t offset;
  } cases[] = {{TrailerFault::bad_magic, 3}, {TrailerFault::bad_version, 4}, {TrailerFault::bad_size, 5},
               {TrailerFault::zero_timestamp, 8}};
  // Each offset lies inside the field its fault spoils: byte 3 for the magic, 4 for the version, 5
  // for the size and 8 for the timestamp.
  for (const Case& c : cases) {
    const auto bad = sync_trailer(77, c.fault);
    EXPECT_NE(bad[c.offset], good[c.offset]);
    // The hash still covers the spoiled bytes, so only the named field is wrong.
    EXPECT_EQ(get_u32le(bad.data() + 16), fnv1a32(std::span(bad.data(), 16)));
  }
  // bad_hash keeps the 16 hashed bytes identical to a good trailer and changes only the stored
  // hash at bytes 16 to 19.
  const auto bad_hash = sync_trailer(77, TrailerFault::bad_hash);
  EXPECT_TRUE(std::equal(good.begin(), good.begin() + 16, bad_hash.begin()));
  EXPECT_NE(get_u32le(bad_hash.data() + 16), fnv1a32(std::span(bad_hash.data(), 16)));
}

TEST(SimWire, App15GoesRightAfterStartOfImage) {
  // A minimal JPEG made of a start of image, an APP0 segment whose length 0x0002 covers only
  // itself, and an end of image.
  const std::vector<std::uint8_t> jpeg{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x02, 0xff, 0xd9};
  const auto trailer = sync_trailer(5);
  const auto out = jpeg_with_app15(jpeg, trailer);
  ASSERT_EQ(out.size(), jpeg.size() + 4 + kTrailerSize);
  EXPECT_EQ(hex(std::span(out.data(), 4)), "ffd8ffef");
  // The big-endian length counts its own two bytes plus the trailer, so 22 means the trailer is 20
  // bytes and ends at offset 6 + 20 = 26, where the original APP0 resumes.
  EXPECT_EQ(out[4] * 256 + out[5], 22);
  EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), out.begin() + 6));
  EXPECT_EQ(hex(std::span(out.data() + 26, 6)), "ffe00002ffd9");
}

}  // namespace
}  // namespace kvz::sim
