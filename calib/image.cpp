#include "calib/image.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>

#include "calib/parallel.h"

namespace calib {

namespace {

enum class Format { png, jpeg, gif, bmp, tiff, webp, ico, unknown };

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

Format recognise(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return Format::png;
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return Format::jpeg;
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return Format::gif;
  if (starts_with(bytes, "BM"sv)) return Format::bmp;
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv)) return Format::tiff;
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return Format::webp;
  if (starts_with(bytes, "\0\0\1\0"sv)) return Format::ico;
  return Format::unknown;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::gif: return "GIF";
    case Format::bmp: return "BMP";
    case Format::tiff: return "TIFF";
    case Format::webp: return "WebP";
    case Format::ico: return "ICO";
    default: return "unknown";
  }
}

CalibError read_error(std::string source) { return ImageRead{kInMemorySource, std::move(source)}; }

// `needed` is what the decoder holds at its peak for a picture of that size.
std::expected<void, CalibError> check_memory_limit(std::uint64_t width, std::uint64_t height, std::uint64_t needed) {
  if (needed > kDecoderMemoryLimit)
    return std::unexpected(read_error(fmt::format(
        "memory limit exceeded: decoding {}x{} pixels needs {} bytes, the limit is {} bytes", width, height, needed,
        kDecoderMemoryLimit)));
  return {};
}

// --- PNG ---------------------------------------------------------------

struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = {};
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

