// What the camera writes into a buffer when a frame is dequeued: the scene
// rendered for the negotiated format, the sync trailer, and the UVC
// metadata blocks, with the per-frame fault knobs applied.
#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sim/scene.h"
#include "sim/world_state.h"

namespace kvz::sim {
namespace {

// Which scene a function's capture node renders.
enum class Picture { depth, pseudo_colour, left_infrared, right_infrared };

// Chosen by interface number alone: 0–1 depth, 2–3 pseudo-colour, 4–5 and anything from 8 up left
// infrared, 6–7 right infrared; for example, interface 7 gives right and interface 9 gives left.
Picture picture_of(std::uint8_t interface_number) {
  if (interface_number <= 1) return Picture::depth;
  if (interface_number <= 3) return Picture::pseudo_colour;
  if (interface_number <= 5 || interface_number >= 8) return Picture::left_infrared;
  return Picture::right_infrared;
}

// All three 16-bit codes are rendered as the depth picture.
bool is_16bit(std::uint32_t code) {
  return code == fourcc('Y', '1', '6', ' ') || code == fourcc('Z', '1', '6', ' ') || code == fourcc('D', '1', '6', ' ');
}

// `make` runs only when `key` is absent; later calls for the same key return the stored bytes
// without rendering again.
const std::vector<std::uint8_t>& cached(CameraState& camera, const std::string& key,
                                        const std::function<std::vector<std::uint8_t>()>& make) {
  auto it = camera.cache.find(key);
  if (it == camera.cache.end()) it = camera.cache.emplace(key, make()).first;
  return it->second;
}

// The cache's keys and pictures, shared by the frames and prepare_pictures.
std::string depth_key(std::uint32_t w, std::uint32_t h) { return fmt::format("depth {}x{}", w, h); }
// Keys tell eye and size apart; the JPEG key uses the Picture's enum value, so left infrared at
// 640x400 is "jpeg2 640x400".
std::string grey_key(bool right, std::uint32_t w, std::uint32_t h) {
  return fmt::format("ir{} {}x{}", right ? 'R' : 'L', w, h);
}
std::string jpeg_key(Picture picture, std::uint32_t w, std::uint32_t h) {
  return fmt::format("jpeg{} {}x{}", static_cast<int>(picture), w, h);
}

// Each depth sample becomes two bytes via put_u16le, so the result is twice the sample count.
std::vector<std::uint8_t> depth_picture(const CameraConfig& config, std::uint32_t w, std::uint32_t h) {
  const std::vector<std::uint16_t> depth = render_depth(config, w, h);
  std::vector<std::uint8_t> bytes(depth.size() * 2);
  for (std::size_t i = 0; i < depth.size(); ++i) put_u16le(bytes.data() + 2 * i, depth[i]);
  return bytes;
}

bool is_infrared(Picture picture) { return picture == Picture::left_infrared || picture == Picture::right_infrared; }

// Infrared pictures encode the given grey rows as one channel; every other picture ignores `grey`
// and encodes the rendered pseudo-colour as three channels.
std::vector<std::uint8_t> jpeg_picture(const CameraConfig& config, Picture picture, std::span<const std::uint8_t> grey,
                                       std::uint32_t w, std::uint32_t h) {
  if (is_infrared(picture)) return encode_jpeg(grey, w, h, 1);
  return encode_jpeg(render_pseudo_colour(config, w, h), w, h, 3);
}

const std::vector<std::uint8_t>& depth_bytes(CameraState& camera, std::uint32_t w, std::uint32_t h) {
  return cached(camera, depth_key(w, h), [&] { return depth_picture(camera.config, w, h); });
}

// The source's picture for this exposure, made into bytes by `make` once per
// generation.
const std::vector<std::uint8_t>& from_source(CameraState& camera, const char* kind, bool right, std::uint32_t w,
                                             std::uint32_t h, std::int64_t exposure_ns,
                                             const std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>& make) {
  // The source is asked on every dequeue, and a picture whose size is not exactly w×h stops the
  // run. Its bytes are rebuilt only when the generation differs from the stored one or the stored
  // bytes are empty, keyed by kind, eye and size; an unchanged generation reuses the last
  // encoding.
  InfraredPicture picture = camera.config.infrared_source(right, w, h, exposure_ns);
  if (picture.pixels.size() != std::size_t{w} * h) die("the infrared source answered a picture of the wrong size");
  auto& entry = camera.source_cache[fmt::format("{} {} {}x{}", kind, right ? 'R' : 'L', w, h)];
  if (entry.second.empty() || entry.first != picture.generation) {
    entry = {picture.generation, make(std::move(picture.pixels))};
  }
  return entry.second;
}

const std::vector<std::uint8_t>& grey_bytes(CameraState& camera, bool right, std::uint32_t w, std::uint32_t h,
                                            std::int64_t exposure_ns) {
  if (camera.config.infrared_source) {
    // Grey rows from the source are used as they are, without encoding.
    return from_source(camera, "grey", right, w, h, exposure_ns, [](std::vector<std::uint8_t> pixels) { return pixels; });
  }
  return cached(camera, grey_key(right, w, h), [&] { return render_infrared(camera.config, right, w, h); });
}

const std::vector<std::uint8_t>& jpeg_bytes(CameraState& camera, Picture picture, std::uint32_t w, std::uint32_t h,
                                            std::int64_t exposure_ns) {
  const bool infrared = is_infrared(picture);
  if (infrared && camera.config.infrared_source) {
    return from_source(camera, "jpeg", picture == Picture::right_infrared, w, h, exposure_ns,
                       [w, h](std::vector<std::uint8_t> pixels) { return encode_jpeg(pixels, w, h, 1); });
  }
  // Reached only without a source for infrared, so the infrared JPEG is encoded from grey_bytes'
  // cached rendering and grey and JPEG share one picture.
  return cached(camera, jpeg_key(picture, w, h), [&] {
    if (!infrared) return jpeg_picture(camera.config, picture, {}, w, h);
    return jpeg_picture(camera.config, picture, grey_bytes(camera, picture == Picture::right_infrared, w, h, exposure_ns),
                        w, h);
  });
}

// Microseconds since trailer_start_us: the exposure converted at 1 MHz on the capture node's grid;
// produce_metadata uses the same grid for its 48 MHz PTS.
std::uint64_t trailer_time_us(const Node& node, const Buffer& buffer) {
  const Node& grid = *node.camera->functions[node.function].capture;
  return node.camera->config.trailer_start_us + exposure_ticks(grid, buffer.exposure, 1'000'000);
}

// When the buffer's exposure was taken, on the simulator's clock.
std::int64_t exposure_ns(const Node& node, const Buffer& buffer) {
  return exposure_time(*node.camera->functions[node.function].capture, buffer.exposure);
}

// Raw rows (16-bit depth, 8-bit grey, or a flat pattern) at the node's stride.
void write_raw(CameraState& camera, const Node& node, std::uint8_t* out, std::size_t room, Buffer& buffer,
               const CaptureKnobs& knobs, FrameFault fault) {
  // row_bytes is 2w for 16-bit formats, w for GREY, and 2w for any other raw format such as YUYV.
  const std::uint32_t w = node.width, h = node.height, stride = node.bytesperline;
  const Picture picture = picture_of(camera.config.functions[node.function].interface_number);
  const std::uint32_t row_bytes = is_16bit(node.fourcc) ? 2 * w : node.fourcc == fourcc('G', 'R', 'E', 'Y') ? w : 2 * w;
  const std::size_t image = std::size_t{stride} * h;
  // An image that does not fit is not written at all: the buffer is flagged ERROR and claims all
  // of its length as used.
  if (image > room) {
    buffer.flags |= V4L2_BUF_FLAG_ERROR;
    buffer.bytesused = static_cast<std::uint32_t>(room);
    return;
  }
  std::memset(out, 0xee, image);  // row padding is visibly not image data
  const std::vector<std::uint8_t>* source = nullptr;
  if (is_16bit(node.fourcc)) source = &depth_bytes(camera, w, h);
  else if (node.fourcc == fourcc('G', 'R', 'E', 'Y'))
    source = &grey_bytes(camera, picture == Picture::right_infrared, w, h, exposure_ns(node, buffer));
  // Each row is copied into its stride-sized slot; formats with no source picture, such as YUYV,
  // get flat 0x80 rows.
  for (std::uint32_t row = 0; row < h; ++row) {
    if (source) std::memcpy(out + std::size_t{row} * stride, source->data() + std::size_t{row} * row_bytes, row_bytes);
    else std::memset(out + std::size_t{row} * stride, 0x80, row_bytes);
  }
  buffer.bytesused = static_cast<std::uint32_t>(image);
  // Only 16-bit frames carry the raw trailer, and only when the image is at least one trailer
  // long.
  if (is_16bit(node.fourcc) && knobs.trailer_placement != TrailerPlacement::absent && image >= kTrailerSize) {
    const auto trailer = sync_trailer(trailer_time_us(node, buffer), knobs.trailer_fault);
    // For 640x400 Y16 with no padding, stride and row_bytes are both 1280: last_pixels = 399×1280
    // + 1280 − 20 = 511980, and the image is 512000 bytes. row_padding then lands at 512000, the
    // same spot as appended.
    const std::size_t last_pixels = std::size_t{h - 1} * stride + row_bytes - kTrailerSize;
    std::size_t at = last_pixels;
    switch (knobs.trailer_placement) {
      case TrailerPlacement::last_pixels: break;
      case TrailerPlacement::row_padding: at = std::size_t{h - 1} * stride + row_bytes; break;
      case TrailerPlacement::appended: at = image; break;
      case TrailerPlacement::odd_offset: at = last_pixels - 1; break;
      case TrailerPlacement::absent: break;
    }
    // A placement that would run past the buffer is skipped, leaving bytesused at the image size;
    // appended that fits gives image + trailer.
    if (at + kTrailerSize <= room) {
      std::memcpy(out + at, trailer.data(), kTrailerSize);
      buffer.bytesused = static_cast<std::uint32_t>(std::max(image, at + kTrailerSize));
    }
  }
  // Applied after the trailer and to every raw format: one whole stride is dropped from bytesused,
  // whatever the trailer placement.
  if (fault == FrameFault::short_depth) buffer.bytesused = static_cast<std::uint32_t>(image - stride);
}

void write_jpeg(CameraState& camera, const Node& node, std::uint8_t* out, std::size_t room, Buffer& buffer,
                const CaptureKnobs& knobs, FrameFault fault) {
  const Picture picture = picture_of(camera.config.functions[node.function].interface_number);
  const std::vector<std::uint8_t>& plain = jpeg_bytes(camera, picture, node.width, node.height, exposure_ns(node, buffer));
  std::vector<std::uint8_t> jpeg;
  // The sync trailer goes into an APP15 segment added by jpeg_with_app15; without it the cached
  // bytes are copied unchanged.
  if (knobs.jpeg_trailer) {
    const auto trailer = sync_trailer(trailer_time_us(node, buffer), knobs.trailer_fault);
    jpeg = jpeg_with_app15(plain, trailer);
  } else {
    jpeg = plain;
  }
  // The header's EOI cut: the final two bytes are dropped.
  if (fault == FrameFault::jpeg_without_eoi && jpeg.size() >= 2) jpeg.resize(jpeg.size() - 2);
  if (jpeg.size() > room) {
    // A frame larger than the buffer arrives cut short and flagged, as
    // uvcvideo does with an overflowing payload.
    buffer.flags |= V4L2_BUF_FLAG_ERROR;
    jpeg.resize(room);
  }
  // After the cut above, the copy never exceeds the buffer.
  std::memcpy(out, jpeg.data(), jpeg.size());
  buffer.bytesused = static_cast<std::uint32_t>(jpeg.size());
}

}  // namespace

// Fills one capture buffer. Flags are reset and the fault is chosen from the buffer's sequence
// number. single_zero_byte replaces the payload entirely. error_flag and bytesused_beyond are
// applied after the writer, so they add to its result; bytesused_beyond claims room + 1 bytes.
void produce_capture(World::State& state, Node& node, Buffer& buffer) {
  CameraState& camera = *node.camera;
  const FunctionConfig& function = camera.config.functions[node.function];
  const CaptureKnobs& knobs = function.capture;
  std::uint8_t* out = node.queue.storage + buffer.offset;
  const std::size_t room = buffer.length;
  buffer.flags = 0;
  const FrameFault fault = knobs.frame_fault ? knobs.frame_fault(buffer.sequence) : FrameFault::none;
  // Compressed means the node has no bytesperline, not the format's V4L2 flag.
  const bool compressed = node.bytesperline == 0;
  if (fault == FrameFault::single_zero_byte) {
    out[0] = 0;
    buffer.bytesused = 1;
  } else if (compressed) {
    write_jpeg(camera, node, out, room, buffer, knobs, fault);
  } else {
    write_raw(camera, node, out, room, buffer, knobs, fault);
  }
  if (fault == FrameFault::error_flag) buffer.flags |= V4L2_BUF_FLAG_ERROR;
  if (fault == FrameFault::bytesused_beyond) buffer.bytesused = static_cast<std::uint32_t>(room + 1);
  (void)state;
}

// Renders ahead, under the same keys as the cache, every picture the discrete sizes can need.
// Stepwise and continuous sizes are skipped, and so are infrared and GREY pictures when a source
// is set, since those come per exposure.
std::map<std::string, std::vector<std::uint8_t>> render_pictures(const CameraConfig& config) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const FunctionConfig& function : config.functions) {
    const Picture picture = picture_of(function.interface_number);
    const bool right = picture == Picture::right_infrared;
    for (const FormatConfig& format : function.formats) {
      if (format.sizes.type != FrameSizes::Type::discrete) continue;
      for (const SizeConfig& size : format.sizes.discrete) {
        const std::uint32_t w = size.width, h = size.height;
        const bool compressed = (format.flags & V4L2_FMT_FLAG_COMPRESSED) != 0;
        if (!compressed && is_16bit(format.fourcc)) {
          if (!out.contains(depth_key(w, h))) out.emplace(depth_key(w, h), depth_picture(config, w, h));
          continue;
        }
        const bool grey = !compressed && format.fourcc == fourcc('G', 'R', 'E', 'Y');
        const bool from_source = config.infrared_source && (grey || is_infrared(picture));
        // Raw formats other than depth and GREY need no picture, since write_raw fills them with
        // flat bytes.
        if ((!compressed && !grey) || from_source) continue;
        if (grey || is_infrared(picture)) {
          if (!out.contains(grey_key(right, w, h))) out.emplace(grey_key(right, w, h), render_infrared(config, right, w, h));
        }
        if (compressed && !out.contains(jpeg_key(picture, w, h))) {
          std::span<const std::uint8_t> grey_picture;
          // The grey key was inserted just above for any infrared picture, so at() finds it.
          if (is_infrared(picture)) grey_picture = out.at(grey_key(right, w, h));
          out.emplace(jpeg_key(picture, w, h), jpeg_picture(config, picture, grey_picture, w, h));
        }
      }
    }
  }
  return out;
}

