/*
 * Carries vendor-control transactions to the camera over the Linux USB device filesystem. A
 * transaction opens the camera's /dev/bus/usb node from its sysfs bus and device numbers and takes
 * the session mutex for that device path. It sends the framed request as one OUT control transfer,
 * retrying stalls, then reads the reply as one IN transfer. The reply is checked against the
 * request's type, sequence and parameter, and the device status becomes a kvz_status. The probe
 * path reuses the transfer and framing but leaves opening, locking and retrying to its caller.
 */
#include "control/transaction.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "abi/boundary.h"
#include "control/frame.h"
#include "control/session.h"
#include "enumeration/sysfs.h"
#include "sys/os.h"

namespace kvz {
namespace {

// Per-transfer timeout used when the context has no deadline.
constexpr unsigned kTransferTimeoutMs = 1000;
// Counts sends, not retries: at most 20 sends, with a 5 ms pause after each stall (EPIPE).
constexpr int kSendAttempts = 20;
constexpr std::int64_t kStallPauseNs = 5'000'000;
constexpr std::uint8_t kVendorRequest = 0x5A;

std::string describe(const char* prefix, int error_number) { return prefix + system_error_text(error_number); }

// EPROTO here also covers a short send, which the write loop reports as EPROTO.
kvz_status send_failure_status(int error_number) {
  switch (error_number) {
    case EPIPE: case ENOTTY: return KVZ_STATUS_UNSUPPORTED;
    case ETIMEDOUT: return KVZ_STATUS_TIMEOUT;
    case EPROTO: return KVZ_STATUS_PROTOCOL_ERROR;
    default: return KVZ_STATUS_IO_ERROR;
  }
}

// Unlike the send side, a kernel EPROTO on the reply maps to an I/O error.
kvz_status response_failure_status(int error_number) {
  switch (error_number) {
    case EPIPE: case ENOTTY: return KVZ_STATUS_UNSUPPORTED;
    case ETIMEDOUT: return KVZ_STATUS_TIMEOUT;
    default: return KVZ_STATUS_IO_ERROR;
  }
}

// Closes the node when the transaction ends, on every path.
struct NodeCloser {
  int fd;
  // Declared before the session lock in vendor_control_write, so it is destroyed after the lock is
  // released. The node therefore closes on every return, including early failures.
  ~NodeCloser() { close_usb_control_node(fd); }
};

}  // namespace

std::string system_error_text(int error_number) {
  char buffer[256];
  // Uses the GNU strerror_r, which returns the text pointer, possibly a static string rather than
  // `buffer`. The text is copied into the std::string before `buffer` goes out of scope.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

long vendor_control_transfer(const TransferContext& context, ControlDirection direction, std::uint8_t* buffer,
                             std::size_t length) {
  const bool out = direction == ControlDirection::host_to_device;
  // Loops only when the ioctl fails with EINTR; each pass recomputes the timeout from the
  // deadline.
  while (true) {
    unsigned timeout_ms = kTransferTimeoutMs;
    if (context.deadline_ns != 0) {
      const std::int64_t now = sys::os().monotonic_ns();
      if (now >= context.deadline_ns) {
        errno = ETIMEDOUT;
        return -1;
      }
      const std::int64_t remaining = context.deadline_ns - now;
      // Rounds up to whole milliseconds, so less than 1 ms left still gives 1 ms. For example,
      // 2,500,000 ns left gives (2,500,000 + 999,999) / 1,000,000 = 3 ms.
      timeout_ms = static_cast<unsigned>((remaining + 999'999) / 1'000'000);
    }
    usbdevfs_ctrltransfer transfer{};
    // 0x41 and 0xC1 differ only in bit 7, the USB direction bit, which is set for device-to-host.
    transfer.bRequestType = out ? 0x41 : 0xC1;
    transfer.bRequest = kVendorRequest;
    transfer.wValue = 0;
    transfer.wIndex = context.profile->interface_number;
    // An IN transfer always asks for kControlReplyCapacity bytes whatever `length` says, which is
    // why a smaller buffer is refused below.
    transfer.wLength = static_cast<std::uint16_t>(out ? length : kControlReplyCapacity);
    transfer.timeout = timeout_ms;
    transfer.data = buffer;
    // The check runs before any I/O and sets errno like a failed ioctl, so callers handle both the
    // same way.
    if (!out && length < kControlReplyCapacity) return (errno = EINVAL), -1;
    const int moved = sys::os().ioctl(context.fd, USBDEVFS_CONTROL, &transfer);
    if (moved >= 0) return moved;
    if (errno != EINTR) return -1;
  }
}

int open_usb_control_node(const std::string& usb_device_path, const UsbNodeTexts& texts, kvz_status* status) {
  // An empty path means no USB identity is known, which is reported as unsupported rather than as
  // an I/O error.
  if (usb_device_path.empty()) {
    *status = fail(KVZ_STATUS_UNSUPPORTED, texts.no_identity);
    return -1;
  }
  const auto bus = parse_decimal_u32(read_sysfs_attribute(usb_device_path + "/busnum"));
  const auto device = parse_decimal_u32(read_sysfs_attribute(usb_device_path + "/devnum"));
  if (!bus || !device) {
    *status = fail(KVZ_STATUS_IO_ERROR, texts.no_bus_address);
    return -1;
  }
  // The node name pads each number to three digits, and values above 999 would not fit that form.
  // Bus 1, device 7 gives /dev/bus/usb/001/007.
  if (*bus > 999 || *device > 999) {
    *status = fail(KVZ_STATUS_PROTOCOL_ERROR, "USB bus address is outside the supported range");
    return -1;
  }
  char node[48];  // room for any two u32 values
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", static_cast<unsigned long>(*bus),
                static_cast<unsigned long>(*device));
  const int fd = sys::os().open(node, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    // errno is saved at once, since building the message below can change it.
    const int error_number = errno;
    *status = fail(KVZ_STATUS_IO_ERROR,
                   std::string(texts.cannot_open_prefix) + node + ": " + system_error_text(error_number));
    return -1;
  }
  return fd;
}

void close_usb_control_node(int fd) {
  if (fd >= 0) sys::os().close(fd);
}

kvz_status map_device_status(std::uint16_t device_status, const char* name) {
  const std::string n(name);
  switch (device_status) {
    case 0: return KVZ_STATUS_OK;
    case 1: case 2: return fail(KVZ_STATUS_UNSUPPORTED, "device firmware does not support " + n);
    case 3: case 4: case 5: return fail(KVZ_STATUS_INVALID_ARGUMENT, "device rejected " + n + " request");
    case 6: return fail(KVZ_STATUS_BUSY, "device is busy (not ready for " + n + ")");
    case 7: return fail(KVZ_STATUS_INTERNAL_ERROR, "device failed while handling " + n);
    default: return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned an unknown " + n + " control status");
  }
}

kvz_status vendor_control_write(const ProfileRecord& profile, std::uint32_t parameter, const char* name,
                                std::uint16_t message_type, const std::uint8_t* payload, std::size_t payload_length,
                                std::uint8_t (&reply)[60], std::int64_t deadline_ns) {
  // Both payload checks fail before the node is opened, so a bad argument costs no I/O.
  if (payload_length > 0 && payload == nullptr)
    return fail(KVZ_STATUS_INVALID_ARGUMENT, std::string("invalid ") + name + " control payload");
  if (payload_length > kControlMaxRequestPayload)
    return fail(KVZ_STATUS_INVALID_ARGUMENT, std::string("invalid ") + name + " control payload");
  kvz_status status = KVZ_STATUS_OK;
  const int fd = open_usb_control_node(profile.usb_device_path, kDeviceControlTexts, &status);
  if (fd < 0) return status;
  NodeCloser closer{fd};
  // Transactions that get the same session for this device path share its mutex, so their sends
  // and replies never interleave. The lock is held until return.
  const std::shared_ptr<VendorControlSession> session = vendor_control_session(profile.usb_device_path);
  std::lock_guard lock(session->mutex);

  // Taken under the lock, so the reply can be matched against this request's own number.
  const std::uint32_t sequence = next_control_sequence();
  std::vector<std::uint8_t> request =
      build_control_request(message_type, sequence, parameter, {payload, payload_length});
  const TransferContext context{&profile, deadline_ns, fd};

  // Only a stall (EPIPE) is retried, after a 5 ms pause; that pause also runs before the 20th
  // stall is reported. A short send becomes EPROTO and fails at once, as does any other error.
  for (int attempt = 1;; ++attempt) {
    const long sent = vendor_control_transfer(context, ControlDirection::host_to_device, request.data(),
                                              request.size());
    if (sent >= 0 && static_cast<std::size_t>(sent) == request.size()) break;
    const int error_number = sent < 0 ? errno : EPROTO;
    if (error_number == EPIPE) {
      sys::os().sleep_ns(kStallPauseNs);
      if (attempt < kSendAttempts) continue;
    }
    return fail(send_failure_status(error_number), describe("vendor-control write failed: ", error_number));
  }

  // Zeroed so that bytes past what the device returned are zero, not the caller's stale data.
  std::memset(reply, 0, sizeof reply);
  const long received = vendor_control_transfer(context, ControlDirection::device_to_host, reply, sizeof reply);
  if (received < 0) {
    const int error_number = errno;
    return fail(response_failure_status(error_number), describe("vendor-control response failed: ", error_number));
  }
  // The reply must match this request's type, sequence and parameter before its status is used, so
  // a stale or foreign reply is a protocol error.
  if (!reply_matches(reply, static_cast<std::size_t>(received), message_type, sequence, parameter))
    return fail(KVZ_STATUS_PROTOCOL_ERROR, std::string("device returned malformed ") + name + " control response");
  // A non-zero device status still leaves the received reply in `reply`.
  return map_device_status(read_control_header(reply).status, name);
}

kvz_status vendor_control_read(const ProfileRecord& profile, std::uint32_t parameter, const char* name,
                               std::uint8_t (&reply)[60]) {
  // The same path as a write with no payload and no deadline.
  return vendor_control_write(profile, parameter, name, kControlRead, nullptr, 0, reply, 0);
}

long vendor_control_probe_get(const TransferContext& context, std::uint32_t parameter, std::uint8_t (&reply)[60],
                              int* error_number) {
  // Unlike vendor_control_write, this neither opens the node, takes the session lock nor retries
  // stalls. Failures come back as errno values, with EPROTO for a short send or a mismatched
  // reply.
  const std::uint32_t sequence = next_control_sequence();
  std::vector<std::uint8_t> request = build_control_request(kControlRead, sequence, parameter, {});
  const long sent = vendor_control_transfer(context, ControlDirection::host_to_device, request.data(), request.size());
  if (sent < 0) return (*error_number = errno), -1;
  if (static_cast<std::size_t>(sent) != request.size()) return (*error_number = EPROTO), -1;
  std::memset(reply, 0, sizeof reply);
  const long received = vendor_control_transfer(context, ControlDirection::device_to_host, reply, sizeof reply);
  if (received < 0) return (*error_number = errno), -1;
  if (!reply_matches(reply, static_cast<std::size_t>(received), kControlRead, sequence, parameter))
    return (*error_number = EPROTO), -1;
  return received;
}

}  // namespace kvz
