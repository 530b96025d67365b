// The trailer, JPEG and UVC block parsers on hand-made bytes (built with the
// simulator's independent encoders), and the incomplete-MJPEG rate limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/wire.h"
#include "stream/mjpeg_report.h"
#include "stream/sync_wire.h"

namespace kvz {
namespace {

std::vector<uint8_t> with_trailer_at(size_t size, size_t offset, uint64_t time_us) {
  std::vector<uint8_t> bytes(size, 0x11);
  const auto trailer = sim::sync_trailer(time_us);
  std::copy(trailer.begin(), trailer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

TEST(SyncTrailer, SearchFindsTheLastEvenTrailer) {
  EXPECT_EQ(find_depth_trailer(with_trailer_at(100, 80, 7))->offset, 80u);
  EXPECT_EQ(find_depth_trailer(with_trailer_at(101, 80, 7))->offset, 80u);
  EXPECT_EQ(find_depth_trailer(with_trailer_at(100, 0, 9))->timestamp_us, 9u);
  EXPECT_FALSE(find_depth_trailer(with_trailer_at(100, 41, 7)));  // odd offset
  EXPECT_FALSE(find_depth_trailer(with_trailer_at(100, 40, 0)));  // time stamp 0
  EXPECT_FALSE(find_depth_trailer(std::vector<uint8_t>(19, 0)));
  auto corrupt = with_trailer_at(60, 20, 5);
  corrupt[25] ^= 1;  // inside the hashed bytes
  EXPECT_FALSE(find_depth_trailer(corrupt));
}

// The trailer's bytes are mapped to rows by the driver's stride; a stride
// of 0 (a 0-wide mode) must zero nothing and not divide.
TEST(SyncTrailer, PackingMapsTheTrailerByStride) {
  const auto bytes = with_trailer_at(64, 20, 7);
  const auto trailer = find_depth_trailer(bytes);
  ASSERT_TRUE(trailer);
  std::vector<uint8_t> rows(2 * 8, 0x22);  // 2 rows of 8 bytes from a stride of 32
  pack_depth_rows(bytes, 32, 8, 2, rows.data(), trailer);
  // Bytes 20..31 sat in row 0's padding; 32..39 are row 1's first pixels.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), 0), 8);
  EXPECT_EQ(std::count(rows.begin() + 8, rows.end(), 0), 8);
  std::vector<uint8_t> whole(64, 0x22);
  pack_depth_rows(bytes, 16, 16, 4, whole.data(), trailer);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), 0), 20);
  uint8_t none = 0x33;
  pack_depth_rows(bytes, 0, 0, 400, &none, trailer);
  EXPECT_EQ(none, 0x33);
}

TEST(JpegScan, CompletenessAndApp15) {
  const std::vector<uint8_t> plain = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
  const auto with_app15 = sim::jpeg_with_app15(plain, sim::sync_trailer(1234));
  EXPECT_EQ(scan_jpeg(with_app15).check, JpegCheck::complete);
  EXPECT_EQ(scan_jpeg(with_app15).trailer_timestamp_us, 1234u);
  EXPECT_EQ(scan_jpeg(plain).check, JpegCheck::complete);
  EXPECT_FALSE(scan_jpeg(plain).trailer_timestamp_us);
  EXPECT_EQ(scan_jpeg(std::vector<uint8_t>{0}).check, JpegCheck::dropped_zero_byte);
  EXPECT_EQ(scan_jpeg(std::vector<uint8_t>{7}).check, JpegCheck::incomplete);
  EXPECT_EQ(scan_jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0xFF}).check, JpegCheck::incomplete);
  std::vector<uint8_t> cut(with_app15.begin(), with_app15.end() - 1);
  EXPECT_EQ(scan_jpeg(cut).check, JpegCheck::incomplete);
}

TEST(UvcBlocks, FirstBlockWithPtsAndScrWins) {
  std::vector<uint8_t> bytes;
  sim::UvcMetaBlock no_pts;
  no_pts.header_length = 2;
  no_pts.header_info = 0;
  sim::append_uvc_meta_block(bytes, no_pts);
  sim::UvcMetaBlock clock;
  clock.header_length = 12;
  clock.header_info = 0x0C;
  clock.pts = 0xA0B0C0D0;
  clock.scr_stc = 77;
  clock.scr_sof = 0xFFFF;
  sim::append_uvc_meta_block(bytes, clock);
  const auto entry = find_uvc_clock(bytes);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pts, 0xA0B0C0D0u);
  EXPECT_EQ(entry->scr_stc, 77u);
  EXPECT_EQ(entry->scr_sof, 0x7FFu);
  // An overstated length ends the walk.
  bytes[10] = 200;
  EXPECT_FALSE(find_uvc_clock(bytes));
}

TEST(IncompleteMjpegReport, OneLinePerFiveSeconds) {
  IncompleteMjpegReport report;
  const int64_t t0 = 1'000'000'000;
  EXPECT_EQ(report.note("/dev/video3", t0), "discarding incomplete MJPEG frame on /dev/video3 (0 more since last report)\n");
  EXPECT_FALSE(report.note("/dev/video3", t0 + 1));
  EXPECT_FALSE(report.note("/dev/video5", t0 + 4'999'999'999));
  EXPECT_EQ(report.note("/dev/video5", t0 + 5'000'000'000),
            "discarding incomplete MJPEG frame on /dev/video5 (2 more since last report)\n");
}

}  // namespace
}  // namespace kvz
