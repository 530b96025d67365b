// lq-recording-rig: one recording written by the product's recorder from
// synthetic frame sets, plus a manifest of what went in (see README.md).

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/recording/frame_set_writer.h"
#include "app/recording/recorder.h"
#include "app/recording/tests/recording_fixtures.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "tools/recording_rig/synthetic_frames.h"

namespace {

using namespace recording;
using recording_rig::depth_image;
using recording_rig::ir_jpeg;

// Each frame's receive time is its device time's offset from kDeviceAnchorUs, converted to
// nanoseconds and added to kEpochAnchorNs.
constexpr std::uint64_t kDeviceAnchorUs = 5'000'000;
constexpr std::uint64_t kEpochAnchorNs = 1'765'600'000'000'000'000;

struct Options {
  std::filesystem::path out;
  std::uint64_t count = 30;
  std::uint32_t depth_width = 320, depth_height = 200;
  std::uint32_t ir_width = 320, ir_height = 200;
  double fps = 30;
  std::uint64_t first_id = 9'007'199'254'740'993;  // 2^53 + 1: exact only as a 64-bit integer
  bool calibration = false;
};

// Accepts only a string made wholly of digits. from_chars fails on an empty string or on a value
// above 2^64-1, and "12x" fails the end check.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Splits at the first 'x', so "320x200" gives 320 and 200, while "320x200x1" fails because "200x1"
// is not all digits. The 8192 bound makes both narrowing casts exact.
bool parse_size(std::string_view text, std::uint32_t& width, std::uint32_t& height) {
  const auto x = text.find('x');
  std::uint64_t w = 0, h = 0;
  if (x == std::string_view::npos || !parse_u64(text.substr(0, x), w) || !parse_u64(text.substr(x + 1), h)) return false;
  if (w == 0 || h == 0 || w > 8192 || h > 8192) return false;
  width = static_cast<std::uint32_t>(w);
  height = static_cast<std::uint32_t>(h);
  return true;
}

// Every flag but --calibration takes the next argument as its value. ok starts as has_value, so a
// flag with no value after it fails. A repeated flag keeps its last value. An unknown flag, a bad
// value or a missing or empty --out gives nullopt.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string_view value = has_value ? std::string_view(argv[i + 1]) : std::string_view();
    bool ok = has_value;
    if (arg == "--calibration") {
      o.calibration = true;
      continue;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--count") {
      ok = ok && parse_u64(value, o.count) && o.count > 0;
    } else if (arg == "--first-id") {
      ok = ok && parse_u64(value, o.first_id);
    } else if (arg == "--depth") {
      ok = ok && parse_size(value, o.depth_width, o.depth_height);
    } else if (arg == "--ir") {
      ok = ok && parse_size(value, o.ir_width, o.ir_height);
    } else if (arg == "--fps") {
      std::uint64_t fps = 0;
      ok = ok && parse_u64(value, fps) && fps > 0 && fps <= 1000;
      o.fps = static_cast<double>(fps);
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
    // Steps past the value just used.
    ++i;
  }
  if (o.out.empty()) return std::nullopt;
  return o;
}

