// The per-frame format check: every failure text from synthetic records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/live_session/frame_reading.h"

namespace live {
namespace {

// Builds a zero-filled profile record that sets only kind, format, size and stride. The raw
// numbers are cast straight to the SDK enums, so a case can name any kind or format value. Leaving
// stride at its default of 0 leaves stride_bytes zero, which is what the JPEG cases use.
kvz_stream_profile profile(std::uint32_t kind, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride = 0) {
  kvz_stream_profile made{};
  made.kind = static_cast<kvz_stream_kind>(kind);
  made.format = static_cast<kvz_pixel_format>(format);
  made.width = width;
  made.height = height;
  made.stride_bytes = stride;
  return made;
}

TEST(StreamFrameFromSdk, AcceptsAndRefusesAsTheTableSays) {
  // Starts with the JPEG start-of-image marker FF D8 and ends with the end-of-image marker FF D9.
  // Next to it, `three` is too short to hold both markers, and `not_jpeg` ends in FF D8 instead.
  const Bytes jpeg{0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  const Bytes three{0xFF, 0xD8, 0xD9};
  const Bytes not_jpeg{0xFF, 0xD8, 0x00, 0xFF, 0xD8};
  // Holds 5120 bytes, which is 4 rows at a 1280-byte stride. Width 640 at 2 bytes per pixel fills
  // each row exactly, while width 641 needs 1282 bytes per row. Height 5 needs 6400 bytes in all.
  const Bytes depth(1280 * 4, 0);
  struct Case {
    const char* name;
    kvz_stream_profile profile;
    const Bytes* payload;
    // The role the caller selected for this member. Case "wrong role" passes 3 for a profile of
    // kind 2, which is refused.
    std::uint32_t expected;
    const char* text;  // nullptr: accepted
  };
  const std::vector<Case> cases{
      {"depth, stride 1280, width 640", profile(1, 1, 640, 4, 1280), &depth, 1, nullptr},
      {"depth, stride 1280, width 641", profile(1, 1, 641, 4, 1280), &depth, 1,
       "Depth16 payload does not match its stride and geometry"},
      {"depth, length short of height × stride", profile(1, 1, 640, 5, 1280), &depth, 1,
       "Depth16 payload does not match its stride and geometry"},
      {"left IR JPEG", profile(2, 2, 640, 400), &jpeg, 2, nullptr},
      {"pseudo colour JPEG", profile(4, 6, 640, 400), &jpeg, 4, nullptr},
      {"a 3-byte JPEG", profile(3, 2, 640, 400), &three, 3, "MJPEG member is shorter than a JPEG envelope"},
      {"no end marker", profile(3, 2, 640, 400), &not_jpeg, 3, "MJPEG member is shorter than a JPEG envelope"},
      {"wrong role", profile(2, 2, 640, 400), &jpeg, 3,
       "SDK strict FrameSet member does not match its selected role or geometry"},
      {"zero width", profile(2, 2, 0, 400), &jpeg, 2,
       "SDK strict FrameSet member does not match its selected role or geometry"},
      {"grey JPEG on the colour stream", profile(4, 2, 640, 400), &jpeg, 4,
       "SDK strict FrameSet member uses an unsupported Pelvaron format"},
      {"uncompressed grey IR", profile(2, 4, 640, 400), &jpeg, 2,
       "SDK strict FrameSet member uses an unsupported Pelvaron format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = stream_frame_from_sdk(c.profile, c.payload->data(), c.payload->size(), c.expected);
    if (c.text == nullptr) {
      // On an unexpected refusal, the streamed error text names the cause.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // ASSERT, not EXPECT, so error() is never read from an accepted result.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.text);
    }
  }
}

}  // namespace
}  // namespace live
