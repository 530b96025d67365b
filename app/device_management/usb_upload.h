#pragma once
// Firmware and calibration packages sent to the camera's board over its USB
// file service, on an SDK context of the upload's own, with progress relayed
// to the page's channel. The host checks the integrity of what it moves
// (the SDK's SHA-256), not its origin: the board decides what to install.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/device_ops.h"
#include "app/shell/invocation.h"

namespace devices {

using shell::UsbUploadKind;

// "USB update requires a device serial number: connect a Lumiquart R7X2
// first" for a serial that is empty once trimmed.
std::expected<void, std::string> require_usb_serial(std::string_view serial);

// The path names an existing regular file (links followed) whose name ends
// in ".tar.gz"; `package` names it in the refusal ("OTA firmware package").
std::expected<void, std::string> require_tar_gz_package(const std::string& path, std::string_view package);

// One UploadProgress {"sentBytes", "totalBytes"}; a failed send is ignored,
// since the upload matters more than its progress bar.
void send_upload_progress(const shell::ProgressSink& channel, std::uint64_t sent, std::uint64_t total);

// The shared body of both uploads: the board's closing words trimmed, or
// "Uploaded {}; the device is restarting its service" when it said nothing.
std::expected<std::string, std::string> usb_upload_package(std::string_view serial, const std::string& path,
                                                           UsbUploadKind kind, const shell::ProgressSink& progress);

// Test seam: the same, with `between_checks` run after the package checks
// and before the re-check that precedes opening the SDK.
std::expected<std::string, std::string> usb_upload_package(std::string_view serial, const std::string& path,
                                                           UsbUploadKind kind, const shell::ProgressSink& progress,
                                                           const std::function<void()>& between_checks);

}  // namespace devices
