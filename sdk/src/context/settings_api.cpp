// The device-settings functions: argument checks, the device's Depth16
// profile, then the vendor-control engine.
#include <cmath>
#include <string>

#include "abi/boundary.h"
#include "context/context.h"
#include "control/settings.h"

using kvz::fail;

namespace {

// These names end the KVZ_STATUS_UNSUPPORTED text, e.g. "device has no Depth16 profile for
// illumination control".
constexpr const char* kDepthFilterFeature = "runtime depth-filter control";
constexpr const char* kExposureFeature = "runtime exposure control";
constexpr const char* kIlluminationFeature = "illumination control";

// Writes *status only when no Depth16 profile is found, so callers set it to OK beforehand and
// test the returned pointer; device must be non-null, which both callers check first.
const kvz::ProfileRecord* depth16_profile_or_fail(const kvz_device* device, const char* feature, kvz_status* status) {
  const kvz::ProfileRecord* profile = kvz::find_depth16_profile(device->record.profiles);
  if (profile == nullptr)
    *status = fail(KVZ_STATUS_UNSUPPORTED, std::string("device has no Depth16 profile for ") + feature);
  return profile;
}

// Every getter row: first check, Depth16 profile, engine into a zeroed
// record, re-check of the caller's header, copy-out.
template <class Record>
kvz_status get_setting(kvz_device* device, Record* out, const char* first_check_text, const char* feature,
                       kvz_status (*engine)(const kvz::ProfileRecord&, Record&)) noexcept {
  // A null device and a bad output header share first_check_text and KVZ_STATUS_INVALID_ARGUMENT;
  // an engine failure code passes through unchanged and nothing is copied to out.
  return kvz::at_boundary([&]() -> kvz_status {
    if (device == nullptr || !kvz::header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, first_check_text);
    kvz_status status = KVZ_STATUS_OK;
    const kvz::ProfileRecord* profile = depth16_profile_or_fail(device, feature, &status);
    if (profile == nullptr) return status;
    Record result = kvz::result_for(out);
    status = engine(*profile, result);
    if (status != KVZ_STATUS_OK) return status;
    if (!kvz::header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kvz::kBadOutputRecordText);
    kvz::copy_out(out, result);
    return KVZ_STATUS_OK;
  });
}

// Validation runs before the profile lookup, so an invalid config gives INVALID_ARGUMENT even on a
// camera without Depth16; the caller's config goes to the engine directly, with no local copy.
template <class Record>
kvz_status set_setting(kvz_device* device, const Record* config, bool (*valid)(const Record&),
                       const char* invalid_text, const char* feature,
                       kvz_status (*engine)(const kvz::ProfileRecord&, const Record&)) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (device == nullptr || !kvz::header_ok(config) || !valid(*config))
      return fail(KVZ_STATUS_INVALID_ARGUMENT, invalid_text);
    kvz_status status = KVZ_STATUS_OK;
    const kvz::ProfileRecord* profile = depth16_profile_or_fail(device, feature, &status);
    if (profile == nullptr) return status;
    return engine(*profile, *config);
  });
}

// NaN and infinities fail isfinite; negative zero passes, since it compares equal to zero.
bool finite_non_negative(float value) { return std::isfinite(value) && value >= 0.0f; }

bool depth_filter_valid(const kvz_depth_filter_config& c) {
  const float confidence = c.confidence_threshold;
  // Written as a negated conjunction so that a NaN confidence is rejected; the accepted range is 0
  // to 1 inclusive.
  if (!(std::isfinite(confidence) && confidence >= 0.0f && confidence <= 1.0f)) return false;
  if (!finite_non_negative(c.minimum_depth_mm) || !finite_non_negative(c.maximum_depth_mm)) return false;
  // The order check applies only when both bounds are positive: minimum 500 with maximum 0 passes,
  // minimum 500 with maximum 400 fails.
  if (c.minimum_depth_mm > 0.0f && c.maximum_depth_mm > 0.0f && c.minimum_depth_mm > c.maximum_depth_mm) return false;
  return c.reserved == 0;
}

