// The V4L2 side of a UVC function: a capture node and a metadata node with
// vb2-like memory-mapped queues, answering the documented UAPI requests.
// Frames are produced lazily: whenever someone looks (poll, DQBUF), every
// exposure whose time has come is either put into a queued buffer or
// dropped, so there are no simulator threads.
#include <linux/videodev2.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "sim/failed_call.h"
#include "sim/world_state.h"

namespace kvz::sim {
namespace {

// REQBUFS grants the smallest of this, the count asked for and the function's configured limit.
constexpr std::uint32_t kMaxBuffers = 32;  // VIDEO_MAX_FRAME
// Every metadata buffer has this size; G_FMT reports it as buffersize and REQBUFS allocates it.
constexpr std::uint32_t kMetadataBufferSize = 1024;

// Unlike state_of, this ignores `gone`, since the static configuration outlives the plugged state.
const FunctionConfig& config_of(const Node& node) { return node.camera->config.functions[node.function]; }

// Null once the node has gone or its function index lies beyond the live functions; production
// treats null as not producing.
FunctionState* state_of(const Node& node) {
  if (node.gone || node.function >= node.camera->functions.size()) return nullptr;
  return &node.camera->functions[node.function];
}

bool is_16bit_depth(std::uint32_t code) {
  return code == fourcc('Y', '1', '6', ' ') || code == fourcc('Z', '1', '6', ' ') || code == fourcc('D', '1', '6', ' ');
}

// Codes not listed here also count as 2 bytes per pixel, like YUYV; only GREY is 1.
std::uint32_t bytes_per_pixel(std::uint32_t code) {
  if (is_16bit_depth(code) || code == fourcc('Y', 'U', 'Y', 'V') || code == fourcc('U', 'Y', 'V', 'Y')) return 2;
  if (code == fourcc('G', 'R', 'E', 'Y')) return 1;
  return 2;
}

Fraction reduced(Fraction f) {
  // A zero term is returned untouched, so the {0, 0} "no interval" value survives; otherwise 2/60
  // becomes 1/30.
  if (f.numerator == 0 || f.denominator == 0) return f;
  const std::uint32_t g = std::gcd(f.numerator, f.denominator);
  return {f.numerator / g, f.denominator / g};
}

// The frame sizes a format offers, as concrete candidates for S_FMT.
struct SizeChoice {
  std::uint32_t width, height;
  // Points into the configuration, and is null when the size has no interval list.
  const IntervalConfig* intervals;
};

// Only discrete sizes are listed; a stepwise or continuous format yields an empty vector.
std::vector<SizeChoice> size_choices(const FormatConfig& format) {
  std::vector<SizeChoice> out;
  if (format.sizes.type == FrameSizes::Type::discrete) {
    for (const SizeConfig& size : format.sizes.discrete) out.push_back({size.width, size.height, &size.intervals});
  }
  return out;
}

// Closest size of the format (uvcvideo's measure: the area not shared by
// the two rectangles); ranges clamp and snap to their step.
SizeChoice nearest_size(const FormatConfig& format, std::uint32_t width, std::uint32_t height) {
  if (format.sizes.type != FrameSizes::Type::discrete) {
    const FrameSizes& s = format.sizes;
    const auto snap = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
      v = std::clamp(v, lo, hi);
      // Snapping rounds down onto the step grid from the minimum: min 640, step 16, request 1000
      // gives 640 + 22 * 16 = 992.
      if (step > 1) v = lo + (v - lo) / step * step;
      return v;
    };
    return {snap(width, s.min_width, s.max_width, s.type == FrameSizes::Type::continuous ? 1 : s.step_width),
            snap(height, s.min_height, s.max_height, s.type == FrameSizes::Type::continuous ? 1 : s.step_height),
            &s.range_intervals};
  }
  std::vector<SizeChoice> choices = size_choices(format);
  // A discrete format with no sizes echoes the request unchanged, with no intervals.
  if (choices.empty()) return {width, height, nullptr};
  SizeChoice best = choices.front();
  std::uint64_t best_distance = ~std::uint64_t{0};
  for (const SizeChoice& c : choices) {
    const std::uint64_t shared = std::uint64_t{std::min(c.width, width)} * std::min(c.height, height);
    // Area of both minus twice the overlap. For 1280x720, 1280x800 scores 1,024,000 + 921,600 -
    // 1,843,200 = 102,400 and 640x480 scores 614,400, so 1280x800 wins.
    const std::uint64_t distance = std::uint64_t{c.width} * c.height + std::uint64_t{width} * height - 2 * shared;
    // Strict comparison: on a tie the size listed first is kept.
    if (distance < best_distance) {
      best_distance = distance;
      best = c;
    }
  }
  return best;
}

const FormatConfig* find_format(const FunctionConfig& function, std::uint32_t code) {
  for (const FormatConfig& format : function.formats) {
    if (format.fourcc == code) return &format;
  }
  return nullptr;
}

std::vector<Fraction> interval_candidates(const IntervalConfig* intervals) {
  if (!intervals) return {};
  if (intervals->type == IntervalConfig::Type::discrete) return intervals->discrete;
  // For stepwise and continuous ranges only the two endpoints are candidates, so S_PARM never
  // picks an interval between them.
  return {intervals->min, intervals->max};
}

// A zero denominator counts as 0 seconds instead of dividing by zero.
double seconds(Fraction f) { return f.denominator ? double(f.numerator) / f.denominator : 0.0; }

void apply_format(Node& node, const FormatConfig& format, const SizeChoice& size) {
  const FunctionConfig& function = config_of(node);
  node.fourcc = format.fourcc;
  node.width = size.width;
  node.height = size.height;
  const bool compressed = format.flags & V4L2_FMT_FLAG_COMPRESSED;
  // A compressed format has no line pitch, and its image size is a fixed bound of 2 bytes per
  // pixel plus 4096.
  if (compressed) {
    node.bytesperline = 0;
    node.sizeimage = size.width * size.height * 2 + 4096;
  } else {
    // The configured padding adds to every line, and sizeimage follows from it: 640x480 YUYV with
    // padding 0 is 1280 per line and 614,400 in all.
    node.bytesperline = size.width * bytes_per_pixel(format.fourcc) + function.capture.stride_padding;
    node.sizeimage = node.bytesperline * size.height;
    // An appended trailer enlarges the buffer by kTrailerSize beyond the pixel rows.
    if (function.capture.trailer_placement == TrailerPlacement::appended) node.sizeimage += kTrailerSize;
  }
  const std::vector<Fraction> intervals = interval_candidates(size.intervals);
  // The first listed interval becomes current, so every format or size change resets the rate.
  node.interval = intervals.empty() ? Fraction{0, 0} : reduced(intervals.front());
}

bool buffer_type_ok(const Node& node, std::uint32_t type) {
  return type == (node.kind == Node::Kind::capture ? V4L2_BUF_TYPE_VIDEO_CAPTURE : V4L2_BUF_TYPE_META_CAPTURE);
}

// ---- production ----------------------------------------------------------

Fraction grid_interval(const Node& capture) {
  const Fraction f = capture.interval;
  // An unset interval puts the exposure grid at 1/30 s, so production still has a period.
  return (f.numerator == 0 || f.denominator == 0) ? Fraction{1, 30} : f;
}

std::int64_t latency(const Node& node) {
  std::int64_t ns = node.camera->config.frame_latency_ns;
  // The metadata node's extra lateness stacks on the camera-wide latency.
  if (node.kind == Node::Kind::metadata) ns += config_of(node).metadata.late_ns;
  return ns;
}

// Last exposure whose frame is due at or before `now`, or -1. Exact
// inverse of exposure_time(): the largest j with floor(j*P/den) <= elapsed,
// P being the interval numerator in ns.
std::int64_t last_due_exposure(const Node& capture, std::int64_t due_latency, std::int64_t now) {
  const Fraction f = grid_interval(capture);
  const std::int64_t elapsed = now - due_latency - capture.camera->plugged_at;
  // Before the first frame's due time nothing is due, so -1 keeps the production loop from
  // running.
  if (elapsed < 0) return -1;
  const __int128 period_numerator = static_cast<__int128>(f.numerator) * 1'000'000'000;
  // Largest j with j*P < (elapsed + 1)*den, which is floor(j*P/den) <= elapsed. At 1/30 with
  // elapsed 100,000,000 ns this gives (3,000,000,030 - 1) / 1e9 = 3: exposure 3 is due at
  // 100,000,000 ns, while exposure 4 is due at 133,333,333 ns.
  return static_cast<std::int64_t>(((static_cast<__int128>(elapsed) + 1) * f.denominator - 1) / period_numerator);
}

// First exposure at or after `when`.
std::int64_t first_exposure_from(const Node& capture, std::int64_t when) {
  const Fraction f = grid_interval(capture);
  const std::int64_t elapsed = when - capture.camera->plugged_at;
  if (elapsed <= 0) return 0;
  const __int128 period_numerator = static_cast<__int128>(f.numerator) * 1'000'000'000;
  // Ceiling of elapsed*den/P: at 1/30, elapsed 100,000,001 gives 4, whose time of 133,333,333 ns
  // is the first at or after it.
  return static_cast<std::int64_t>((static_cast<__int128>(elapsed) * f.denominator + period_numerator - 1) /
                                   period_numerator);
}

// The capture node whose exposure grid a node follows.
Node* grid_owner(Node& node) {
  // Metadata follows the exposure grid of its function's capture node, which is null when the
  // function has none.
  if (node.kind == Node::Kind::capture) return &node;
  FunctionState* function = state_of(node);
  return function ? function->capture.get() : nullptr;
}

// Whether a node can produce now, and from which exposure on.
bool producing(Node& node, Node*& capture) {
  capture = grid_owner(node);
  FunctionState* function = state_of(node);
  // Production needs the function live and not stalled, and both this node and its capture
  // streaming; metadata cannot run without its video.
  if (!function || function->stalled || !capture || !node.queue.streaming || !capture->queue.streaming) return false;
  // A node that fell behind the capture's start, such as metadata streamed on earlier, skips ahead
  // to it.
  if (node.queue.next_exposure < capture->queue.start_exposure) node.queue.next_exposure = capture->queue.start_exposure;
  return true;
}

// uvcvideo fills a frame's metadata buffer from that frame's own payload
// headers, and only while it has a video buffer to decode the frame into:
// an exposure the video loses has no metadata, and one the video has not
// placed yet has none so far. So the metadata node never runs ahead of the
// video, and a reader that falls behind still finds the clock entry of every
// frame it takes.
constexpr std::size_t kFilledRecord = 256;  // exposures the video placed, newest kept

bool video_placed(const Node& capture, std::int64_t exposure) {
  // Lossless video loses nothing: everything before its next exposure is placed.
  if (capture.camera->config.lossless) return exposure < capture.queue.next_exposure;
  // The record is sorted because exposures are pushed in rising order and it is cleared at
  // STREAMON. Exposures older than the last 256 placed look unplaced.
  return std::ranges::binary_search(capture.queue.filled, exposure);
}

// Puts the node's next exposure into its oldest queued buffer; false when
// none is queued.
bool place_next(Node& node, const Node& capture) {
  Queue& queue = node.queue;
  // Buffers are filled in the order they were queued.
  if (queue.queued.empty()) return false;
  const std::int64_t exposure = queue.next_exposure;
  const int index = queue.queued.front();
  queue.queued.pop_front();
  Buffer& buffer = queue.buffers[static_cast<std::size_t>(index)];
  buffer.where = Buffer::Where::done;
  buffer.exposure = exposure;
  // The sequence counts from the capture's start exposure, so video and metadata of one exposure
  // share a number, and a lost exposure leaves a gap.
  buffer.sequence = static_cast<std::uint32_t>(exposure - capture.queue.start_exposure);
  const std::int64_t ready = exposure_time(capture, exposure) + latency(node);
  // The due time splits into seconds and microseconds: 1,500,250,000 ns becomes {1, 500250}.
  buffer.timestamp = timeval{static_cast<time_t>(ready / 1'000'000'000),
                             static_cast<suseconds_t>((ready % 1'000'000'000) / 1000)};
  queue.done.push_back(index);
  // Only video keeps the record that metadata consults through video_placed.
  if (node.kind == Node::Kind::capture) {
    queue.filled.push_back(exposure);
    if (queue.filled.size() > kFilledRecord) queue.filled.pop_front();
  }
  ++queue.next_exposure;
  return true;
}

// Lossless, the camera's video streams keep step like one sensor feeding
// them all: exposures are placed in time order across every streaming video
// node, and the earliest one that finds no free buffer holds the others back
// until its reader gives one back. A slow reader makes every stream late
// rather than leaving the others to run ahead of it for good: the frames of
// one exposure still arrive close enough together to be joined.
void catch_up_in_step(World::State& state, CameraState& camera) {
  // Each pass places the one exposure due earliest across all streaming captures, with ties going
  // to the lower function index. It stops when that exposure is not yet due, or when its node has
  // no queued buffer, even if other nodes have buffers free.
  const std::int64_t now = state.now();
  for (;;) {
    Node* earliest = nullptr;
    std::int64_t earliest_due = kNever;
    for (FunctionState& function : camera.functions) {
      Node* capture = function.capture.get();
      Node* owner = nullptr;
      if (!capture || !producing(*capture, owner)) continue;
      const std::int64_t due = exposure_time(*capture, capture->queue.next_exposure) + latency(*capture);
      if (due < earliest_due) {
        earliest = capture;
        earliest_due = due;
      }
    }
    if (!earliest || earliest_due > now || !place_next(*earliest, *earliest)) return;
  }
}

// The capture nodes of a lossless camera catch up together.
bool in_step(const Node& node) { return node.kind == Node::Kind::capture && node.camera->config.lossless; }

void catch_up(World::State& state, Node& node) {
  Node* capture = nullptr;
  if (!producing(node, capture)) return;
  // A lossless capture node never catches up alone; all its camera's capture nodes move together.
  if (in_step(node)) return catch_up_in_step(state, *node.camera);
  Queue& queue = node.queue;
  const bool metadata = node.kind == Node::Kind::metadata;
  std::int64_t last = last_due_exposure(*capture, latency(node), state.now());
  if (metadata) {
    // The video is brought up to date first, so video_placed reflects every exposure due now, and
    // metadata never passes the video's next exposure.
    catch_up(state, *capture);
    last = std::min(last, capture->queue.next_exposure - 1);
  }
  const MetadataKnobs& meta = config_of(node).metadata;
  while (queue.next_exposure <= last) {
    const auto sequence = static_cast<std::uint32_t>(queue.next_exposure - capture->queue.start_exposure);
    // A dropped or unplaced exposure is skipped without using a buffer; its sequence number is
    // gone from the metadata stream.
    if (metadata && ((meta.missing && meta.missing(sequence)) || !video_placed(*capture, queue.next_exposure))) {
      ++queue.next_exposure;
      continue;
    }
    if (!place_next(node, *capture)) {
      // No buffer to fill: these frames are lost, their sequence numbers too.
      if (!node.camera->config.lossless) queue.next_exposure = last + 1;
      break;
    }
  }
}

void fill_buffer_record(const Node& node, int index, v4l2_buffer& out) {
  const Buffer& buffer = node.queue.buffers[static_cast<std::size_t>(index)];
  const std::uint32_t type = out.type;
  // Everything is cleared except the caller's type, which is written back.
  std::memset(&out, 0, sizeof out);
  out.index = static_cast<std::uint32_t>(index);
  out.type = type;
  out.memory = V4L2_MEMORY_MMAP;
  out.m.offset = static_cast<std::uint32_t>(buffer.offset);
  out.length = static_cast<std::uint32_t>(buffer.length);
  out.field = V4L2_FIELD_NONE;
  out.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
  if (buffer.where == Buffer::Where::queued) out.flags |= V4L2_BUF_FLAG_QUEUED;
  if (buffer.where == Buffer::Where::done) out.flags |= V4L2_BUF_FLAG_DONE;
  out.bytesused = buffer.bytesused;
  out.sequence = buffer.sequence;
  out.timestamp = buffer.timestamp;
}

bool buffer_mapped(const World::State& state, const Node& node, int index) {
  for (const auto& [address, mapping] : state.mappings) {
    // A mapping counts only if it belongs to this node's current allocation; mappings from an
    // earlier REQBUFS carry an older generation.
    if (mapping.node.get() == &node && mapping.buffer == index && mapping.generation == node.queue.generation) return true;
  }
  return false;
}

bool any_buffer_mapped(const World::State& state, const Node& node) {
  for (std::size_t i = 0; i < node.queue.buffers.size(); ++i) {
    if (buffer_mapped(state, node, static_cast<int>(i))) return true;
  }
  return false;
}

void stream_off(World::State& state, Node& node) {
  Queue& queue = node.queue;
  queue.streaming = false;
  queue.queued.clear();
  queue.done.clear();
  // Queued and done buffers all return to the user side; protect_buffer(..., true) is called only
  // for those that changed, matching the false given at QBUF.
  for (std::size_t i = 0; i < queue.buffers.size(); ++i) {
    if (queue.buffers[i].where != Buffer::Where::user) {
      queue.buffers[i].where = Buffer::Where::user;
      state.protect_buffer(node, static_cast<int>(i), true);
    }
  }
}

int allocate(World::State& state, Node& node, std::uint32_t count, std::uint32_t size) {
  Queue& queue = node.queue;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Each buffer takes a whole number of pages, e.g. 1024 bytes take one 4096-byte slot and 614,400
  // bytes take exactly 150 pages.
  const std::size_t slot = (std::size_t{size} + page - 1) / page * page;
  queue.memfd = ::memfd_create("kvz-sim-buffers", MFD_CLOEXEC);
  // A failure here leaves partial resources in the queue; request_buffers calls release_queue on
  // any non-zero result.
  if (queue.memfd < 0) return -1;
  queue.storage_size = slot * count;
  if (::ftruncate(queue.memfd, static_cast<off_t>(queue.storage_size)) != 0) return -1;
  void* storage = ::mmap(nullptr, queue.storage_size, PROT_READ | PROT_WRITE, MAP_SHARED, queue.memfd, 0);
  if (storage == MAP_FAILED) return -1;
  queue.storage = static_cast<std::uint8_t*>(storage);
  // The new generation invalidates every mapping of earlier buffers, as buffer_mapped compares it.
  ++queue.generation;
  queue.buffers.assign(count, Buffer{});
  for (std::uint32_t i = 0; i < count; ++i) {
    queue.buffers[i].offset = slot * i;
    queue.buffers[i].length = size;
  }
  (void)state;
  return 0;
}

// ---- requests ------------------------------------------------------------

int query_capabilities(const Node& node, v4l2_capability& cap) {
  std::memset(&cap, 0, sizeof cap);
  std::snprintf(reinterpret_cast<char*>(cap.driver), sizeof cap.driver, "%s", "uvcvideo");
  std::snprintf(reinterpret_cast<char*>(cap.card), sizeof cap.card, "%s", node.camera->config.product.c_str());
  std::snprintf(reinterpret_cast<char*>(cap.bus_info), sizeof cap.bus_info, "usb-0000:00:14.0-%u",
                node.camera->config.port);
  // Packs major, minor and patch as the kernel's KERNEL_VERSION macro does.
  cap.version = (6u << 16) | (1u << 8);
  cap.device_caps = node.kind == Node::Kind::capture
                        ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT
                        : V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  // `capabilities` describes the whole device, so it lists both node kinds plus DEVICE_CAPS, while
  // device_caps describes this node only.
  cap.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                     V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
  return 0;
}

int enum_format(const Node& node, v4l2_fmtdesc& desc) {
  if (!buffer_type_ok(node, desc.type)) return fail(EINVAL);
  const std::uint32_t index = desc.index, type = desc.type;
  std::memset(&desc, 0, sizeof desc);
  desc.index = index;
  desc.type = type;
  if (node.kind == Node::Kind::metadata) {
    // The metadata node offers exactly one format, at index 0.
    if (index != 0) return fail(EINVAL);
    desc.pixelformat = config_of(node).metadata.data_format;
    std::snprintf(reinterpret_cast<char*>(desc.description), sizeof desc.description, "UVC Payload Header Metadata");
    return 0;
  }
  const auto& formats = config_of(node).formats;
  if (index >= formats.size()) return fail(EINVAL);
  desc.pixelformat = formats[index].fourcc;
  desc.flags = formats[index].flags;
  std::snprintf(reinterpret_cast<char*>(desc.description), sizeof desc.description, "%s",
                formats[index].description.c_str());
  return 0;
}

int enum_frame_sizes(const Node& node, v4l2_frmsizeenum& e) {
  // Frame sizes exist only on the capture node; the metadata node answers ENOTTY, not EINVAL.
  if (node.kind != Node::Kind::capture) return fail(ENOTTY);
  const FormatConfig* format = find_format(config_of(node), e.pixel_format);
  if (!format) return fail(EINVAL);
  const std::uint32_t index = e.index, code = e.pixel_format;
  std::memset(&e, 0, sizeof e);
  e.index = index;
  e.pixel_format = code;
  const FrameSizes& sizes = format->sizes;
  if (sizes.type == FrameSizes::Type::discrete) {
    if (index >= sizes.discrete.size()) return fail(EINVAL);
    e.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    e.discrete = {sizes.discrete[index].width, sizes.discrete[index].height};
    return 0;
  }
  // A stepwise or continuous range is one entry at index 0; continuous ranges report steps of 1.
  if (index != 0) return fail(EINVAL);
  e.type = sizes.type == FrameSizes::Type::stepwise ? V4L2_FRMSIZE_TYPE_STEPWISE : V4L2_FRMSIZE_TYPE_CONTINUOUS;
  const bool continuous = sizes.type == FrameSizes::Type::continuous;
  e.stepwise = {sizes.min_width, sizes.max_width, continuous ? 1u : sizes.step_width,
                sizes.min_height, sizes.max_height, continuous ? 1u : sizes.step_height};
  return 0;
}

const IntervalConfig* intervals_for(const FormatConfig& format, std::uint32_t width, std::uint32_t height) {
  const FrameSizes& sizes = format.sizes;
  if (sizes.type == FrameSizes::Type::discrete) {
    for (const SizeConfig& size : sizes.discrete) {
      if (size.width == width && size.height == height) return &size.intervals;
    }
    return nullptr;
  }
  // Range sizes are accepted anywhere within the bounds; the step grid is not checked here.
  if (width < sizes.min_width || width > sizes.max_width || height < sizes.min_height || height > sizes.max_height) {
    return nullptr;
  }
  return &sizes.range_intervals;
}

int enum_frame_intervals(const Node& node, v4l2_frmivalenum& e) {
  if (node.kind != Node::Kind::capture) return fail(ENOTTY);
  const FormatConfig* format = find_format(config_of(node), e.pixel_format);
  if (!format) return fail(EINVAL);
  const IntervalConfig* intervals = intervals_for(*format, e.width, e.height);
  if (!intervals) return fail(EINVAL);
  const std::uint32_t index = e.index, code = e.pixel_format, width = e.width, height = e.height;
  std::memset(&e, 0, sizeof e);
  e.index = index;
  e.pixel_format = code;
  e.width = width;
  e.height = height;
  if (intervals->type == IntervalConfig::Type::discrete) {
    if (index >= intervals->discrete.size()) return fail(EINVAL);
    e.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    e.discrete = {intervals->discrete[index].numerator, intervals->discrete[index].denominator};
    return 0;
  }
  if (index != 0) return fail(EINVAL);
  const bool continuous = intervals->type == IntervalConfig::Type::continuous;
  e.type = continuous ? V4L2_FRMIVAL_TYPE_CONTINUOUS : V4L2_FRMIVAL_TYPE_STEPWISE;
  e.stepwise.min = {intervals->min.numerator, intervals->min.denominator};
  e.stepwise.max = {intervals->max.numerator, intervals->max.denominator};
  // A continuous interval range reports a step of 1/1.
  e.stepwise.step = continuous ? v4l2_fract{1, 1} : v4l2_fract{intervals->step.numerator, intervals->step.denominator};
  return 0;
}

void describe_format(const Node& node, v4l2_format& f) {
  const std::uint32_t type = f.type;
  std::memset(&f, 0, sizeof f);
  f.type = type;
  if (node.kind == Node::Kind::metadata) {
    f.fmt.meta.dataformat = config_of(node).metadata.data_format;
    f.fmt.meta.buffersize = kMetadataBufferSize;
    return;
  }
  f.fmt.pix.width = node.width;
  f.fmt.pix.height = node.height;
  f.fmt.pix.pixelformat = node.fourcc;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  f.fmt.pix.bytesperline = node.bytesperline;
  f.fmt.pix.sizeimage = node.sizeimage;
  f.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
}

int set_format(Node& node, v4l2_format& f, bool try_only) {
  if (!buffer_type_ok(node, f.type)) return fail(EINVAL);
  // The metadata format is fixed: S_FMT and TRY_FMT just report it, whatever was asked.
  if (node.kind == Node::Kind::metadata) {
    describe_format(node, f);
    return 0;
  }
  const FunctionConfig& function = config_of(node);
  if (function.formats.empty()) return fail(EINVAL);
  // Only S_FMT is refused once buffers exist or streaming runs; TRY_FMT is always answered.
  if (!try_only && (!node.queue.buffers.empty() || node.queue.streaming)) return fail(EBUSY);
  const FormatConfig* format = find_format(function, f.fmt.pix.pixelformat);
  // An unknown pixel format falls back to the first format rather than failing.
  if (!format) format = &function.formats.front();
  const SizeChoice size = nearest_size(*format, f.fmt.pix.width, f.fmt.pix.height);
  // The copy, with an empty queue, lets TRY_FMT compute the answer without touching the node.
  // S_FMT then copies the format fields back, including the reset interval.
  Node candidate = node;
  candidate.queue = Queue{};
  apply_format(candidate, *format, size);
  if (!try_only) {
    node.fourcc = candidate.fourcc;
    node.width = candidate.width;
    node.height = candidate.height;
    node.bytesperline = candidate.bytesperline;
    node.sizeimage = candidate.sizeimage;
    node.interval = candidate.interval;
  }
  describe_format(candidate, f);
  return 0;
}

Fraction answer_interval(const Node& node) {
  const Fraction actual = node.interval;
  if (config_of(node).capture.parm_answer == CaptureKnobs::ParmAnswer::equal_ratio_other_terms) {
    // Same rate, other terms: 1/30 is reported as 2/60, for readers that compare terms instead of
    // ratios.
    return {actual.numerator * 2, actual.denominator * 2};
  }
  return actual;
}

int get_parm(const Node& node, v4l2_streamparm& p) {
  if (node.kind != Node::Kind::capture || p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  std::memset(&p.parm, 0, sizeof p.parm);
  p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  const Fraction shown = answer_interval(node);
  p.parm.capture.timeperframe = {shown.numerator, shown.denominator};
  return 0;
}

int set_parm(Node& node, v4l2_streamparm& p) {
  if (node.kind != Node::Kind::capture || p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (node.queue.streaming) return fail(EBUSY);
  const FormatConfig* format = find_format(config_of(node), node.fourcc);
  const std::vector<Fraction> candidates =
      format ? interval_candidates(intervals_for(*format, node.width, node.height)) : std::vector<Fraction>{};
  const Fraction wanted{p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator};
  // With no usable request (a zero term), the first candidate stays; otherwise the nearest in
  // seconds wins, ties keeping the earlier. For candidates 1/30 and 1/15 with 1/25 asked, 1/30 is
  // 0.0067 s off and 1/15 is 0.0267 s off.
  Fraction chosen = candidates.empty() ? Fraction{0, 0} : candidates.front();
  if (wanted.numerator && wanted.denominator) {
    double best = 1e300;
    for (const Fraction& c : candidates) {
      const double d = std::abs(seconds(c) - seconds(wanted));
      if (d < best) {
        best = d;
        chosen = c;
      }
    }
  }
  chosen = reduced(chosen);
  // The knob replaces the choice with a different rate: the first other candidate, or else
  // num/(den-1), so a lone 1/30 becomes 1/29; 1/1 when den <= 1.
  if (config_of(node).capture.parm_answer == CaptureKnobs::ParmAnswer::different_ratio) {
    Fraction other = chosen.denominator > 1 ? Fraction{chosen.numerator, chosen.denominator - 1} : Fraction{1, 1};
    for (const Fraction& c : candidates) {
      if (!(reduced(c) == chosen)) {
        other = reduced(c);
        break;
      }
    }
    chosen = other;
  }
  node.interval = chosen;
  return get_parm(node, p);
}

int request_buffers(World::State& state, int fd, Node& node, v4l2_requestbuffers& r) {
  if (!buffer_type_ok(node, r.type) || r.memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  Queue& queue = node.queue;
  // The queue belongs to the descriptor that allocated it; other descriptors are refused until it
  // is released.
  if (queue.owner_fd >= 0 && queue.owner_fd != fd) return fail(EBUSY);
  if (queue.streaming) return fail(EBUSY);
  if (!queue.buffers.empty()) {
    // Buffers still mapped block reallocation, so count 0 cannot free them either.
    if (any_buffer_mapped(state, node)) return fail(EBUSY);
    release_queue(state, node);
  }
  std::memset(r.reserved, 0, sizeof r.reserved);
  r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
  // Count 0 only frees the queue, and it returns before any allocation or ownership.
  if (r.count == 0) return 0;
  const std::uint32_t limit = node.kind == Node::Kind::capture ? config_of(node).capture.max_buffers
                                                               : config_of(node).metadata.max_buffers;
  const std::uint32_t granted = std::min({r.count, limit, kMaxBuffers});
  const std::uint32_t size = node.kind == Node::Kind::capture ? node.sizeimage : kMetadataBufferSize;
  // A limit of 0 grants nothing and fails with ENOMEM, as does any allocation failure, after the
  // partial queue is released.
  if (granted == 0 || allocate(state, node, granted, size) != 0) {
    release_queue(state, node);
    return fail(ENOMEM);
  }
  queue.owner_fd = fd;
  r.count = granted;
  return 0;
}

int query_buffer(World::State& state, Node& node, v4l2_buffer& b) {
  if (!buffer_type_ok(node, b.type)) return fail(EINVAL);
  if (b.index >= node.queue.buffers.size()) return fail(EINVAL);
  fill_buffer_record(node, static_cast<int>(b.index), b);
  if (buffer_mapped(state, node, static_cast<int>(b.index))) b.flags |= V4L2_BUF_FLAG_MAPPED;
  return 0;
}

bool owner_ok(const Node& node, int fd) { return node.queue.owner_fd == -1 || node.queue.owner_fd == fd; }

int queue_buffer(World::State& state, int fd, Node& node, v4l2_buffer& b) {
  if (!buffer_type_ok(node, b.type) || b.memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  if (!owner_ok(node, fd)) return fail(EBUSY);
  if (b.index >= node.queue.buffers.size()) return fail(EINVAL);
  Buffer& buffer = node.queue.buffers[b.index];
  // Only a buffer on the user side can be queued; queueing it twice is EINVAL.
  if (buffer.where != Buffer::Where::user) return fail(EINVAL);
  buffer.where = Buffer::Where::queued;
  buffer.bytesused = 0;
  buffer.flags = 0;
  node.queue.queued.push_back(static_cast<int>(b.index));
  state.protect_buffer(node, static_cast<int>(b.index), false);
  fill_buffer_record(node, static_cast<int>(b.index), b);
  // Waiters are woken because a free buffer can unblock a sleeping DQBUF or poll, and in lossless
  // mode the other streams held back by this one.
  state.changed.notify_all();
  return 0;
}

std::int64_t next_due(World::State& state, Node& node) {
  Node* capture = nullptr;
  // kNever means no time-based wake-up: nothing can be placed until a buffer is queued or
  // streaming starts.
  if (!producing(node, capture) || node.queue.queued.empty()) return kNever;
  const std::int64_t due = exposure_time(*capture, node.queue.next_exposure) + latency(node);
  // Metadata waits for its video to place the exposure first.
  if (node.kind == Node::Kind::metadata && node.queue.next_exposure >= capture->queue.next_exposure) {
    // Metadata for an exposure the video has not reached cannot be due before the video's own next
    // due time.
    return std::max(due, next_due(state, *capture));
  }
  // In step, a due exposure still waiting (catch_up has just run) waits for
  // another stream's reader to give a buffer back: a change, not a time.
  if (in_step(node) && due <= state.now()) return kNever;
  return due;
}

int dequeue_buffer(World::State& state, int fd, int file_flags, Node& node, v4l2_buffer& b,
                   std::unique_lock<std::mutex>& lock) {
  if (!buffer_type_ok(node, b.type) || b.memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  if (!owner_ok(node, fd)) return fail(EBUSY);
  for (;;) {
    if (node.gone) return fail(ENODEV);
    if (!node.queue.streaming) return fail(EINVAL);
    // Production catches up on every pass, so frames whose time passed during the wait are placed
    // before done is checked.
    catch_up(state, node);
    if (!node.queue.done.empty()) break;
    if (file_flags & O_NONBLOCK) return fail(EAGAIN);
    // Sleeps until the next due time or until a change notification; kNever waits on notifications
    // alone.
    state.wait_until(lock, next_due(state, node));
  }
  const int index = node.queue.done.front();
  node.queue.done.pop_front();
  Buffer& buffer = node.queue.buffers[static_cast<std::size_t>(index)];
  state.protect_buffer(node, index, true);
  // Contents are generated only now, at dequeue, from the exposure recorded when the buffer was
  // placed.
  if (node.kind == Node::Kind::capture) produce_capture(state, node, buffer);
  else produce_metadata(state, node, buffer);
  buffer.where = Buffer::Where::user;
  fill_buffer_record(node, index, b);
  // Flags set during production, for example for an error, are added to those from the record.
  b.flags |= buffer.flags;
  if (buffer_mapped(state, node, index)) b.flags |= V4L2_BUF_FLAG_MAPPED;
  return 0;
}

int stream_on(World::State& state, int fd, Node& node, const std::uint32_t* type) {
  if (!buffer_type_ok(node, *type)) return fail(EINVAL);
  if (!owner_ok(node, fd)) return fail(EBUSY);
  if (node.queue.buffers.empty()) return fail(EINVAL);
  // STREAMON again while streaming is a no-op that leaves the exposure grid as it is.
  if (node.queue.streaming) return 0;
  node.queue.streaming = true;
  if (node.kind == Node::Kind::capture) {
    // The first frame is the first exposure after the request, never one
    // that is already under way.
    node.queue.start_exposure = first_exposure_from(node, state.now() + 1);
    node.queue.next_exposure = node.queue.start_exposure;
    node.queue.filled.clear();
  } else {
    Node* capture = grid_owner(node);
    // Metadata takes its start from the capture's grid even if the capture is not yet streaming;
    // producing() later lifts it to the capture's start.
    node.queue.next_exposure = capture ? first_exposure_from(*capture, state.now() + 1) : 0;
  }
  state.changed.notify_all();
  return 0;
}

int stream_off_request(World::State& state, int fd, Node& node, const std::uint32_t* type) {
  if (!buffer_type_ok(node, *type)) return fail(EINVAL);
  if (!owner_ok(node, fd)) return fail(EBUSY);
  // STREAMOFF returns all buffers to the user but keeps them allocated, so they can be queued
  // again.
  stream_off(state, node);
  state.changed.notify_all();
  return 0;
}

}  // namespace

std::int64_t exposure_time(const Node& node, std::int64_t exposure) {
  const Fraction f = grid_interval(node);
  // Exposure j starts floor(j * num * 1e9 / den) ns after plug-in; 128-bit arithmetic keeps large
  // j from overflowing.
  return node.camera->plugged_at +
         static_cast<std::int64_t>(static_cast<__int128>(exposure) * f.numerator * 1'000'000'000 / f.denominator);
}

std::uint64_t exposure_ticks(const Node& node, std::int64_t exposure, std::uint64_t rate_hz) {
  const Fraction f = grid_interval(node);
  // The same grid in ticks of rate_hz: exposure 30 at 1/30 with a 90,000 Hz clock gives 90,000
  // ticks.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(exposure) * f.numerator * rate_hz / f.denominator);
}

std::uint32_t pts_of(const CameraState& camera, std::int64_t monotonic_ns) {
  const std::int64_t elapsed = monotonic_ns - camera.plugged_at;
  // 48 ticks per microsecond from pts_start; the 32-bit result wraps. One millisecond after
  // plug-in gives pts_start + 48,000.
  return static_cast<std::uint32_t>(camera.config.pts_start + static_cast<std::uint64_t>(elapsed) * 48 / 1000);
}

void init_node_format(Node& node) {
  const FunctionConfig& function = config_of(node);
  if (function.formats.empty()) return;
  const FormatConfig& format = function.formats.front();
  // The first pass fits ranges by clamping 0x0 to the minimum size; a discrete format then takes
  // its first listed size instead.
  apply_format(node, format, nearest_size(format, 0, 0));
  std::vector<SizeChoice> sizes = size_choices(format);
  if (!sizes.empty()) apply_format(node, format, sizes.front());
}

void release_queue(World::State& state, Node& node) {
  (void)state;
  Queue& queue = node.queue;
  if (queue.storage) ::munmap(queue.storage, queue.storage_size);
  if (queue.memfd >= 0) ::close(queue.memfd);
  // The generation is kept across the reset, so mappings of freed buffers never match a later
  // allocation.
  const std::uint64_t generation = queue.generation;
  queue = Queue{};
  queue.generation = generation;
}

void file_closed(World::State& state, int fd, OpenFile& file) {
  // Only the descriptor that owns the queue stops and frees it; other descriptors of the node
  // close without effect.
  if (!file.node || file.node->queue.owner_fd != fd) return;
  // Closing the owning file stops the queue and frees its buffers; memory
  // stays alive for as long as someone has it mapped.
  stream_off(state, *file.node);
  release_queue(state, *file.node);
}

short v4l2_poll_events(World::State& state, Node& node) {
  // Polling a node that is not streaming reports POLLERR.
  if (!node.queue.streaming) return POLLERR;
  catch_up(state, node);
  return node.queue.done.empty() ? 0 : static_cast<short>(POLLIN | POLLRDNORM);
}

std::int64_t v4l2_next_event(World::State& state, Node& node) { return next_due(state, node); }

int v4l2_ioctl(World::State& state, int fd, OpenFile& file, unsigned long request, void* arg,
               std::unique_lock<std::mutex>& lock) {
  // The file may be closed by another thread while a blocking dequeue
  // waits; the node stays alive through this reference.
  const std::shared_ptr<Node> keep = file.node;
  // The flags are copied up front, so the O_NONBLOCK choice stays fixed even if the file closes
  // during the call.
  const int file_flags = file.flags;
  Node& node = *keep;
  if (!arg) return fail(EFAULT);
  switch (request) {
    case VIDIOC_QUERYCAP: return query_capabilities(node, *static_cast<v4l2_capability*>(arg));
    case VIDIOC_ENUM_FMT: return enum_format(node, *static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_ENUM_FRAMESIZES: return enum_frame_sizes(node, *static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS: return enum_frame_intervals(node, *static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_G_FMT: {
      auto& f = *static_cast<v4l2_format*>(arg);
      if (!buffer_type_ok(node, f.type)) return fail(EINVAL);
      describe_format(node, f);
      return 0;
    }
    case VIDIOC_S_FMT: return set_format(node, *static_cast<v4l2_format*>(arg), false);
    case VIDIOC_TRY_FMT: return set_format(node, *static_cast<v4l2_format*>(arg), true);
    case VIDIOC_G_PARM: return get_parm(node, *static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_S_PARM: return set_parm(node, *static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_REQBUFS: return request_buffers(state, fd, node, *static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return query_buffer(state, node, *static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return queue_buffer(state, fd, node, *static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return dequeue_buffer(state, fd, file_flags, node, *static_cast<v4l2_buffer*>(arg), lock);
    case VIDIOC_STREAMON: return stream_on(state, fd, node, static_cast<const std::uint32_t*>(arg));
    case VIDIOC_STREAMOFF: return stream_off_request(state, fd, node, static_cast<const std::uint32_t*>(arg));
    default: return fail(ENOTTY);
  }
}

}  // namespace kvz::sim
