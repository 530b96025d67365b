#pragma once
// The body of the thread "sdk-apartment": selects the capture transport,
// creates the process's SDK context, registers the device-changed callback
// that advances the DeviceChangeEpoch, hands all of it to start-up in one
// report, then parks for the rest of the process holding nothing.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <kvz/kvz.h>

#include "app/shell/sdk_apartment.h"

namespace camera_sdk {

// How often the SDK's monitor enumerates again.
inline constexpr std::uint32_t kDeviceMonitorIntervalMs = 250;

// Runs on the SDK's monitor thread with no SDK lock held: adds 1 to the
// counter that `user` points at, whatever the lists say, so one callback
// reporting several devices advances the epoch by one.
void on_sdk_devices_changed(const kvz_device_info* removed, std::size_t removed_count, const kvz_device_info* added,
                            std::size_t added_count, void* user);

// The report the apartment sends (shapes: no context and the error; the
// context with its epoch share; the context without one and the monitor
// warning). Split out so the report can be checked without parking a thread.
shell::SdkApartmentReport build_sdk_apartment_report(std::shared_ptr<shell::DeviceChangeEpoch> epoch);

// Never returns.
[[noreturn]] void sdk_apartment_main(shell::SdkReportSender sender, std::shared_ptr<shell::DeviceChangeEpoch> epoch);

}  // namespace camera_sdk