bool exposure_valid(const kvz_exposure_config& c) {
  if (c.ae_enabled > 1 || c.reserved0 != 0 || c.reserved1 != 0) return false;
  // Every bound is inclusive: shutter 30 and 28000 pass, 29 and 28001 fail; the same holds for the
  // three gains below.
  if (c.shutter_us < 30 || c.shutter_us > 28000) return false;
  if (c.again_x100 < 100 || c.again_x100 > 198) return false;
  if (c.dgain_x100 < 100 || c.dgain_x100 > 800) return false;
  if (c.ispgain_x100 < 100 || c.ispgain_x100 > 1600) return false;
  // The setpoint is checked only with AE on: ae_enabled 0 with setpoint 0 passes, ae_enabled 1
  // with setpoint 0 or 255 fails.
  return c.ae_enabled == 0 || (c.ae_setpoint >= 1 && c.ae_setpoint <= 254);
}

bool illumination_valid(const kvz_illumination_config& c) {
  // Each of the two switches must be 0 or 1, and the reserved field must be zero.
  return c.switches[0] <= 1 && c.switches[1] <= 1 && c.reserved == 0;
}

}  // namespace

extern "C" {

kvz_status kvz_device_get_depth_filter_config(kvz_device* device, kvz_depth_filter_config* out) noexcept {
  return get_setting(device, out, "depth filter config output is null, too small, or uses an unsupported ABI version",
                     kDepthFilterFeature, kvz::get_depth_filter);
}

kvz_status kvz_device_set_depth_filter_config(kvz_device* device, const kvz_depth_filter_config* config) noexcept {
  return set_setting(device, config, depth_filter_valid, "depth filter configuration is invalid", kDepthFilterFeature,
                     kvz::set_depth_filter);
}

kvz_status kvz_device_get_exposure_config(kvz_device* device, kvz_exposure_config* out) noexcept {
  return get_setting(device, out, "exposure config output is null, too small, or uses an unsupported ABI version",
                     kExposureFeature, kvz::get_exposure);
}

kvz_status kvz_device_set_exposure_config(kvz_device* device, const kvz_exposure_config* config) noexcept {
  return set_setting(device, config, exposure_valid,
                     "exposure configuration is invalid: ae_enabled 0/1, shutter 30..28000 us, again 100..198, "
                     "dgain 100..800, ispgain 100..1600, setpoint 1..254 when AE is on",
                     kExposureFeature, kvz::set_exposure);
}

// Getters without a named constant pass their feature text literally; it appears only in the
// no-Depth16 message.
kvz_status kvz_device_get_firmware_info(kvz_device* device, kvz_firmware_info* out) noexcept {
  return get_setting(device, out, "firmware info output is null, too small, or uses an unsupported ABI version",
                     "firmware info", kvz::get_firmware_info);
}

kvz_status kvz_device_get_clock(kvz_device* device, kvz_device_clock* out) noexcept {
  return get_setting(device, out, "device clock output is null, too small, or uses an unsupported ABI version",
                     "device clock", kvz::get_device_clock);
}

kvz_status kvz_device_get_soc_temperature(kvz_device* device, kvz_soc_temperature* out) noexcept {
  return get_setting(device, out, "temperature output is null, too small, or uses an unsupported ABI version",
                     "SoC temperature", kvz::get_soc_temperature);
}

kvz_status kvz_device_get_imu_sample(kvz_device* device, kvz_imu_sample* out) noexcept {
  return get_setting(device, out, "IMU sample output is null, too small, or uses an unsupported ABI version",
                     "IMU sample", kvz::get_imu_sample);
}

kvz_status kvz_device_get_illumination(kvz_device* device, kvz_illumination_config* out) noexcept {
  return get_setting(device, out, "illumination output is null, too small, or uses an unsupported ABI version",
                     kIlluminationFeature, kvz::get_illumination);
}

kvz_status kvz_device_set_illumination(kvz_device* device, const kvz_illumination_config* config) noexcept {
  return set_setting(device, config, illumination_valid,
                     "illumination request is null, malformed, or has a switch outside 0/1", kIlluminationFeature,
                     kvz::set_illumination);
}

}  // extern "C"
