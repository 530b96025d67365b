#pragma once
// Real pictures of a few hundred bytes whose frame header is made to claim
// another size or coding process: what a decoder, and every check in front
// of one, must refuse before it spends what the claim would cost. Test
// utility only.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace calib::testing {

// `padding` zero bytes at the start of the scan data give the picture the
// length one of the claimed size could need; `frame` replaces the coding
// process (0xc9 sequential and 0xca progressive arithmetic coding, which can
// spend less than a bit on a block; the Huffman tables are then dropped);
// `first_scan_components` cuts the first scan to its first few components.
struct JpegClaim {
  std::uint16_t width = 0, height = 0;
  std::size_t padding = 0;
  std::uint8_t frame = 0;
  std::uint8_t first_scan_components = 0;
};

// `jpeg` as an encoder writes it (no fill bytes, no stray data between
// segments), with a baseline or progressive frame header.
std::vector<std::uint8_t> claiming(std::vector<std::uint8_t> jpeg, const JpegClaim& claim);

}  // namespace calib::testing
