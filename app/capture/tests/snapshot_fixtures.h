/*
 * Builds scratch folders, folder listings, file reads and synthetic frame set members for the
 * snapshot tests. ScratchDir owns a fresh folder and removes it with its contents when it is
 * destroyed. depth_member packs 16-bit samples little-endian into padded rows, and jpeg_member
 * with fake_jpeg wraps bytes between JPEG start and end markers. decode_pngs hands files to a Node
 * reader and parses the JSON it prints.
 */
#pragma once
// Synthetic frame sets and a scratch folder for the snapshot tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/live_session/frame_records.h"
#include "base/json.h"
#include "tests/support/node_reader.h"

namespace capture::testing_support {

namespace fs = std::filesystem;

// Not copyable: each copy would remove the same folder in its destructor.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/lq-snapshot-XXXXXX";
    // If mkdtemp fails, the path stays empty and the EXPECT below records the failure.
    path_ = ::mkdtemp(pattern) != nullptr ? fs::path(pattern) : fs::path();
    EXPECT_FALSE(path_.empty());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The names in `dir`, sorted; hidden ones too.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors go to `ec`, so a missing folder yields an empty list instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  // Sorted because the order of directory entries is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string read_file(const fs::path& path) {
  // Binary mode, so the bytes come back unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A depth member of little-endian samples, each row padded to `stride`
// with 0xEE bytes.
inline live::FrameSetMember depth_member(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                         const std::vector<std::uint16_t>& samples, std::uint64_t timestamp_us = 1000) {
  live::FrameSetMember member{.device_timestamp_us = timestamp_us, .stream_id = live::kDepthStream, .format_id = 1,
                              .width = width, .height = height, .stride_bytes = stride, .native_sequence = 41};
  // The whole buffer starts as 0xEE, so each row's bytes past 2 × width, and any sample the list
  // does not supply, keep 0xEE.
  member.payload.assign(std::size_t{stride} * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width && std::size_t{y} * width + x < samples.size(); ++x) {
      const std::uint16_t v = samples[std::size_t{y} * width + x];
      // Low byte first: with width 4 and stride 8, sample 5 (x 1, y 1) lands at bytes 10 and 11.
      member.payload[std::size_t{y} * stride + 2 * x] = static_cast<std::uint8_t>(v & 0xFF);
      member.payload[std::size_t{y} * stride + 2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return member;
}

// A member whose payload stands for a JPEG image: the writer copies it.
inline live::FrameSetMember jpeg_member(std::uint32_t stream, std::vector<std::uint8_t> bytes,
                                        std::uint64_t timestamp_us = 1000) {
  // A stride of 0, and a native sequence of 40 plus the stream id, so each stream's members
  // differ.
  return live::FrameSetMember{.payload = std::move(bytes), .device_timestamp_us = timestamp_us, .stream_id = stream,
                              .format_id = 2, .width = 640, .height = 400, .stride_bytes = 0,
                              .native_sequence = 40 + stream};
}

inline std::vector<std::uint8_t> fake_jpeg(std::uint8_t mark, std::size_t filler = 3) {
  std::vector<std::uint8_t> bytes{0xFF, 0xD8};
  // With mark 0x20 and the default filler, the payload is FF D8 20 21 22 FF D9, seven bytes.
  for (std::size_t i = 0; i < filler; ++i) bytes.push_back(static_cast<std::uint8_t>(mark + i));
  bytes.insert(bytes.end(), {0xFF, 0xD9});
  return bytes;
}

// Runs tests/readers/read-png.mjs (fast-png, pure JavaScript) on the files.
inline base::json::Value decode_pngs(const std::vector<fs::path>& files) {
  std::vector<std::string> arguments;
  for (const auto& file : files) arguments.push_back(file.string());
  // A nonzero exit status is recorded as a test failure.
  const lq::testing::ReaderRun run = lq::testing::run_node_reader("read-png.mjs", arguments);
  EXPECT_EQ(run.status, 0) << "the decoder refused one of the files";
  // Output that does not parse as JSON gives an empty Value.
  return base::json::parse_strict(run.output).value_or(base::json::Value{});
}

}  // namespace capture::testing_support
