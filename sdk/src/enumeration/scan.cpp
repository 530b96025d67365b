/*
 * Walks the video4linux class directory in sysfs and keeps entries whose USB device has the
 * camera's vendor and product ids, a well-formed serial and an interface number that maps to a
 * stream kind. It then opens the matching /dev node. For each node that supports streaming video
 * capture, it enumerates formats, then frame sizes per format, then intervals per size. It emits
 * one ScanRecord per distinct combination, carrying the sysfs identity along. The public helpers
 * at the end classify serials, interfaces and fourcc codes, print codes as text and turn intervals
 * into frame rates.
 */
#include "enumeration/scan.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

#include "enumeration/sysfs.h"
#include "sys/os.h"

namespace kvz {
namespace fs = std::filesystem;

namespace {

// Packs four characters with the first in the low byte, the order V4L2 pixel format codes use;
// e.g. 'G','R','E','Y' gives 0x59455247.
constexpr std::uint32_t fourcc_of(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}

// The descriptor of a capture node, closed on every path.
class NodeHandle {
public:
  // Opened read-write, non-blocking and close-on-exec. A failed open leaves fd_ negative, which
  // callers test before use.
  explicit NodeHandle(const std::string& path)
      : fd_(sys::os().open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0)) {}
  ~NodeHandle() {
    if (fd_ >= 0) sys::os().close(fd_);
  }
  // Copying is deleted so the descriptor is closed exactly once.
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

struct Size {
  std::uint32_t width, height;
};
struct Interval {
  std::uint32_t numerator, denominator;
};

// Asks the driver entry by entry until the ioctl fails, which ends the list whatever the error.
// Stepwise and continuous ranges contribute only their minimum and maximum sizes, not the steps
// between.
std::vector<Size> frame_sizes(int fd, std::uint32_t fourcc) {
  std::vector<Size> sizes;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_frmsizeenum entry{};
    entry.index = index;
    entry.pixel_format = fourcc;
    if (sys::ioctl_retrying(fd, VIDIOC_ENUM_FRAMESIZES, &entry) != 0) break;
    if (entry.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.push_back({entry.discrete.width, entry.discrete.height});
    } else if (entry.type == V4L2_FRMSIZE_TYPE_CONTINUOUS || entry.type == V4L2_FRMSIZE_TYPE_STEPWISE) {
      sizes.push_back({entry.stepwise.min_width, entry.stepwise.min_height});
      sizes.push_back({entry.stepwise.max_width, entry.stepwise.max_height});
    }
  }
  // A mode without pixels is of no use and would sort first; no row layout
  // can be built from it.
  std::erase_if(sizes, [](const Size& size) { return size.width == 0 || size.height == 0; });
  return sizes;
}

// The same walk as frame_sizes, for the intervals of one size; ranges again give only their two
// end points.
std::vector<Interval> frame_intervals(int fd, std::uint32_t fourcc, Size size) {
  std::vector<Interval> intervals;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_frmivalenum entry{};
    entry.index = index;
    entry.pixel_format = fourcc;
    entry.width = size.width;
    entry.height = size.height;
    if (sys::ioctl_retrying(fd, VIDIOC_ENUM_FRAMEINTERVALS, &entry) != 0) break;
    if (entry.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      intervals.push_back({entry.discrete.numerator, entry.discrete.denominator});
    } else if (entry.type == V4L2_FRMIVAL_TYPE_CONTINUOUS || entry.type == V4L2_FRMIVAL_TYPE_STEPWISE) {
      intervals.push_back({entry.stepwise.min.numerator, entry.stepwise.min.denominator});
      intervals.push_back({entry.stepwise.max.numerator, entry.stepwise.max.denominator});
    }
  }
  // A size that lists no intervals still yields one record; the 0/0 interval gives an fps of 0.
  if (intervals.empty()) intervals.push_back({0, 0});
  return intervals;
}

// A fixed-size text field from the driver, cut at its first NUL.
template <std::size_t N>
std::string bounded_text(const std::uint8_t (&field)[N]) {
  // When the field holds no NUL, all N bytes are taken.
  const void* end = std::memchr(field, 0, N);
  const std::size_t length = end ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - field) : N;
  return std::string(reinterpret_cast<const char*>(field), length);
}

