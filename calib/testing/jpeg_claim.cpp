/*
 * Rewrites an encoder's JPEG so that its frame header claims another size or coding process. It
 * can also drop the Huffman tables, trim the first scan's component list and pad the scan data
 * with zeros. find_segment walks the segment chain by each segment's length field, and
 * segment_offset requires that the segment exists. claiming edits the frame header, then the
 * tables, then the scan header, in that order; each erase shifts later offsets, so the scan header
 * is looked up only after the tables are gone.
 */
#include "calib/testing/jpeg_claim.h"

#include <algorithm>
#include <initializer_list>

#include "base/result.h"

namespace calib::testing {
namespace {

// The offset of the first segment with one of these markers, or the size.
std::size_t find_segment(const std::vector<std::uint8_t>& jpeg, std::initializer_list<std::uint8_t> markers) {
  // Starts at 2, past the start-of-image marker. Each step skips the two marker bytes plus the
  // big-endian length, which counts itself but not the marker: a length of 0x0043 advances 69
  // bytes.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && std::find(markers.begin(), markers.end(), jpeg[at + 1]) == markers.end())
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  // Returns the size when the walk runs off the end, or when the last header would be cut short.
  return at + 4 <= jpeg.size() ? at : jpeg.size();
}

std::size_t segment_offset(const std::vector<std::uint8_t>& jpeg, std::initializer_list<std::uint8_t> markers) {
  const std::size_t at = find_segment(jpeg, markers);
  // Callers index up to eight bytes past this offset, so a missing segment must not be passed on
  // as the size.
  LQ_INVARIANT(at < jpeg.size() && "the picture has no such segment");
  return at;
}

// In JPEG, 0xc9 through 0xcf are arithmetic-coded frame markers, except 0xcc, which is the
// arithmetic conditioning marker.
bool arithmetic(std::uint8_t frame) { return frame >= 0xc9 && frame <= 0xcf && frame != 0xcc; }

}  // namespace

std::vector<std::uint8_t> claiming(std::vector<std::uint8_t> jpeg, const JpegClaim& claim) {
  // After the frame marker come the length at +2..+3 and the precision at +4, then height at
  // +5..+6 and width at +7..+8, both big-endian. For example, a height of 2000 is written as 0x07,
  // 0xd0.
  const std::size_t sof = segment_offset(jpeg, {0xc0, 0xc2});
  // A frame of 0 keeps the picture's own coding process.
  if (claim.frame != 0) jpeg[sof + 1] = claim.frame;
  jpeg[sof + 5] = static_cast<std::uint8_t>(claim.height >> 8);
  jpeg[sof + 6] = static_cast<std::uint8_t>(claim.height);
  jpeg[sof + 7] = static_cast<std::uint8_t>(claim.width >> 8);
  jpeg[sof + 8] = static_cast<std::uint8_t>(claim.width);
  // An arithmetic-coded picture has no use for Huffman tables.
  if (arithmetic(claim.frame)) {
    // Searches again after each erase because offsets shift. The loop stops at the first scan
    // header, so only tables ahead of it are removed.
    for (std::size_t dht; (dht = find_segment(jpeg, {0xc4, 0xda})) < jpeg.size() && jpeg[dht + 1] == 0xc4;) {
      const auto segment = jpeg.begin() + static_cast<long>(dht);
      jpeg.erase(segment, segment + 2 + (long{jpeg[dht + 2]} << 8 | jpeg[dht + 3]));
    }
  }
  // Looked up again here because removing tables moves the scan header.
  const std::size_t sos = segment_offset(jpeg, {0xda});
  if (claim.first_scan_components != 0) {
    // Each scan component entry is two bytes, starting at +5 after the component count at +4.
    // Cutting 3 components to 1 drops 4 bytes.
    const std::size_t dropped = 2 * (jpeg[sos + 4] - std::size_t{claim.first_scan_components});
    jpeg[sos + 4] = claim.first_scan_components;
    jpeg[sos + 3] = static_cast<std::uint8_t>(jpeg[sos + 3] - dropped);  // header lengths stay below 256
    // The first entries are kept, so the cut starts right after them.
    const auto cut = jpeg.begin() + static_cast<long>(sos + 5 + 2 * claim.first_scan_components);
    jpeg.erase(cut, cut + static_cast<long>(dropped));
  }
  // Scan data begins after the marker and the header, whose length counts its own two bytes: sos +
  // 2 + length.
  const auto data = jpeg.begin() + static_cast<long>(sos + 2 + jpeg[sos + 3]);
  jpeg.insert(data, claim.padding, 0);
  return jpeg;
}

}  // namespace calib::testing
