#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>

#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "calib/image.h"
#include "calib/testing/jpeg_claim.h"
#include "tests/support/peak_memory.h"

namespace calib {
namespace {

using Bytes = std::vector<std::uint8_t>;
using lq::testing::peak_growth_kib;
using testing::claiming;

void append_to(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG whose rows `row` fills, one at a time (16-bit samples big-endian).
Bytes png_from_rows(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type, int interlace,
                    const std::function<void(std::uint32_t y, Bytes& row)>& row, bool header_only = false) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_to, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, colour_type, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (!header_only) {
    // An interlaced picture is written whole once for each of its passes.
    const int passes = png_set_interlace_handling(png);
    Bytes bytes;
    for (int pass = 0; pass < passes; ++pass)
      for (std::uint32_t y = 0; y < height; ++y) {
        bytes.clear();
        row(y, bytes);
        png_write_row(png, bytes.data());
      }
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG from raw samples (16-bit samples given as values, written big-endian).
Bytes make_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
               const std::vector<std::uint32_t>& samples, bool header_only = false,
               int interlace = PNG_INTERLACE_NONE) {
  const std::size_t per_row = header_only ? 0 : samples.size() / height;
  return png_from_rows(
      width, height, bit_depth, colour_type, interlace,
      [&](std::uint32_t y, Bytes& row) {
        for (std::size_t i = 0; i < per_row; ++i) {
          const std::uint32_t v = samples[y * per_row + i];
          if (bit_depth == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
          row.push_back(static_cast<std::uint8_t>(v & 0xff));
        }
      },
      header_only);
}

Bytes make_jpeg(int width, int height, const Bytes& samples, bool grey, int subsampling = TJSAMP_444,
                int flags = 0) {
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, samples.data(), width, 0, height, grey ? TJPF_GRAY : TJPF_RGB, &jpeg, &size,
              grey ? TJSAMP_GRAY : subsampling, 95, flags);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

std::string error_text(const std::expected<GrayImage, CalibError>& result) {
  return result ? std::string("(decoded)") : to_text(result.error());
}

TEST(DecodeGrayscale, SixteenBitGreyRoundsByTheRule) {
  const auto png = make_png(5, 1, 16, PNG_COLOR_TYPE_GRAY, {0, 127, 128, 32768, 65535});
  const auto image = decode_grayscale_image(png);
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(image->width, 5u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(image->pixels, (Bytes{0, 0, 0, 128, 255}));
}

TEST(DecodeGrayscale, ColourPixelsUseRec709Weights) {
  struct Case {
    std::vector<std::uint32_t> rgb;
    std::uint8_t grey;
  } cases[] = {
      {{255, 0, 0}, 54}, {{0, 255, 0}, 182}, {{0, 0, 255}, 18}, {{255, 255, 255}, 255}, {{128, 128, 128}, 128},
      {{0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    const auto image = decode_grayscale_image(make_png(1, 1, 8, PNG_COLOR_TYPE_RGB, c.rgb));
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(image->pixels[0], c.grey) << c.rgb[0] << "," << c.rgb[1] << "," << c.rgb[2];
    // The same colour at 16 bits per channel gives the same grey.
    std::vector<std::uint32_t> wide;
    for (auto v : c.rgb) wide.push_back(v * 257);
    const auto deep = decode_grayscale_image(make_png(1, 1, 16, PNG_COLOR_TYPE_RGB, wide));
    ASSERT_TRUE(deep) << error_text(deep);
    EXPECT_EQ(deep->pixels[0], c.grey);
  }
}

TEST(DecodeGrayscale, AlphaIsDroppedNotComposited) {
  const auto rgba = decode_grayscale_image(make_png(2, 1, 8, PNG_COLOR_TYPE_RGBA, {255, 0, 0, 0, 0, 255, 0, 0}));
  ASSERT_TRUE(rgba) << error_text(rgba);
  EXPECT_EQ(rgba->pixels, (Bytes{54, 182}));
  const auto grey_alpha = decode_grayscale_image(make_png(2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {77, 0, 200, 255}));
  ASSERT_TRUE(grey_alpha) << error_text(grey_alpha);
  EXPECT_EQ(grey_alpha->pixels, (Bytes{77, 200}));
  const auto wide_alpha =
      decode_grayscale_image(make_png(1, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, {32768, 0}));
  ASSERT_TRUE(wide_alpha);
  EXPECT_EQ(wide_alpha->pixels, (Bytes{128}));
}

TEST(DecodeGrayscale, PngAndJpegOfTheSameGreyContentAgree) {
  Bytes grey(64 * 48);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>((i * 7) % 251);
  std::vector<std::uint32_t> samples(grey.begin(), grey.end());
  const auto from_png = decode_grayscale_image(make_png(64, 48, 8, PNG_COLOR_TYPE_GRAY, samples));
  const auto from_jpeg = decode_grayscale_image(make_jpeg(64, 48, grey, true));
  ASSERT_TRUE(from_png) << error_text(from_png);
  ASSERT_TRUE(from_jpeg) << error_text(from_jpeg);
  EXPECT_EQ(from_png->pixels, grey);
  EXPECT_EQ(from_jpeg->width, 64u);
  EXPECT_EQ(from_jpeg->height, 48u);
}

// Colour is weighted as it comes, a row at a time: every sampling and both
// codings give what the decoder's whole RGB picture, weighted, gives.
TEST(DecodeGrayscale, ColourJpegIsDecodedToRgbAndWeighted) {
  const struct {
    int width, height, subsampling;
  } layouts[] = {{16, 8, TJSAMP_444}, {37, 23, TJSAMP_444}, {37, 23, TJSAMP_422}, {37, 23, TJSAMP_420},
                 {37, 23, TJSAMP_440}, {37, 23, TJSAMP_411}};
  for (const auto& layout : layouts)
    for (const int flags : {0, TJFLAG_PROGRESSIVE}) {
      SCOPED_TRACE(::testing::Message() << layout.width << "x" << layout.height << " sampling " << layout.subsampling
                                        << (flags != 0 ? " progressive" : " baseline"));
      const std::size_t count = std::size_t(layout.width) * std::size_t(layout.height);
      Bytes rgb(count * 3);
      for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 37) % 256);
      const auto jpeg = make_jpeg(layout.width, layout.height, rgb, false, layout.subsampling, flags);
      // The decoder's own RGB output, weighted here, is the expected grey.
      tjhandle tj = tjInitDecompress();
      Bytes decoded(rgb.size());
      ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), decoded.data(), layout.width, 0, layout.height, TJPF_RGB,
                              TJFLAG_ACCURATEDCT),
                0);
      tjDestroy(tj);
      const auto image = decode_grayscale_image(jpeg);
      ASSERT_TRUE(image) << error_text(image);
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(image->pixels[i], luminance_byte(decoded[3 * i] / 255.0f, decoded[3 * i + 1] / 255.0f,
                                                   decoded[3 * i + 2] / 255.0f))
            << "pixel " << i;
    }
}

// Interlaced pictures come as seven reduced pictures, small ones with empty
// passes; each pixel lands at its place.
TEST(DecodeGrayscale, InterlacedPngsGiveTheGreyOfTheirPlainTwins) {
  const struct {
    const char* name;
    int bit_depth, colour_type, channels;
  } layouts[] = {{"grey", 8, PNG_COLOR_TYPE_GRAY, 1},
                 {"grey with alpha", 8, PNG_COLOR_TYPE_GRAY_ALPHA, 2},
                 {"16-bit grey", 16, PNG_COLOR_TYPE_GRAY, 1},
                 {"RGB", 8, PNG_COLOR_TYPE_RGB, 3},
                 {"16-bit RGBA", 16, PNG_COLOR_TYPE_RGB_ALPHA, 4}};
  std::mt19937 random(11);
  for (const auto& layout : layouts)
    for (const auto& [width, height] : {std::pair{13u, 11u}, std::pair{1u, 1u}, std::pair{2u, 9u}, std::pair{9u, 2u}}) {
      SCOPED_TRACE(::testing::Message() << layout.name << " " << width << "x" << height);
      std::vector<std::uint32_t> samples(std::size_t{width} * height * static_cast<std::size_t>(layout.channels));
      for (auto& v : samples) v = random() % (layout.bit_depth == 16 ? 65536 : 256);
      const auto plain = decode_grayscale_image(make_png(width, height, layout.bit_depth, layout.colour_type, samples));
      const auto interlaced = decode_grayscale_image(
          make_png(width, height, layout.bit_depth, layout.colour_type, samples, false, PNG_INTERLACE_ADAM7));
      ASSERT_TRUE(plain) << error_text(plain);
      ASSERT_TRUE(interlaced) << error_text(interlaced);
      EXPECT_EQ(interlaced->pixels, plain->pixels);
    }
}

TEST(DecodeGrayscale, RefusesOtherFormatsAndGarbage) {
  std::mt19937 random(7);
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  noise[0] = 0x12;  // no signature by chance
  auto png = make_png(4, 4, 8, PNG_COLOR_TYPE_GRAY, std::vector<std::uint32_t>(16, 9));
  Bytes truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  Bytes corrupt = png;
  corrupt[png.size() - 20] ^= 0xff;  // inside IDAT: checksum or inflate fails
  const struct {
    const char* name;
    Bytes bytes;
    const char* text;  // exact, or null for the prefix only
  } cases[] = {
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'},
       "Image read failed: <in-memory bytes>: the image format GIF is not supported (only PNG and JPEG are decoded)"},
      {"bmp", {'B', 'M', 0x3a, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0},
       "Image read failed: <in-memory bytes>: the image format BMP is not supported (only PNG and JPEG are decoded)"},
      {"tiff", {'I', 'I', 42, 0, 8, 0, 0, 0},
       "Image read failed: <in-memory bytes>: the image format TIFF is not supported (only PNG and JPEG are decoded)"},
      {"tiff big-endian", {'M', 'M', 0, 42, 0, 0, 0, 8},
       "Image read failed: <in-memory bytes>: the image format TIFF is not supported (only PNG and JPEG are decoded)"},
      {"empty", {}, "Image read failed: <in-memory bytes>: the image format could not be determined"},
      {"random", noise, "Image read failed: <in-memory bytes>: the image format could not be determined"},
      {"truncated png", truncated, nullptr},
      {"corrupt png", corrupt, nullptr},
      {"truncated jpeg", {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F'}, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = decode_grayscale_image(c.bytes);
    ASSERT_FALSE(result) << c.name;
    ASSERT_TRUE(std::holds_alternative<ImageRead>(result.error())) << c.name;
    if (c.text != nullptr) EXPECT_EQ(to_text(result.error()), c.text) << c.name;
    else EXPECT_TRUE(to_text(result.error()).starts_with("Image read failed: <in-memory bytes>: corrupt")) << c.name << ": " << to_text(result.error());
  }
}

// A header and an empty IDAT chunk: enough for the decoder to learn the size.
Bytes header_and_empty_idat(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type) {
  auto png = make_png(width, height, bit_depth, colour_type, {}, true);
  const std::uint8_t idat[] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
  png.insert(png.end(), std::begin(idat), std::end(idat));
  const auto crc = static_cast<std::uint32_t>(crc32(0, idat + 4, 4));
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
  return png;
}

TEST(DecodeGrayscale, RefusesPicturesBeyondTheDecoderLimit) {
  const auto result = decode_grayscale_image(header_and_empty_idat(20000, 20000, 16, PNG_COLOR_TYPE_RGB_ALPHA));
  ASSERT_FALSE(result);
  EXPECT_EQ(to_text(result.error()),
            "Image read failed: <in-memory bytes>: memory limit exceeded: decoding 20000x20000 pixels needs 3200000000 "
            "bytes, the limit is 536870912 bytes");
}

// Decodes `bytes`, which must be refused with a text containing `reason`
// before the picture's buffer is made: the call's peak stays small.
void expect_refused_early(const char* name, const Bytes& bytes, std::string_view reason) {
  SCOPED_TRACE(name);
  std::expected<GrayImage, CalibError> result;
  const auto start = std::chrono::steady_clock::now();
  const long growth = peak_growth_kib([&] { result = decode_grayscale_image(bytes); });
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%s, %zu bytes: peak memory +%ld KiB, %.1f ms\n", name, bytes.size(), growth, took.count());
  ASSERT_FALSE(result);
  const std::string text = to_text(result.error());
  EXPECT_TRUE(text.starts_with("Image read failed: <in-memory bytes>: ")) << text;
  EXPECT_NE(text.find(reason), std::string::npos) << text;
  EXPECT_LT(growth, 32 * 1024) << text;
}

// A few dozen bytes that declare a picture within the memory limit cannot
// hold its samples: deflate expands at most about 1032 times, so the refusal
// comes before the picture's buffer is made, not after it was filled.
TEST(DecodeGrayscale, DataTooShortForItsHeaderIsRefusedBeforeTheBuffer) {
  const struct {
    const char* name;
    Bytes png;
  } cases[] = {
      {"grey 23000x23000 (529 MB of samples)", header_and_empty_idat(23000, 23000, 8, PNG_COLOR_TYPE_GRAY)},
      {"16-bit RGBA 8000x4000 (256 MB)", header_and_empty_idat(8000, 4000, 16, PNG_COLOR_TYPE_RGB_ALPHA)},
  };
  for (const auto& c : cases) expect_refused_early(c.name, c.png, "");
  // Data at deflate's best still decodes: the bound is deflate's, not a guess.
  const std::uint32_t side = 3000;
  const Bytes black = make_png(side, side, 8, PNG_COLOR_TYPE_GRAY, std::vector<std::uint32_t>(side * side, 0));
  ASSERT_LT(black.size() * 500, std::size_t{side} * side);
  const auto decoded = decode_grayscale_image(black);
  ASSERT_TRUE(decoded) << to_text(decoded.error());
  EXPECT_EQ(decoded->width, side);
}

// libjpeg sizes its output from the header alone and pads data that runs
// out with zeros, so a few hundred bytes made it fill and decode a whole
// claimed picture before the missing data was reported; progressive and
// multi-scan pictures add a whole-image coefficient buffer of two bytes a
// sample. Both are weighed before anything is decoded.
Bytes with_zeros_after(Bytes jpeg, std::size_t count) {
  jpeg.insert(jpeg.end(), count, 0);
  return jpeg;
}

TEST(DecodeGrayscale, JpegClaimingMoreThanItsDataOrTheLimitIsRefusedBeforeTheBuffer) {
  const Bytes grey(16 * 16, 128);
  Bytes colour(16 * 16 * 3);
  for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<std::uint8_t>(i * 13);
  const Bytes baseline_grey = make_jpeg(16, 16, grey, true);
  const Bytes progressive_grey = make_jpeg(16, 16, grey, true, TJSAMP_GRAY, TJFLAG_PROGRESSIVE);
  constexpr const char* too_short = "cannot hold the";
  constexpr const char* over_limit = "memory limit exceeded";
  const struct {
    const char* name;
    Bytes jpeg;
    const char* reason;
  } cases[] = {
      {"baseline grey claiming 22000x22000", claiming(baseline_grey, {22000, 22000}), too_short},
      // libjpeg reads nothing past the end-of-image marker, so what follows
      // it is no data the picture has.
      {"baseline grey claiming 22000x22000 with 950 kB of zeros after its end",
       with_zeros_after(claiming(baseline_grey, {22000, 22000}), 950'000), too_short},
      {"baseline colour 4:2:0 claiming 13000x13000",
       claiming(make_jpeg(16, 16, colour, false, TJSAMP_420), {13000, 13000}), too_short},
      {"progressive grey claiming 12000x12000", claiming(progressive_grey, {12000, 12000}), too_short},
      // 484 MB of samples and 968 MB of coefficients.
      {"progressive grey claiming 22000x22000", claiming(progressive_grey, {22000, 22000}), over_limit},
      // Enough data for its 3 million blocks; 196 MB of samples and 392 MB
      // of coefficients.
      {"progressive grey claiming 14000x14000 with 400 kB of data",
       claiming(progressive_grey, {14000, 14000, 400'000}), over_limit},
      {"progressive arithmetic grey claiming 22000x22000",
       claiming(progressive_grey, {22000, 22000, 0, 0xca}), over_limit},
      // 243 MB of samples and 486 MB of coefficients, as only the first of
      // three components comes in the first scan.
      {"baseline colour 4:4:4 with luma alone in its first scan, claiming 9000x9000",
       claiming(make_jpeg(16, 16, colour, false), {9000, 9000, 480'000, 0, 1}), over_limit},
  };
  for (const auto& c : cases) expect_refused_early(c.name, c.jpeg, c.reason);
}

// Flat pictures have the least data a real encoder makes for their size:
// a progressive one spends little more than a bit a block in each of its two
// DC scans. Large ones of every layout still decode.
TEST(DecodeGrayscale, LargeJpegsWithTheLeastDataStillDecode) {
  constexpr int width = 4000, height = 3000;
  const Bytes grey(std::size_t{width} * height, 90);
  const Bytes colour(std::size_t{width} * height * 3, 90);
  const struct {
    const char* name;
    bool grey;
    int subsampling;
  } layouts[] = {{"grey", true, TJSAMP_GRAY}, {"colour 4:4:4", false, TJSAMP_444}, {"colour 4:2:0", false, TJSAMP_420}};
  for (const auto& layout : layouts)
    for (const int flags : {0, TJFLAG_PROGRESSIVE}) {
      SCOPED_TRACE(std::string(layout.name) + (flags != 0 ? " progressive" : " baseline"));
      const Bytes jpeg = make_jpeg(width, height, layout.grey ? grey : colour, layout.grey, layout.subsampling, flags);
      std::printf("%s%s %dx%d: %zu bytes\n", layout.name, flags != 0 ? " progressive" : " baseline", width, height,
                  jpeg.size());
      const auto image = decode_grayscale_image(jpeg);
      ASSERT_TRUE(image) << to_text(image.error());
      EXPECT_EQ(image->width, std::uint32_t{width});
      EXPECT_EQ(image->height, std::uint32_t{height});
      EXPECT_EQ(image->pixels[std::size_t{width} * height / 2], 90);
    }
}

// A flat colour picture of any size, encoded a row at a time, so the test
// never holds its samples whole. libjpeg's own error handler ends the test
// program, which an encoder of a flat picture in memory never meets.
Bytes flat_colour_jpeg(std::uint32_t width, std::uint32_t height, const std::array<std::uint8_t, 3>& colour) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  Bytes row;
  for (std::uint32_t x = 0; x < width; ++x) row.insert(row.end(), colour.begin(), colour.end());
  while (info.next_scanline < height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

Bytes flat_colour_png(std::uint32_t width, std::uint32_t height, const std::array<std::uint8_t, 3>& colour) {
  Bytes flat;
  for (std::uint32_t x = 0; x < width; ++x) flat.insert(flat.end(), colour.begin(), colour.end());
  return png_from_rows(width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                       [&](std::uint32_t, Bytes& row) { row = flat; });
}

// The limit weighs the decoded samples, three bytes a pixel for colour, and
// the decoder holds no more than that at its peak. A 13377x13377 colour
// picture has 537 MB of samples, just within the limit; held whole beside
// its grey picture they came to 716 MB.
TEST(DecodeGrayscale, ColourPicturesDecodeWithinTheLimitTheirSamplesAreWeighedAgainst) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer shadows every byte the decoder touches, and the kernel's
  // high-water mark counts the shadow too (about five times the picture);
  // the default and AddressSanitizer builds weigh the decoder itself.
  GTEST_SKIP() << "ThreadSanitizer's shadow memory counts against the peak";
#endif
  constexpr std::uint32_t side = 13377;
  static_assert(std::uint64_t{side} * side * 3 <= kDecoderMemoryLimit);
  const std::array<std::uint8_t, 3> colour = {200, 100, 30};
  const std::uint8_t grey = luminance_byte(200 / 255.0f, 100 / 255.0f, 30 / 255.0f);
  const struct {
    const char* name;
    Bytes bytes;
    int tolerance;  // JPEG's colour conversion may move a channel by a step
  } pictures[] = {{"JPEG", flat_colour_jpeg(side, side, colour), 2}, {"PNG", flat_colour_png(side, side, colour), 0}};
  for (const auto& picture : pictures) {
    SCOPED_TRACE(picture.name);
    std::expected<GrayImage, CalibError> image;
    const auto start = std::chrono::steady_clock::now();
    const long growth = peak_growth_kib([&] { image = decode_grayscale_image(picture.bytes); });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("colour %s %ux%u, %zu bytes: peak memory +%ld KiB, %.1f s\n", picture.name, side, side,
                picture.bytes.size(), growth, took.count());
    ASSERT_TRUE(image) << to_text(image.error());
    EXPECT_EQ(image->width, side);
    EXPECT_EQ(image->height, side);
    EXPECT_NEAR(image->pixels[image->pixels.size() / 2], grey, picture.tolerance);
    EXPECT_LE(growth, static_cast<long>(kDecoderMemoryLimit / 1024));
  }
}

TEST(DecodeGrayscale, SizeChecksOfTheRecord) {
  EXPECT_EQ(to_text(make_gray_image(0, 3, {}).error()), "Invalid grayscale image size: 0 × 3");
  EXPECT_EQ(to_text(make_gray_image(2, 3, Bytes(5)).error()),
            "Grayscale image size mismatch: width 2 × height 3 needs 6 bytes, but only 5 bytes are present");
  EXPECT_TRUE(make_gray_image(2, 3, Bytes(6)));
}

TEST(DecodeGrayscale, BatchKeepsTheInputOrder) {
  std::vector<Bytes> encoded;
  for (std::uint32_t v = 0; v < 12; ++v) encoded.push_back(make_png(1, 1, 8, PNG_COLOR_TYPE_GRAY, {v * 20}));
  encoded.push_back({'x'});
  std::vector<std::span<const std::uint8_t>> views(encoded.begin(), encoded.end());
  const auto results = decode_grayscale_images(views, 4);
  ASSERT_EQ(results.size(), 13u);
  for (std::uint32_t v = 0; v < 12; ++v) {
    ASSERT_TRUE(results[v]);
    EXPECT_EQ(results[v]->pixels[0], v * 20);
  }
  EXPECT_FALSE(results[12]);
}

}  // namespace
}  // namespace calib
