#pragma once
// The SDK apartment thread "sdk-apartment": it creates the SDK context and
// hands it to start-up in its one report. Start-up blocks on that report
// before the window exists; a thread that cannot start or ends without
// reporting becomes the SDK start-up error, and the program runs on without
// a camera SDK.

#include <functional>
#include <future>
#include <memory>

#include "app/shell/native_state.h"

namespace shell {

// The sending end of the report channel. Sends at most once; dropped unsent,
// the receiver learns that the thread ended before reporting.
class SdkReportSender {
 public:
  explicit SdkReportSender(std::shared_ptr<std::promise<SdkApartmentReport>> promise)
      : promise_(std::move(promise)) {}
  SdkReportSender(SdkReportSender&&) noexcept = default;
  SdkReportSender& operator=(SdkReportSender&&) noexcept = default;
  ~SdkReportSender();

  void send(SdkApartmentReport report);

 private:
  std::shared_ptr<std::promise<SdkApartmentReport>> promise_;
};

using SdkApartmentBody = std::function<void(SdkReportSender sender, std::shared_ptr<DeviceChangeEpoch> epoch)>;

// Starts "sdk-apartment" with `body` and waits, without a deadline, for its
// one report. The thread is never joined.
SdkApartmentReport run_sdk_apartment(const SdkApartmentBody& body, std::shared_ptr<DeviceChangeEpoch> epoch);

}  // namespace shell
