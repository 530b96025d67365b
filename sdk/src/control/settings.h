// The camera's runtime settings and diagnostic values over vendor control.
// Each operation works on the device's Depth16 profile record. The reply
// decoders are separate pure functions (reply bytes in, record or failure
// out), so the fuzzer drives them without a device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "enumeration/device_record.h"
#include "kvz/kvz.h"

namespace kvz {

// Decoders of a status-0 reply that passed the frame check (`reply` holds
// `count` bytes, 32 to 60). Each returns 0 or sets the last error.
kvz_status decode_depth_filter(const std::uint8_t* reply, std::size_t count, kvz_depth_filter_config& out);
kvz_status decode_exposure(const std::uint8_t* reply, std::size_t count, kvz_exposure_config& out);
kvz_status decode_firmware_info(const std::uint8_t* reply, std::size_t count, kvz_firmware_info& out);
kvz_status decode_device_clock(const std::uint8_t* reply, std::size_t count, kvz_device_clock& out);
kvz_status decode_soc_temperature(const std::uint8_t* reply, std::size_t count, kvz_soc_temperature& out);
kvz_status decode_imu_sample(const std::uint8_t* reply, std::size_t count, kvz_imu_sample& out);
kvz_status decode_illumination(const std::uint8_t* reply, std::size_t count, kvz_illumination_config& out);

// The operations; getters fill a record the caller zeroed.
kvz_status get_depth_filter(const ProfileRecord& profile, kvz_depth_filter_config& out);
kvz_status set_depth_filter(const ProfileRecord& profile, const kvz_depth_filter_config& config);
kvz_status get_exposure(const ProfileRecord& profile, kvz_exposure_config& out);
kvz_status set_exposure(const ProfileRecord& profile, const kvz_exposure_config& config);
kvz_status get_firmware_info(const ProfileRecord& profile, kvz_firmware_info& out);
kvz_status get_device_clock(const ProfileRecord& profile, kvz_device_clock& out);
kvz_status get_soc_temperature(const ProfileRecord& profile, kvz_soc_temperature& out);
kvz_status get_imu_sample(const ProfileRecord& profile, kvz_imu_sample& out);
kvz_status get_illumination(const ProfileRecord& profile, kvz_illumination_config& out);
kvz_status set_illumination(const ProfileRecord& profile, const kvz_illumination_config& config);

}  // namespace kvz
