#pragma once
// start_recording: the destination, the session checks, the calibration
// snapshot, and then, under the session lifecycle lock and the recording
// slot's lock, the recorder, the queue attach and the worker.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/capture/recording_slot.h"
#include "app/recording/write_progress.h"
#include "app/shell/command_error.h"
#include "app/shell/native_state.h"
#include "base/atomic_file.h"
#include "base/executor.h"

namespace capture {

inline constexpr std::uint16_t kR7x2UsbVendorId = 0x7c3e;
inline constexpr std::uint16_t kR7x2UsbProductId = 0x4301;
inline constexpr std::string_view kR7x2Model = "Lumiquart R7X2 Camera";

struct UsbIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// "KVZ" and 16 upper-case hexadecimal digits; the text of a refusal is
// "device serial must be KVZ followed by 16 uppercase hexadecimal digits".
std::expected<UsbIdentity, std::string> parse_usb_identity(std::string_view serial);

// The trimmed rest of the first "firmware_version=" line; empty without one.
std::string firmware_version_from_info_text(std::string_view info_text);

struct StartContext {
  RecordingSlot& slot;
  std::shared_ptr<live::LiveSessionSlot> live_slot;
  base::Executor& runtime;
  std::function<void()> worker_hold_for_test;  // see RecordingWorker
  // Set at window close: a start refuses, read under the slot's lock.
  const std::atomic<bool>* closing = nullptr;
  const base::FileOps* file_ops_for_test = nullptr;  // see Recorder
  // Every recording's file reports here (see McapRecording).
  std::shared_ptr<recording::WriteProgress> progress;
};

std::expected<RecordingStatus, shell::CommandError> start_recording(const StartContext& context,
                                                                    const shell::StartRecordingRequest& request);

}  // namespace capture