// What the sysfs side of one class entry tells: where the camera is and
// which of its functions the node belongs to. Nothing when the entry is not
// a camera's video function.
struct NodeIdentity {
  std::string usb_device_path, serial, product;
  std::uint8_t interface_number;
  // Always nonzero here: identify rejects interfaces for which kind_for_interface gives 0.
  std::uint32_t kind;
};

// Follows the entry's device link to its USB interface directory and from there up to the USB
// device. It rejects the entry when either walk fails, when the ids differ from the camera's, when
// the serial is malformed, or when the interface number does not parse or maps to no stream kind.
// The product text is not checked and may be empty.
std::optional<NodeIdentity> identify(const fs::path& entry) {
  const auto interface_dir = canonical_device_path((entry / "device").string());
  if (!interface_dir) return std::nullopt;
  const auto device_dir = usb_device_directory(*interface_dir);
  if (!device_dir) return std::nullopt;
  const fs::path device(*device_dir);
  const auto vendor = parse_hex_u32(read_sysfs_attribute((device / "idVendor").string()));
  const auto product_id = parse_hex_u32(read_sysfs_attribute((device / "idProduct").string()));
  // A missing or unparsable attribute gives nullopt, which compares unequal to the ids and so
  // rejects the entry.
  if (vendor != kCameraVendorId || product_id != kCameraProductId) return std::nullopt;
  std::string serial = read_sysfs_attribute((device / "serial").string());
  if (!is_camera_serial(serial)) return std::nullopt;
  const auto interface_number =
      parse_hex_u32(read_sysfs_attribute((fs::path(*interface_dir) / "bInterfaceNumber").string()));
  if (!interface_number) return std::nullopt;
  const std::uint32_t kind = kind_for_interface(*interface_number);
  if (kind == 0) return std::nullopt;
  return NodeIdentity{*device_dir, std::move(serial), read_sysfs_attribute((device / "product").string()),
                      static_cast<std::uint8_t>(*interface_number), kind};
}

// When the driver reports per-node device caps, those describe this node; otherwise the
// whole-device capabilities are used. Both video capture and streaming I/O are required.
bool is_streaming_capture(int fd) {
  v4l2_capability capability{};
  if (sys::ioctl_retrying(fd, VIDIOC_QUERYCAP, &capability) != 0) return false;
  const std::uint32_t caps =
      (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

void scan_node(const std::string& node_path, const NodeIdentity& identity, std::vector<ScanRecord>& out) {
  NodeHandle node(node_path);
  if (node.fd() < 0) return;
  if (!is_streaming_capture(node.fd())) return;
  // Drops combinations that repeat across format entries or size ranges. E.g. a stepwise range
  // whose minimum equals its maximum yields its size twice, and so each of its intervals twice.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> seen;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_fmtdesc format{};
    format.index = index;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The ioctl's failure is taken as the end of the format list.
    if (sys::ioctl_retrying(node.fd(), VIDIOC_ENUM_FMT, &format) != 0) break;
    const std::uint32_t code = format.pixelformat;
    const std::uint32_t pixel_format = format_for_fourcc(code, identity.kind);
    for (const Size size : frame_sizes(node.fd(), code)) {
      for (const Interval interval : frame_intervals(node.fd(), code, size)) {
        // Keeps intervals whose parts are both zero (unknown rate) or both nonzero, and skips
        // intervals with only one zero part.
        if ((interval.numerator == 0) != (interval.denominator == 0)) continue;
        const auto key = std::make_tuple(code, size.width, size.height, interval.numerator, interval.denominator);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        ScanRecord record;
        record.node_path = node_path;
        record.usb_device_path = identity.usb_device_path;
        record.serial = identity.serial;
        record.product = identity.product;
        record.interface_number = identity.interface_number;
        record.fourcc = code;
        // The last field is twice the width for Depth16 (e.g. 1280 for width 640) and 0 for every
        // other format.
        record.profile = kvz_stream_profile{sizeof(kvz_stream_profile), KVZ_ABI_VERSION, identity.kind,
                                            pixel_format, size.width, size.height,
                                            fps_of_interval(interval.numerator, interval.denominator),
                                            pixel_format == KVZ_PIXEL_FORMAT_DEPTH16_LE ? 2 * size.width : 0};
        record.native_format_text = fourcc_text(code);
        record.description_text = bounded_text(format.description);
        record.interval_numerator = interval.numerator;
        record.interval_denominator = interval.denominator;
        // Only the two lowest V4L2 format flags, compressed and emulated, are kept.
        record.format_flags = format.flags & 3u;
        out.push_back(std::move(record));
      }
    }
  }
}

}  // namespace

