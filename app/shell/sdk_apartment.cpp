#include "app/shell/sdk_apartment.h"

#include "base/thread.h"

namespace shell {

SdkReportSender::~SdkReportSender() {
  // Dropping the promise unsent breaks it: the receiver sees the thread gone.
  promise_.reset();
}

void SdkReportSender::send(SdkApartmentReport report) {
  if (!promise_) return;
  promise_->set_value(std::move(report));
  promise_.reset();
}

SdkApartmentReport run_sdk_apartment(const SdkApartmentBody& body, std::shared_ptr<DeviceChangeEpoch> epoch) {
  auto promise = std::make_shared<std::promise<SdkApartmentReport>>();
  auto report = promise->get_future();
  auto thread = base::spawn_named("sdk-apartment",
                                  [body, sender = std::make_shared<SdkReportSender>(promise),
                                   epoch = std::move(epoch)](std::stop_token) mutable {
                                    body(std::move(*sender), std::move(epoch));
                                  });
  promise.reset();
  if (!thread) {
    return SdkApartmentReport{.sdk_error = "failed to spawn the SDK apartment thread: " + thread.error().text(),
                              .context = nullptr,
                              .monitor_warning = {}};
  }
  // The apartment parks for the rest of the process once it has reported.
  thread->detach();
  try {
    return report.get();
  } catch (const std::future_error&) {
    return SdkApartmentReport{
        .sdk_error = "SDK apartment thread exited before reporting", .context = nullptr, .monitor_warning = {}};
  }
}

}  // namespace shell