// Writes the UVC metadata for one frame: optional PTS-less blocks, then one block with the PTS and
// clock sample, then the length and error faults.
void produce_metadata(World::State& state, Node& node, Buffer& buffer) {
  CameraState& camera = *node.camera;
  const FunctionConfig& function = camera.config.functions[node.function];
  const MetadataKnobs& knobs = function.metadata;
  const Node& grid = *camera.functions[node.function].capture;
  std::int64_t exposure = buffer.exposure;
  // Stepping back one exposure makes the PTS repeat the previous frame's; the SOF below still uses
  // the buffer's own exposure, and exposure 0 is never stepped back.
  if (knobs.repeat_pts && knobs.repeat_pts(buffer.sequence) && exposure > 0) --exposure;
  // The sum is cut to 32 bits, so it wraps: a pts_start of 2^32 − 1000 plus 2000 ticks gives 1000.
  const std::uint32_t pts = static_cast<std::uint32_t>(camera.config.pts_start + exposure_ticks(grid, exposure, 48'000'000) +
                                                       static_cast<std::uint64_t>(knobs.pts_skew_ticks));
  // The source clock is sampled half a millisecond after the exposure; the
  // SOF counter runs at 1 kHz and keeps 11 bits.
  const std::int64_t elapsed_ms = (exposure_time(grid, buffer.exposure) - camera.plugged_at) / 1'000'000;
  const auto sof = static_cast<std::uint16_t>(elapsed_ms & 0x7ff);
  std::vector<std::uint8_t> bytes;
  const auto host_ns = static_cast<std::uint64_t>(buffer.timestamp.tv_sec) * 1'000'000'000 +
                       static_cast<std::uint64_t>(buffer.timestamp.tv_usec) * 1000;
  // Each extra block has a two-byte header with info 0x80 and carries no PTS.
  for (int i = 0; i < knobs.leading_blocks_without_pts; ++i) {
    append_uvc_meta_block(bytes, UvcMetaBlock{.host_ns = host_ns, .sof = sof, .header_length = 2, .header_info = 0x80});
  }
  // scr_stc is 24000 ticks past the PTS, which at 48 MHz is the half millisecond.
  append_uvc_meta_block(bytes, UvcMetaBlock{.host_ns = host_ns,
                                            .sof = sof,
                                            .header_length = knobs.header_length,
                                            .header_info = 0x8c,
                                            .pts = pts,
                                            .scr_stc = pts + 24'000,
                                            .scr_sof = sof});
  if (knobs.overstated_length) {
    // The offset takes the last block to be 10 bytes followed by its header, whose first byte is
    // bLength. Only that byte is raised, so 12 + 4 claims 16 while 12 header bytes follow.
    const std::size_t last_block = bytes.size() - 10 - knobs.header_length;
    bytes[last_block + 10] = static_cast<std::uint8_t>(bytes[last_block + 10] + knobs.overstated_length);
  }
  buffer.flags = 0;
  // Metadata larger than the buffer is silently cut to its length, without the ERROR flag the
  // capture side sets.
  const std::size_t used = std::min<std::size_t>(bytes.size(), buffer.length);
  std::memcpy(node.queue.storage + buffer.offset, bytes.data(), used);
  buffer.bytesused = static_cast<std::uint32_t>(used);
  if (knobs.error_flag && knobs.error_flag(buffer.sequence)) buffer.flags |= V4L2_BUF_FLAG_ERROR;
  (void)state;
}

}  // namespace kvz::sim