void png_fail(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// Deflate's best: a 258-byte match in two bits.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

struct PngLayout {
  std::uint32_t width = 0, height = 0;
  int channels = 0;      // after palette expansion
  int bit_depth = 0;     // 8 or 16
  bool colour = false;   // RGB(A) versus grey(+alpha)
};

std::expected<void, CalibError> check_png_memory(const PngLayout& layout) {
  // PNG dimensions are below 2^32 and there are at most four 2-byte
  // samples a pixel, so the product cannot overflow 64 bits.
  const std::uint64_t bytes_per_sample = layout.bit_depth == 16 ? 2 : 1;
  return check_memory_limit(layout.width, layout.height,
                            std::uint64_t{layout.width} * layout.height * static_cast<std::uint64_t>(layout.channels) *
                                bytes_per_sample);
}

std::uint8_t sixteen_to_eight(std::uint32_t v) { return static_cast<std::uint8_t>((v + 128) / 257); }

// The grey byte of pixel `i` of a decoded row, by the decoded sample layout.
std::uint8_t png_grey(const std::uint8_t* row, std::size_t i, const PngLayout& layout) {
  const bool wide = layout.bit_depth == 16;
  const auto sample = [&](int channel) -> std::uint32_t {
    const std::size_t index = i * static_cast<std::size_t>(layout.channels) + static_cast<std::size_t>(channel);
    if (!wide) return row[index];
    return (std::uint32_t{row[2 * index]} << 8) | row[2 * index + 1];  // PNG stores big-endian
  };
  if (!layout.colour) return wide ? sixteen_to_eight(sample(0)) : static_cast<std::uint8_t>(sample(0));
  const float scale = wide ? 1.0f / 65535.0f : 1.0f / 255.0f;
  return luminance_byte(static_cast<float>(sample(0)) * scale, static_cast<float>(sample(1)) * scale,
                        static_cast<float>(sample(2)) * scale);
}

// Decodes into `grey` a row at a time through `row`, so the decoded samples
// are never held whole beside the grey picture. An interlaced picture comes
// as its seven reduced pictures, whose pixels each land at their place.
// libpng long-jumps out on error, so everything that owns memory lives in
// the caller's frame.
bool png_decode(PngSource& source, PngLayout& layout, std::vector<std::uint8_t>& grey, std::vector<std::uint8_t>& row,
                bool& over_limit) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_fail, png_warn);
  if (png == nullptr) {
    std::snprintf(source.message, sizeof source.message, "cannot create the PNG decoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(source.message, sizeof source.message, "cannot create the PNG decoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, png_read_from_memory);
  png_read_info(png, info);
  // As stored, before any expansion below.
  const std::uint64_t stored_bits_per_pixel =
      std::uint64_t{png_get_bit_depth(png, info)} * std::uint64_t{png_get_channels(png, info)};
  const int colour_type = png_get_color_type(png, info);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_read_update_info(png, info);

  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.channels = png_get_channels(png, info);
  layout.bit_depth = png_get_bit_depth(png, info);
  layout.colour = (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) != 0;
  if (!check_png_memory(layout)) {
    over_limit = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The header alone sizes the buffer, so a few bytes could claim hundreds of
  // megabytes that are then filled with zeros before the data runs out.
  // Deflate expands at most about 1032 times, so data shorter than the
  // stored samples over that cannot hold the picture. The rest of the input
  // bounds the compressed data from above (the reader stands at the first
  // IDAT chunk's data), so no picture that can be decoded is refused.
  const std::uint64_t stored_bytes =
      std::uint64_t{layout.width} * layout.height * stored_bits_per_pixel / 8;  // bounded by the limit above
  if ((source.bytes.size() - source.offset) * kDeflateMaxRatio < stored_bytes) {
    std::snprintf(source.message, sizeof source.message,
                  "the compressed data (at most %zu bytes) cannot hold %ux%u pixels",
                  source.bytes.size() - source.offset, layout.width, layout.height);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  grey.resize(std::size_t{layout.width} * layout.height);
  row.resize(png_get_rowbytes(png, info));
  const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
  // The rows of a plain 8-bit grey picture are the grey picture's own.
  const bool grey_rows = !interlaced && layout.channels == 1 && layout.bit_depth == 8;
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const std::uint32_t columns = interlaced ? PNG_PASS_COLS(layout.width, pass) : layout.width;
    const std::uint32_t rows = interlaced ? PNG_PASS_ROWS(layout.height, pass) : layout.height;
    if (columns == 0 || rows == 0) continue;  // libpng skips an empty pass too
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::size_t y = interlaced ? PNG_ROW_FROM_PASS_ROW(r, pass) : r;
      if (grey_rows) {
        png_read_row(png, grey.data() + y * layout.width, nullptr);
        continue;
      }
      png_read_row(png, row.data(), nullptr);
      for (std::uint32_t c = 0; c < columns; ++c) {
        const std::size_t x = interlaced ? PNG_COL_FROM_PASS_COL(c, pass) : c;
        grey[y * layout.width + x] = png_grey(row.data(), c, layout);
      }
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::expected<GrayImage, CalibError> decode_png(std::span<const std::uint8_t> bytes) {
  PngSource source{bytes};
  PngLayout layout;
  std::vector<std::uint8_t> grey;
  std::vector<std::uint8_t> row;
  bool over_limit = false;
  if (!png_decode(source, layout, grey, row, over_limit)) {
    if (over_limit) return std::unexpected(check_png_memory(layout).error());
    return std::unexpected(read_error(fmt::format("corrupt PNG data: {}", source.message)));
  }
  return make_gray_image(layout.width, layout.height, std::move(grey));
}

// --- JPEG --------------------------------------------------------------

struct TurboJpeg {
  tjhandle handle = tjInitDecompress();
  TurboJpeg() = default;
  TurboJpeg(const TurboJpeg&) = delete;
  TurboJpeg& operator=(const TurboJpeg&) = delete;
  ~TurboJpeg() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

// What libjpeg commits to before it reads any coefficient: the frame header
// and the header of the first scan.
struct JpegLayout {
  std::uint8_t frame_marker = 0;  // SOF0 to SOF15: the coding process
  std::uint32_t width = 0, height = 0;
  struct Component {
    std::uint32_t h = 1, v = 1;  // sampling factors, 1 to 4
  };
  std::vector<Component> components;
  std::size_t components_in_first_scan = 0;
  // From the end of the first scan's header to the end-of-image marker (or
  // the end of the input when it has none): an upper bound on the
  // entropy-coded data of every scan.
  std::size_t scan_bytes = 0;
};

// One step of the marker walk libjpeg's reader makes: stray bytes and fill
// bytes before a marker are skipped. None when the data ends first; `at`
// moves past the marker's code.
struct JpegMarker {
  std::uint8_t code = 0;
  std::size_t start = 0;  // the offset of its first 0xFF
};
std::optional<JpegMarker> next_jpeg_marker(std::span<const std::uint8_t> bytes, std::size_t& at) {
  while (at < bytes.size() && bytes[at] != 0xff) ++at;
  const std::size_t start = at;
  while (at < bytes.size() && bytes[at] == 0xff) ++at;
  if (at >= bytes.size()) return std::nullopt;
  return JpegMarker{bytes[at++], start};
}

// A stuffed zero, TEM and the restart markers carry no segment.
bool carries_no_segment(std::uint8_t code) { return code == 0x00 || code == 0x01 || (code >= 0xd0 && code <= 0xd7); }

// The payload of the segment at `at` (just past its marker's code); `at`
// moves past it.
std::expected<std::span<const std::uint8_t>, std::string> read_jpeg_segment(std::span<const std::uint8_t> bytes,
                                                                            std::size_t& at) {
  if (bytes.size() - at < 2) return std::unexpected("the data ends inside a marker");
  const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
  if (length < 2 || length > bytes.size() - at) return std::unexpected("a marker segment runs past the data");
  const auto segment = bytes.subspan(at + 2, length - 2);
  at += length;
  return segment;
}

// Where the picture's data ends: libjpeg stops at the end-of-image marker,
// so whatever follows it (zeros appended to a short picture) is no data any
// scan reads. Entropy-coded data escapes every 0xFF it holds, and the
// segments between scans are skipped by their lengths, so an 0xFF 0xD9 in
// their payload is not taken for the marker. A walk that cannot go on
// counts to the end of the input, which stays an upper bound.
std::size_t end_of_image(std::span<const std::uint8_t> bytes, std::size_t at) {
  for (;;) {
    const auto marker = next_jpeg_marker(bytes, at);
    if (!marker) return bytes.size();
    if (marker->code == 0xd9) return marker->start;
    if (carries_no_segment(marker->code)) continue;
    if (!read_jpeg_segment(bytes, at)) return bytes.size();
  }
}

// Walks the markers as libjpeg's reader does. On data whose header libjpeg
// has accepted, a failure here is corrupt data libjpeg would meet later;
// jpeg_frame_size reads any bytes with it, and takes a failure for no size.
std::expected<JpegLayout, std::string> read_jpeg_layout(std::span<const std::uint8_t> bytes) {
  JpegLayout layout;
  std::size_t at = 2;  // past SOI
  for (;;) {
    const auto next = next_jpeg_marker(bytes, at);
    if (!next) return std::unexpected("the data ends before the first scan");
    const std::uint8_t marker = next->code;
    if (carries_no_segment(marker)) continue;
    const auto read = read_jpeg_segment(bytes, at);
    if (!read) return std::unexpected(read.error());
    const std::span<const std::uint8_t> segment = *read;
    // SOF0 to SOF15, without DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      if (segment.size() < 6 || segment.size() != 6 + 3 * std::size_t{segment[5]} || segment[5] == 0)
        return std::unexpected("bad frame header");
      layout.frame_marker = marker;
      layout.height = std::uint32_t{segment[1]} << 8 | segment[2];
      layout.width = std::uint32_t{segment[3]} << 8 | segment[4];
      layout.components.clear();
      for (std::size_t i = 0; i < segment[5]; ++i) {
        const std::uint8_t factors = segment[6 + 3 * i + 1];
        const JpegLayout::Component component{std::uint32_t{factors} >> 4, std::uint32_t{factors} & 0x0fu};
        if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4)
          return std::unexpected("bad sampling factors");
        layout.components.push_back(component);
      }
    } else if (marker == 0xda) {
      if (layout.components.empty() || segment.empty()) return std::unexpected("a scan before the frame header");
      layout.components_in_first_scan = segment[0];
      layout.scan_bytes = end_of_image(bytes, at) - at;
      return layout;
    }
  }
}

struct JpegCost {
  std::uint64_t blocks = 0;             // 8x8 blocks of all components
  std::uint64_t coefficient_bytes = 0;  // libjpeg's whole-image coefficient buffer, where it keeps one
};

JpegCost jpeg_cost(const JpegLayout& layout) {
  std::uint32_t h_max = 1, v_max = 1;
  for (const auto& c : layout.components) {
    h_max = std::max(h_max, c.h);
    v_max = std::max(v_max, c.v);
  }
  const auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
  JpegCost cost;
  // Sized as libjpeg sizes them: a component's share of the picture in whole
  // blocks, its buffer padded to whole MCUs, 64 two-byte coefficients a
  // block. Dimensions below 2^16 and at most 255 components cannot overflow.
  for (const auto& c : layout.components) {
    const std::uint64_t across = ceil_div(std::uint64_t{layout.width} * c.h, 8 * h_max);
    const std::uint64_t down = ceil_div(std::uint64_t{layout.height} * c.v, 8 * v_max);
    cost.blocks += across * down;
    cost.coefficient_bytes += ceil_div(across, c.h) * c.h * ceil_div(down, c.v) * c.v * 64 * 2;
  }
  return cost;
}

// The header alone sizes the output, and libjpeg fills a short input with
// zeros (and only warns at the end), so a few hundred bytes could cost
// hundreds of megabytes and seconds before they are refused.
std::expected<void, CalibError> check_jpeg_cost(std::span<const std::uint8_t> bytes, int channels) {
  const auto layout = read_jpeg_layout(bytes);
  if (!layout) return std::unexpected(read_error(fmt::format("corrupt JPEG data: {}", layout.error())));
  const JpegCost cost = jpeg_cost(*layout);
  const std::uint8_t process = layout->frame_marker & 0x0fu;
  const bool progressive = process == 0x2 || process == 0x6 || process == 0xa || process == 0xe;
  const bool arithmetic = process >= 0x9;
  // A progressive picture, or one whose first scan leaves components to
  // later scans, is gathered in a whole-image coefficient buffer that libjpeg
  // makes before it reads the first coefficient.
  const bool buffered = progressive || layout->components_in_first_scan < layout->components.size();
  const std::uint64_t needed = std::uint64_t{layout->width} * layout->height * static_cast<std::uint64_t>(channels) +
                               (buffered ? cost.coefficient_bytes : 0);
  if (auto limit = check_memory_limit(layout->width, layout->height, needed); !limit) return limit;
  // Huffman codes are at least one bit long, and the first scan of each
  // component codes a DC difference for every one of its blocks. Arithmetic
  // coding can spend less than a bit on a block, so it has no such floor.
  if (!arithmetic && layout->scan_bytes * 8 < cost.blocks)
    return std::unexpected(read_error(fmt::format(
        "corrupt JPEG data: the entropy-coded data (at most {} bytes) cannot hold the {} blocks of {}x{} pixels",
        layout->scan_bytes, cost.blocks, layout->width, layout->height)));
  return {};
}

// libjpeg's error manager: an error long-jumps back with its text. A
// warning is corrupt data that libjpeg papers over (data that runs out is
// read as zeros, a scan cut short) and is refused like an error, at once
// rather than after the rest of the picture, with the same first text.
struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Trace messages (level 0 and up) are dropped.
void jpeg_message(j_common_ptr info, int level) {
  if (level < 0) jpeg_fail(info);
}

// Decodes the picture into `grey` (width × height bytes) a row at a time: a
// grey picture straight into it, a colour one as RGB into `rgb_row` (one
// row), weighted into grey before the next row comes, so the RGB picture is
// never held whole. libjpeg's own grey output of a colour picture uses other
// weights and would give other bytes. libjpeg long-jumps out on error, so
// everything that owns memory lives in the caller's frame.
bool jpeg_decode_rows(std::span<const std::uint8_t> bytes, bool grey_source, std::uint32_t width,
                      std::uint32_t height, std::uint8_t* grey, std::uint8_t* rgb_row, JpegErrors& errors) {
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_message;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = grey_source ? JCS_GRAYSCALE : JCS_EXT_RGB;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  if (info.output_width != width || info.output_height != height) {
    std::snprintf(errors.message, sizeof errors.message, "the header read twice gave two picture sizes");
    jpeg_destroy_decompress(&info);
    return false;
  }
  constexpr float scale = 1.0f / 255.0f;
  while (info.output_scanline < height) {
    std::uint8_t* out = grey + std::size_t{info.output_scanline} * width;
    JSAMPROW row = grey_source ? out : rgb_row;
    // The whole input is in memory, so libjpeg has no reason to suspend for
    // more; if it did, the loop would never end.
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      std::snprintf(errors.message, sizeof errors.message, "the decoder stopped before row %u", info.output_scanline);
      jpeg_destroy_decompress(&info);
      return false;
    }
    if (grey_source) continue;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = rgb_row + 3 * std::size_t{x};
      out[x] = luminance_byte(static_cast<float>(pixel[0]) * scale, static_cast<float>(pixel[1]) * scale,
                              static_cast<float>(pixel[2]) * scale);
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::expected<GrayImage, CalibError> decode_jpeg(std::span<const std::uint8_t> bytes) {
  TurboJpeg decoder;
  if (decoder.handle == nullptr) return std::unexpected(read_error(fmt::format("cannot create the JPEG decoder: {}", tjGetErrorStr2(nullptr))));
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colourspace) != 0)
    return std::unexpected(read_error(fmt::format("corrupt JPEG data: {}", tjGetErrorStr2(decoder.handle))));
  // A JPEG frame header cannot declare an empty picture; the decoder leaves
  // the size at 0 when the data ends before the header.
  if (width <= 0 || height <= 0)
    return std::unexpected(read_error("corrupt JPEG data: the data ends before the frame header"));
  const bool grey_source = colourspace == TJCS_GRAY;
  // The limit weighs the decoded samples, three bytes a pixel for colour;
  // the decoder holds less, as colour is weighted a row at a time.
  const int channels = grey_source ? 1 : 3;
  if (auto cost = check_jpeg_cost(bytes, channels); !cost) return std::unexpected(cost.error());
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  std::vector<std::uint8_t> grey(std::size_t{w} * h);
  std::vector<std::uint8_t> rgb_row(grey_source ? 0 : std::size_t{w} * 3);
  JpegErrors errors;
  if (!jpeg_decode_rows(bytes, grey_source, w, h, grey.data(), rgb_row.data(), errors))
    return std::unexpected(read_error(fmt::format("corrupt JPEG data: {}", errors.message)));
  return make_gray_image(w, h, std::move(grey));
}

}  // namespace

