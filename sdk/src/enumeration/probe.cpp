// The calibration probe: the capability and depth-intrinsics GETs of the
// vendor-control protocol, sent once each to the camera's smallest Depth16
// profile (the size the camera is calibrated at).
#include <cerrno>
#include <cmath>
#include <mutex>

#include "abi/boundary.h"
#include "control/frame.h"
#include "control/session.h"
#include "control/transaction.h"
#include "enumeration/enumerate.h"

namespace kvz {
namespace {

// Parameter identifiers passed to the vendor-control GET. Capabilities is asked first, and its
// answer decides whether the intrinsics request is sent.
constexpr std::uint32_t kCapabilitiesParameter = 1;
constexpr std::uint32_t kDepthIntrinsicsParameter = 2;

// EPROTO from the transfer maps to a protocol error and every other errno to an I/O error. The
// system's text for the errno is appended to the prefix.
kvz_status request_failure(const char* prefix, int error_number) {
  return fail(error_number == EPROTO ? KVZ_STATUS_PROTOCOL_ERROR : KVZ_STATUS_IO_ERROR,
              prefix + system_error_text(error_number));
}

// The probe's steps after the node is open; the caller holds the session.
kvz_status probe_over(const TransferContext& context, const ProfileRecord& probe_profile, kvz_intrinsics& result) {
  // One buffer serves both replies; the checked total lengths, 40 and 56 bytes, both fit in its 60
  // bytes.
  std::uint8_t reply[60];
  int error_number = 0;
  long length = vendor_control_probe_get(context, kCapabilitiesParameter, reply, &error_number);
  if (length < 0) {
    // These two errnos on the first request are read as firmware without the protocol and reported
    // as unsupported rather than as an I/O fault.
    if (error_number == EPIPE || error_number == ENOTTY)
      return fail(KVZ_STATUS_UNSUPPORTED, "device firmware does not expose the vendor-control protocol");
    return request_failure("vendor-control capability request failed: ", error_number);
  }
  ControlHeader header = read_control_header(reply);
  const std::uint8_t* payload = reply + kControlHeaderSize;
  // The capabilities reply must be exactly this: status 0, an 8-byte payload in a 40-byte message,
  // the u16 at payload offset 4 equal to 60 and the u16 at offset 6 equal to 0. Anything else is a
  // protocol error.
  if (header.status != 0 || header.payload_length != 8 || header.total_length != 40 || load_u16(payload + 4) != 60 ||
      load_u16(payload + 6) != 0)
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned invalid vendor-control capabilities");
  // Bit 0 of the first payload word advertises depth intrinsics; without it the second request is
  // never sent.
  if ((load_u32(payload) & 1u) == 0) return fail(KVZ_STATUS_UNSUPPORTED, "device does not advertise depth intrinsics");

  length = vendor_control_probe_get(context, kDepthIntrinsicsParameter, reply, &error_number);
  // error_number is reused from the first request; it is read only when this call reports failure.
  if (length < 0) return request_failure("vendor-control depth-intrinsics request failed: ", error_number);
  // `payload` still points into `reply`, which now holds the second answer.
  header = read_control_header(reply);
  if (header.status != 0 || header.payload_length != 24 || header.total_length != 56)
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned invalid depth-intrinsics response");
  const std::uint32_t width = load_u32(payload);
  const std::uint32_t height = load_u32(payload + 4);
  const float fx = load_f32(payload + 8), fy = load_f32(payload + 12);
  const float cx = load_f32(payload + 16), cy = load_f32(payload + 20);
  const bool finite = std::isfinite(fx) && std::isfinite(fy) && std::isfinite(cx) && std::isfinite(cy);
  // The reported size must equal the profile the request was sent to, e.g. 640x400 for a 640x400
  // profile. All four values must be finite, with both focal lengths positive.
  if (width != probe_profile.profile.width || height != probe_profile.profile.height || !finite || !(fx > 0) ||
      !(fy > 0))
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "device calibration does not match the selected depth profile");
  // Fields in declaration order: struct size, ABI version, width, height, fx, fy, cx, cy.
  result = kvz_intrinsics{sizeof(kvz_intrinsics), KVZ_ABI_VERSION, width, height, fx, fy, cx, cy};
  return KVZ_STATUS_OK;
}

// The node is opened before the session lock is taken and closed after the lock is released. The
// probe itself runs under the camera's vendor-control mutex, so it cannot interleave with other
// holders of that session.
kvz_status run_probe(const ProfileRecord& probe_profile, const std::string& usb_device_path, kvz_intrinsics& result) {
  kvz_status status = KVZ_STATUS_OK;
  const int fd = open_usb_control_node(usb_device_path, kCalibrationControlTexts, &status);
  // On failure the open call has already set `status`.
  if (fd < 0) return status;
  {
    const std::shared_ptr<VendorControlSession> session = vendor_control_session(usb_device_path);
    std::lock_guard lock(session->mutex);
    status = probe_over(TransferContext{&probe_profile, 0, fd}, probe_profile, result);
  }
  close_usb_control_node(fd);
  return status;
}

}  // namespace

void probe_device(DeviceRecord& device) {
  const ProfileRecord* probe_profile = find_depth16_profile(device.profiles);
  // A device without any Depth16 depth profile stays unprobed: its profiles keep OK status and no
  // intrinsics, and its transport stays unavailable.
  if (probe_profile == nullptr) return;
  kvz_intrinsics intrinsics{};
  const kvz_status status = run_probe(*probe_profile, device.usb_device_path, intrinsics);
  // The thread's last error is the failing step's text at this moment.
  const std::string message = status == KVZ_STATUS_OK ? std::string() : std::string(last_error());
  if (status == KVZ_STATUS_OK) device.info.control_transport = KVZ_CONTROL_TRANSPORT_UVC_VENDOR;
  // The single outcome is copied to every Depth16 profile, but intrinsics go only to profiles
  // whose size equals the calibrated one. E.g. calibrated at 640x400, a 1280x800 Depth16 profile
  // gets OK status and has_intrinsics 0.
  for (ProfileRecord& record : device.profiles) {
    if (!is_depth16(record.profile)) continue;
    record.probe_status = status;
    record.probe_message = message;
    const bool calibrated = status == KVZ_STATUS_OK && record.profile.width == intrinsics.width &&
                            record.profile.height == intrinsics.height;
    record.has_intrinsics = calibrated ? 1 : 0;
    record.intrinsics = calibrated ? intrinsics : kvz_intrinsics{};
  }
}

// Three outcomes: the stored intrinsics; the stored probe failure with its message; or
// unsupported. The last covers a profile with OK status but no intrinsics, such as a non-Depth16
// profile or a size other than the calibrated one.
kvz_status get_probed_intrinsics(const ProfileRecord& profile, kvz_intrinsics& out) {
  if (profile.has_intrinsics) {
    out = profile.intrinsics;
    return KVZ_STATUS_OK;
  }
  if (profile.probe_status != KVZ_STATUS_OK)
    return fail(profile.probe_status, profile.probe_message.empty()
                                          ? "device calibration probe failed without a diagnostic"
                                          : profile.probe_message);
  return fail(KVZ_STATUS_UNSUPPORTED,
              "device calibration is unavailable; update board firmware, install USB permissions, then refresh the "
              "Context");
}

}  // namespace kvz
