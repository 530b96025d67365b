#include "app/sdk/sdk_apartment_main.h"

#include <condition_variable>
#include <mutex>

#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"

namespace camera_sdk {

void on_sdk_devices_changed(const kvz_device_info*, std::size_t, const kvz_device_info*, std::size_t, void* user) {
  if (user == nullptr) return;
  static_cast<shell::DeviceChangeEpoch*>(user)->fetch_add(1, std::memory_order_relaxed);
}

shell::SdkApartmentReport build_sdk_apartment_report(std::shared_ptr<shell::DeviceChangeEpoch> epoch) {
  // A transport the SDK refuses fails the context creation with its text.
  if (auto transport = set_capture_transport_sdk("uvc"); !transport) {
    return shell::SdkApartmentReport{.sdk_error = transport.error(), .context = nullptr, .monitor_warning = {}};
  }
  auto context = sdk_context_create();
  if (!context)
    return shell::SdkApartmentReport{.sdk_error = context.error(), .context = nullptr, .monitor_warning = {}};
  const kvz_status status = sdk_calls().context_set_device_changed_callback(
      (*context)->handle(), kDeviceMonitorIntervalMs, on_sdk_devices_changed, epoch.get());
  // The status is read on this thread, right after the call.
  auto registered = sdk_status_to_error(status);
  if (!registered) {
    return shell::SdkApartmentReport{
        .sdk_error = {},
        .context = std::move(*context),
        .monitor_warning = "SDK device-change monitor is unavailable: " + registered.error(),
    };
  }
  (*context)->set_epoch_share(std::move(epoch));
  return shell::SdkApartmentReport{.sdk_error = {}, .context = std::move(*context), .monitor_warning = {}};
}

void sdk_apartment_main(shell::SdkReportSender sender, std::shared_ptr<shell::DeviceChangeEpoch> epoch) {
  // With nobody left to receive it, the report (and so the context) is
  // released inside send.
  sender.send(build_sdk_apartment_report(std::move(epoch)));
  // Park for the rest of the process; the sender is kept, so the channel is
  // never closed from this side.
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  for (;;) never.wait(lock);
}

}  // namespace camera_sdk
