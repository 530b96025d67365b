/*
 * Takes the calibration for a recording through an SDK context and device handle of its own. It
 * finds the depth profile whose size matches the session, compares that profile's intrinsics with
 * the session's, then downloads the calibration archive into a fresh private directory. From the
 * archive it writes stereo_calib.ini, loads that file through the SDK and passes everything to the
 * recording verifier. A TemporaryDirectory removes the files on every return, and each step turns
 * its failure into one text and returns at once.
 */
#include "app/capture/calibration_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/recording/calibration_archive.h"
#include "app/sdk/file_service_patience.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using recording::DownloadedCalibration;

constexpr std::uint32_t kCalibrationArchiveKind = 2;
// Capacity of the zero-filled buffer that the SDK fills with its reply text.
constexpr std::size_t kReplyTextBytes = 1024;

std::string system_error(int code) { return base::os_error_text(code); }

// Nanoseconds since the epoch, used only to make the temporary directory's name distinct.
std::expected<std::uint64_t, std::string> realtime_ns() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::unexpected(system_error(errno));
  // A negative tv_sec would wrap around when cast to unsigned, so it is refused rather than turned
  // into a huge value.
  if (now.tv_sec < 0) return std::unexpected(std::string("system clock reads earlier than the UNIX epoch"));
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Removes the snapshot's directory and whatever is in it when the snapshot
// answers; symbolic links inside are removed, never followed.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(fs::path path) : path_(std::move(path)) {}
  // Errors are ignored because the destructor runs while an answer is already being returned, and
  // a failed cleanup must not replace that answer.
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Not copyable, so exactly one object removes the directory.
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The downloaded archive, read through a descriptor that refuses a link and
// anything but a regular file, and never more than one byte past the limit.
std::expected<std::vector<std::byte>, std::string> read_archive(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("calibration archive is not a regular file"));
  // Reading up to one byte past the maximum tells an archive of exactly the maximum apart from a
  // larger one, without trusting st_size.
  const std::size_t limit = recording::kMaxCalibrationArchiveBytes + 1;
  // The buffer starts at the size fstat reported, capped at the limit; an st_size of 0 starts it
  // empty, and it then grows in 64 KiB steps.
  std::vector<std::byte> bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), limit));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // After limit bytes, reading stops and the size check below reports the file as too large.
      if (bytes.size() >= limit) break;
      bytes.resize(std::min(limit, bytes.size() + 65536));  // the file grew after the fstat
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Shrinks the buffer to the bytes actually read, in case the file shrank after the fstat.
  bytes.resize(filled);
  if (bytes.size() > recording::kMaxCalibrationArchiveBytes) {
    return std::unexpected(std::string("calibration archive is too large"));
  }
  return bytes;
}

// A new file only: nothing that appeared under the name is opened or followed.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(system_error(errno));
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    at += static_cast<std::size_t>(n);
  }
  // The descriptor is released from UniqueFd so it is closed exactly once, and here the result is
  // checked because a write error can first show up at close.
  if (::close(fd.release()) != 0) return std::unexpected(system_error(errno));
  return {};
}

std::expected<void, std::string> sdk_ok(kvz_status status) { return camera_sdk::sdk_status_to_error(status); }

}  // namespace

