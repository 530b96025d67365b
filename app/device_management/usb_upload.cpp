/*
 * Uploads a firmware or calibration package to a camera over USB and turns the board's reply into
 * the command's answer. usb_upload_package checks the serial and the package, checks the file
 * again after an optional hook, and opens a USB session. It then sends the file with send_package,
 * which forwards each SDK progress callback through relay_progress to send_upload_progress. The
 * board's reply is trimmed and passed through record_text, and an empty reply gives a fixed
 * sentence naming the package kind.
 */
#include "app/device_management/usb_upload.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <kvz/kvz.h>

#include "app/device_management/usb_device_facts.h"
#include "app/device_management/usb_session.h"
#include "app/shell/record_text.h"
#include "base/utf8.h"

namespace devices {
namespace {

namespace fs = std::filesystem;

// Size of the buffer the SDK writes the board's reply into.
constexpr std::size_t kReplyBytes = 512;

struct KindTexts {
  std::uint32_t file_kind;
  std::string_view package;  // in the package checks
  std::string_view noun;     // in the success sentence
};

KindTexts texts_of(UsbUploadKind kind) {
  // File kind 1 is firmware and 2 is calibration; these are the slots the simulated board stores
  // uploads under.
  if (kind == UsbUploadKind::firmware) return {1, "OTA firmware package", "firmware package"};
  return {2, "calibration package", "calibration package"};
}

bool is_regular_file(const std::string& path) {
  std::error_code error;
  // The error_code overload makes an unreadable or missing path count as not a regular file
  // instead of throwing.
  return fs::is_regular_file(path, error);
}

void relay_progress(std::uint64_t sent, std::uint64_t total, void* user) {
  // The user pointer is the ProgressSink that send_package passes to the SDK alongside this
  // callback.
  send_upload_progress(*static_cast<const shell::ProgressSink*>(user), sent, total);
}

std::expected<std::string, std::string> send_package(kvz_device* device, const std::string& path,
                                                     const KindTexts& texts, const shell::ProgressSink& progress) {
  // c_str() would cut the path at the NUL and name a different file, so such a path is refused
  // here.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("upload package path contains a NUL byte"));
  std::array<char, kReplyBytes> reply{};
  const kvz_status status = kvz_device_upload_file(device, texts.file_kind, path.c_str(), 1, relay_progress,
                                                   const_cast<shell::ProgressSink*>(&progress), reply.data(),
                                                   reply.size());
  if (auto ok = camera_sdk::sdk_status_to_error(status); !ok) return std::unexpected(std::move(ok.error()));
  // Forces a terminator in case the board filled the whole buffer, so reading reply.data() as text
  // stops inside it.
  reply.back() = '\0';
  return shell::record_text(std::string(trimmed(reply.data())));
}

}  // namespace

std::expected<void, std::string> require_usb_serial(std::string_view serial) {
  // A serial of only blanks counts as missing.
  if (trimmed(serial).empty()) {
    return std::unexpected(std::string("USB update requires a device serial number: connect a Lumiquart R7X2 first"));
  }
  return {};
}

std::expected<void, std::string> require_tar_gz_package(const std::string& path, std::string_view package) {
  if (!is_regular_file(path)) {
    return std::unexpected(fmt::format("USB {} does not exist or is not a regular file: {}", package, path));
  }
  std::string name = fs::path(path).filename().native();
  // A file name that is not valid UTF-8 is cleared, so the refusal reads "got: " with no name.
  if (!base::is_valid_utf8(name)) name.clear();
  if (!name.ends_with(".tar.gz")) {
    return std::unexpected(fmt::format("USB {} only accepts .tar.gz packages, got: {}", package, name));
  }
  return {};
}

void send_upload_progress(const shell::ProgressSink& channel, std::uint64_t sent, std::uint64_t total) {
  // An empty sink means nobody listens, and no message is built.
  if (!channel) return;
  base::json::Ordered message = base::json::Ordered::object();
  message["sentBytes"] = sent;
  message["totalBytes"] = total;
  try {
    channel(message);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a page that stopped listening does not stop the upload
  }
}

std::expected<std::string, std::string> usb_upload_package(std::string_view serial, const std::string& path,
                                                           UsbUploadKind kind, const shell::ProgressSink& progress) {
  // The same upload without a hook between the two file checks.
  return usb_upload_package(serial, path, kind, progress, {});
}

std::expected<std::string, std::string> usb_upload_package(std::string_view serial, const std::string& path,
                                                           UsbUploadKind kind, const shell::ProgressSink& progress,
                                                           const std::function<void()>& between_checks) {
  const KindTexts texts = texts_of(kind);
  if (auto ok = require_usb_serial(serial); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = require_tar_gz_package(path, texts.package); !ok) return std::unexpected(std::move(ok.error()));
  // Runs between the first file checks and the recheck below; the test hook deletes the file here.
  if (between_checks) between_checks();
  if (!is_regular_file(path)) {
    return std::unexpected(fmt::format("the USB update package does not exist or is not a regular file: {}", path));
  }
  auto session = open_usb_session(serial);
  if (!session) return std::unexpected(std::move(session.error()));
  auto reply = send_package(session->device.get(), path, texts, progress);
  if (!reply) return std::unexpected(fmt::format("USB update failed: {}", reply.error()));
  // The board said nothing, or only blanks, so the answer is the fixed sentence naming the kind.
  if (reply->empty()) return fmt::format("Uploaded {}; the device is restarting its service", texts.noun);
  return std::move(*reply);
}

}  // namespace devices
