// kvz_device_fetch_calibration: the board's calibration archive downloaded
// to "<path>.tar.gz.tmp-<random>", unpacked in memory, and its
// stereo_calib.ini put at the path through "<path>.tmp-<random>".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "abi/boundary.h"
#include "calibration/archive.h"
#include "calibration/extracted_ini.h"
#include "context/context.h"
#include "file_service/engines.h"
#include "file_service/wire.h"
#include "sys/temporary_name.h"

namespace kvz::calibration {
namespace {

// Removes the archive temporary once this fetch has created it, on every
// way out: a progress callback that throws or an allocation that fails
// would otherwise leave it behind. (Only a killed process leaves one; its
// name is its own, so later fetches are not in its way.)
class CreatedFileRemover {
public:
  explicit CreatedFileRemover(std::string path) : path_(std::move(path)) {}
  ~CreatedFileRemover() { remove(); }
  CreatedFileRemover(const CreatedFileRemover&) = delete;
  CreatedFileRemover& operator=(const CreatedFileRemover&) = delete;

  const std::string& path() const { return path_; }
  bool* created() { return &created_; }
  void remove() {
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }

private:
  std::string path_;
  bool created_ = false;
};

// The reason comes before the caller's path: the last-error text holds 511
// bytes, and a deep folder must not push the reason out of it.
kvz_status refuse_path(const std::string& reason, const std::string& path) {
  return fail(KVZ_STATUS_INVALID_ARGUMENT, "cannot fetch calibration, " + reason + ": " + path);
}

kvz_status fetch(const DeviceRecord& device, const std::string& path, kvz_progress_callback progress, void* user) {
  // A path that could never be written, whatever the board sends, is refused
  // before the board is asked: asking first would only end in refusing a
  // temporary the caller never chose.
  const std::size_t name_start = path.find_last_of('/') + 1;  // 0 without a folder
  if (name_start == path.size()) return refuse_path("the path ends in \"/\" and names no file", path);
  const std::string folder = name_start == 0 ? std::string(".") : path.substr(0, name_start);
  struct stat seen {};
  if (::stat(folder.c_str(), &seen) != 0 ? errno == ENOENT || errno == ENOTDIR : !S_ISDIR(seen.st_mode))
    return refuse_path("its folder does not exist", path);
  if (const std::size_t limit = sys::folder_name_limit(path); path.size() - name_start > limit) {
    return refuse_path("its file name is too long (the folder takes " + std::to_string(limit) + " bytes at most)",
                       path);
  }
  CreatedFileRemover archive_file(sys::temporary_name(path, ".tar.gz.tmp"));
  char reply[256];
  // Only a file this fetch created is ever removed: a name someone else
  // holds (or a link planted there) makes the creation fail instead.
  const kvz_status status = file_service_download(device, file_service::kCalibrationPackage,
                                                  {.path = archive_file.path(),
                                                   .creation = file_service::LocalFile::Creation::exclusive,
                                                   .created = archive_file.created()},
                                                  progress, user, reply, sizeof reply);
  if (status != KVZ_STATUS_OK) return status;
  auto archive = read_gzip_file(archive_file.path());
  archive_file.remove();
  if (!archive) return fail(archive.error().status, archive.error().text);
  auto ini = find_stereo_calib_ini(*archive);
  if (!ini) return fail(ini.error().status, ini.error().text);
  auto written = write_extracted_ini(path, *ini);
  if (!written) return fail(written.error().status, written.error().text);
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz::calibration

extern "C" kvz_status kvz_device_fetch_calibration(kvz_device* device, const char* path, kvz_progress_callback progress,
                                                   void* user) KVZ_NOEXCEPT {
  return kvz::at_boundary([&]() -> kvz_status {
    if (device == nullptr || path == nullptr || *path == '\0') {
      return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "calibration fetch needs a device and a non-empty output path");
    }
    return kvz::calibration::fetch(device->record, path, progress, user);
  });
}