std::expected<DownloadedCalibration, std::string> download_device_calibration(kvz_device* device) {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (error) return std::unexpected(system_error(error.value()));
  auto now = realtime_ns();
  if (!now) return std::unexpected(now.error());
  // The pid together with the nanosecond clock makes the name distinct for each process and call,
  // and mkdir fails rather than reusing a directory that already exists.
  const fs::path path = temp / fmt::format("kvz-calibration-{}-{}", ::getpid(), *now);
  // Private to this user: nobody else can put a file or a link where the
  // SDK writes the archive or where the INI is loaded from.
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(system_error(errno));
  // Made only after mkdir succeeds, so a failed mkdir never removes a directory that belongs to
  // someone else.
  const TemporaryDirectory directory(path);

  const fs::path archive_path = path / "calibration.tar.gz";
  std::vector<char> reply(kReplyTextBytes, '\0');
  // The lambda captures archive_path and reply by reference; both outlive the call.
  const kvz_status status = camera_sdk::call_file_service_patiently([&] {
    return kvz_device_download_file(device, kCalibrationArchiveKind, archive_path.c_str(), nullptr, nullptr,
                                    reply.data(), reply.size());
  });
  if (auto ok = sdk_ok(status); !ok) {
    return std::unexpected(ok.error());
  }
  // The archive is read back through the check that refuses links and anything but a regular file,
  // rather than trusting whatever the SDK left at the path.
  auto archive = read_archive(archive_path);
  if (!archive) return std::unexpected(archive.error());
  auto ini = recording::extract_stereo_calib_ini(*archive);
  if (!ini) return std::unexpected(ini.error());

  const fs::path ini_path = path / "stereo_calib.ini";
  // The extracted text gets a new file of its own, so the SDK loads exactly those bytes.
  if (auto written = write_new_file(ini_path, *ini); !written) return std::unexpected(written.error());
  auto stereo = camera_sdk::sdk_record<kvz_stereo_calibration>();
  if (auto ok = sdk_ok(kvz_load_stereo_calibration(ini_path.c_str(), &stereo)); !ok) {
    return std::unexpected(ok.error());
  }
  auto info = camera_sdk::sdk_device_info_text(device);
  if (!info) return std::unexpected(info.error());
  return DownloadedCalibration{std::move(*ini), std::move(*archive), std::move(*info), stereo};
}

std::expected<recording::RecordingCalibration, std::string> snapshot_recording_calibration(
    std::string_view serial, const live::DepthIntrinsics& depth) {
  const camera_sdk::SdkCalls& sdk = camera_sdk::sdk_calls();
  // Declared in reverse order of release: device handle, then context.
  auto context = camera_sdk::sdk_context_create();
  if (!context) return std::unexpected(context.error());
  if (auto ok = sdk_ok(sdk.context_refresh((*context)->handle())); !ok) return std::unexpected(ok.error());
  auto device = camera_sdk::sdk_open_device_by_serial((*context)->handle(), serial);
  if (!device) return std::unexpected(device.error());
  // The profile count is asked of the device and handed to the profile listing.
  auto profiles = camera_sdk::sdk_stream_profiles(device->get(), sdk.device_get_profile_count(device->get()));
  if (!profiles) return std::unexpected(profiles.error());

  // Takes the first depth profile in DEPTH16_LE whose width and height match the session's. If the
  // camera's mode changed, the snapshot fails rather than recording under other intrinsics.
  std::optional<std::size_t> profile;
  for (const camera_sdk::SdkProfileEntry& entry : *profiles) {
    if (entry.kind == KVZ_STREAM_KIND_DEPTH && entry.format == KVZ_PIXEL_FORMAT_DEPTH16_LE && entry.width == depth.width &&
        entry.height == depth.height) {
      profile = entry.profile_index;
      break;
    }
  }
  if (!profile) return std::unexpected(std::string("recording depth profile is no longer available"));
  auto now = camera_sdk::sdk_profile_intrinsics(device->get(), *profile);
  if (!now) return std::unexpected(now.error());
  // Each of fx, fy, cx and cy must lie within the tolerance. For example, with a session fx of
  // 600.0, a device fx of 600.0005 passes (a difference of 0.0005) and 600.002 fails.
  for (const auto& [device_value, session_value] :
       {std::pair{now->fx, depth.fx}, {now->fy, depth.fy}, {now->cx, depth.cx}, {now->cy, depth.cy}}) {
    if (std::fabs(device_value - session_value) > kIntrinsicsTolerance) {
      return std::unexpected(std::string("device calibration changed; reconnect before recording"));
    }
  }

  // The download uses this function's own device handle while it is still open; the device and
  // context are released only on return.
  auto download = download_device_calibration(device->get());
  if (!download) return std::unexpected(download.error());
  // The verifier takes the download by move, and its error gives its text through text().
  auto verified = recording::verify_downloaded_calibration(depth, std::move(*download));
  if (!verified) return std::unexpected(verified.error().text());
  return std::move(*verified);
}

}  // namespace capture