// Exactly 19 characters: the prefix plus 16 digits 0-9 or A-F. Lower-case hex fails.
bool is_camera_serial(std::string_view serial) {
  if (serial.size() != 19 || !serial.starts_with("KVZ")) return false;
  for (char c : serial.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Two interfaces per stream kind: 0-1 depth, 2-3 pseudo-colour, 4-5 left IR, 6-7 right IR. Any
// other number gives 0, and the node is ignored.
std::uint32_t kind_for_interface(std::uint32_t interface_number) {
  switch (interface_number) {
    case 0: case 1: return KVZ_STREAM_KIND_DEPTH;
    case 2: case 3: return KVZ_STREAM_KIND_PSEUDO_COLOR;
    case 4: case 5: return KVZ_STREAM_KIND_LEFT_IR;
    case 6: case 7: return KVZ_STREAM_KIND_RIGHT_IR;
    default: return 0;
  }
}

// Three 16-bit codes map to Depth16 whatever the kind. MJPEG is RGB for pseudo-colour and grey for
// every other kind. Unknown codes are still scanned and recorded with the unknown format.
std::uint32_t format_for_fourcc(std::uint32_t fourcc, std::uint32_t kind) {
  if (fourcc == fourcc_of('D', '1', '6', ' ') || fourcc == fourcc_of('Y', '1', '6', ' ') ||
      fourcc == fourcc_of('Z', '1', '6', ' '))
    return KVZ_PIXEL_FORMAT_DEPTH16_LE;
  if (fourcc == fourcc_of('M', 'J', 'P', 'G'))
    return kind == KVZ_STREAM_KIND_PSEUDO_COLOR ? KVZ_PIXEL_FORMAT_MJPEG_RGB : KVZ_PIXEL_FORMAT_MJPEG_GRAY8;
  if (fourcc == fourcc_of('G', 'R', 'E', 'Y')) return KVZ_PIXEL_FORMAT_GRAY8;
  return KVZ_PIXEL_FORMAT_UNKNOWN;
}

// E.g. 'Z','1','6',' ' gives "Z16" once the trailing space is dropped, and a byte such as 0x01
// becomes '.'.
std::string fourcc_text(std::uint32_t fourcc) {
  std::string text(4, '.');
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>(fourcc >> (8 * i));
    if (byte >= 0x20 && byte <= 0x7E) text[static_cast<std::size_t>(i)] = static_cast<char>(byte);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::uint32_t fps_of_interval(std::uint32_t numerator, std::uint32_t denominator) {
  if (numerator == 0 || denominator == 0) return 0;
  // 64-bit so a huge denominator cannot wrap; the result always fits.
  const std::uint64_t rounded = (std::uint64_t{denominator} + numerator / 2) / numerator;
  return static_cast<std::uint32_t>(rounded);
}

std::vector<ScanRecord> scan_video_devices() {
  std::vector<ScanRecord> records;
  const fs::path class_dir = sys::sysfs_path("/sys/class/video4linux");
  std::error_code error;
  // Entries may vanish during an unplug; the iterator's non-throwing
  // increment ends the walk instead of throwing.
  for (fs::directory_iterator entry(class_dir, error), end; !error && entry != end; entry.increment(error)) {
    const auto identity = identify(entry->path());
    if (!identity) continue;
    // The device node is taken as /dev plus the class entry's name, e.g. video0 gives /dev/video0.
    scan_node("/dev/" + entry->path().filename().string(), *identity, records);
  }
  return records;
}

}  // namespace kvz