std::uint8_t luminance_byte(float red, float green, float blue) {
  const float sum = 0.2126f * red + 0.7152f * green + 0.0722f * blue;
  const float scaled = std::round(sum * 255.0f);  // std::round: halves away from zero
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

std::expected<GrayImage, CalibError> make_gray_image(std::uint64_t width, std::uint64_t height,
                                                     std::vector<std::uint8_t> pixels) {
  if (width == 0 || height == 0) return std::unexpected(InvalidGrayscaleSize{width, height});
  if (width > UINT32_MAX || height > UINT32_MAX || pixels.size() != width * height)
    return std::unexpected(GrayscaleSizeMismatch{width, height, width * height, pixels.size()});
  return GrayImage{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(pixels)};
}

std::expected<GrayImage, CalibError> decode_grayscale_image(std::span<const std::uint8_t> encoded) {
  const Format format = recognise(encoded);
  switch (format) {
    case Format::png: return decode_png(encoded);
    case Format::jpeg: return decode_jpeg(encoded);
    case Format::unknown: return std::unexpected(read_error("the image format could not be determined"));
    default:
      return std::unexpected(read_error(
          fmt::format("the image format {} is not supported (only PNG and JPEG are decoded)", format_name(format))));
  }
}

std::optional<PictureSize> jpeg_frame_size(std::span<const std::uint8_t> encoded) {
  if (recognise(encoded) != Format::jpeg) return std::nullopt;
  const auto layout = read_jpeg_layout(encoded);
  if (!layout) return std::nullopt;
  return PictureSize{layout->width, layout->height};
}

std::vector<std::expected<GrayImage, CalibError>> decode_grayscale_images(
    std::span<const std::span<const std::uint8_t>> encoded, unsigned threads) {
  std::vector<std::expected<GrayImage, CalibError>> results(encoded.size(),
                                                            std::unexpected(CalibError{InvalidGrayscaleSize{}}));
  run_parallel(encoded.size(), threads, [&](std::size_t i) { results[i] = decode_grayscale_image(encoded[i]); });
  return results;
}

}  // namespace calib