// SHA-256 yields 32 bytes, written as 64 lowercase hex characters. A digest failure aborts the
// tool.
std::string sha256_hex(const std::vector<std::byte>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Exit status 1 marks a failure while recording, apart from 2 for a usage error in main.
int fail(std::string_view what) {
  std::fprintf(stderr, "lq-recording-rig: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

int run(const Options& o) {
  RecorderConfig config;
  config.destination = o.out;
  config.serial = "KVZ00112233445566AA";
  config.usb_vendor_id = 0x7c3e;
  config.usb_product_id = 0x4301;
  config.model = "R7X2";
  config.firmware_version = "1.2.3";
  if (o.calibration) {
    // The last two values are half the depth size: 160 and 100 for the default 320x200.
    const live::DepthIntrinsics depth{o.depth_width, o.depth_height, 380.0f, 380.0f, o.depth_width / 2.0f,
                                      o.depth_height / 2.0f};
    config.calibration = test_support::synthetic_calibration(o.ir_width, o.ir_height, depth);
    // The calibration's own sha256 becomes its id.
    config.calibration_id = config.calibration->sha256;
  }
  config.selection = StreamSelection::all();
  config.device_anchor_us = kDeviceAnchorUs;
  config.epoch_anchor_ns = kEpochAnchorNs;
  config.started_at_ns = kEpochAnchorNs;
  config.settings = {{"recording.format_version", "2"}};

  auto opened = open_recorder(config);
  if (!opened) return fail("the recorder did not open");
  // The reference stays valid only while opened lives, which is to the end of run.
  Recorder& recorder = **opened;

  base::json::Ordered frames = base::json::Ordered::array();
  // At the default 30 fps the period is 33333.33 us. Frame 3 then gets device_us 5,000,000 + 1000
  // + 100,000 = 5,101,000 after truncation.
  const double period_us = 1e6 / o.fps;
  for (std::uint64_t i = 0; i < o.count; ++i) {
    const std::uint64_t id = o.first_id + i;
    const auto device_us = kDeviceAnchorUs + 1000 + static_cast<std::uint64_t>(static_cast<double>(i) * period_us);
    // For frame 0: (5,001,000 - 5,000,000) * 1000 + 2,000,000 puts the receive time 3,000,000 ns
    // after kEpochAnchorNs.
    const std::uint64_t received_ns = kEpochAnchorNs + (device_us - kDeviceAnchorUs) * 1000 + 2'000'000;
    RecordedFrameSet set;
    set.frame_set_id = id;
    set.device_timestamp_us = device_us;
    set.streams = StreamSelection::all();
    // Depth is pushed first, then the left and right JPEGs. The manifest below reads members 0, 1
    // and 2 in that order. The values i*3, i*3+1 and i*3+2 differ for every member of every frame.
    set.members.push_back({depth_image(o.depth_width, o.depth_height, i), o.depth_width, o.depth_height,
                           Stream::depth, false, id, i * 3, device_us, received_ns});
    for (int side = 0; side < 2; ++side) {
      auto jpeg = ir_jpeg(o.ir_width, o.ir_height, i, side);
      if (!jpeg) return fail(jpeg.error());
      set.members.push_back({std::move(*jpeg), o.ir_width, o.ir_height, side == 0 ? Stream::left_ir : Stream::right_ir,
                             true, id, i * 3 + 1 + static_cast<std::uint64_t>(side), device_us, received_ns});
    }
    if (auto written = write_frame_set(recorder, set); !written) return fail(written.error().text());
    // std::to_string keeps a 64-bit id such as 2^53+1 exact for readers that parse JSON numbers as
    // doubles.
    frames.push_back({{"id", std::to_string(id)},
                      {"deviceTimestampUs", std::to_string(device_us)},
                      {"depthSha256", sha256_hex(set.members[0].payload)},
                      {"leftSha256", sha256_hex(set.members[1].payload)},
                      {"leftBytes", set.members[1].payload.size()},
                      {"rightSha256", sha256_hex(set.members[2].payload)},
                      {"rightBytes", set.members[2].payload.size()}});
  }
  // The recorder is finished before it is renamed. final_path is read only after both succeed, and
  // the manifest is named from it.
  if (auto finished = finish_recorder(recorder); !finished) return fail(finished.error().text());
  if (auto renamed = rename_recording_into_place(recorder); !renamed) return fail(renamed.error().text());

  const base::json::Ordered manifest = {{"recording", recorder.final_path.string()},
                                        {"depth", {o.depth_width, o.depth_height}},
                                        {"ir", {o.ir_width, o.ir_height}},
                                        {"calibration", o.calibration},
                                        {"frames", std::move(frames)}};
  // concat appends to the last path component, so "out/rec" gives "out/rec.json".
  const auto manifest_path = std::filesystem::path(recorder.final_path).concat(".json");
  if (!base::write_file_atomically(manifest_path, manifest.dump(2) + "\n"))
    return fail("the manifest could not be written");
  // The recording's final path on stdout is the tool's only normal output.
  std::printf("%s\n", recorder.final_path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: lq-recording-rig --out FILE [--count N] [--depth WxH] [--ir WxH] [--fps F] "
                 "[--first-id ID] [--calibration]\n");
    // Status 2 marks a usage error and is kept apart from a recording failure's 1.
    return 2;
  }
  return run(*options);
}
