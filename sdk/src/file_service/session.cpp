/*
 * Talks to the board's USB file-service interface through usbdevfs. connect runs three steps that
 * must stay in order: find_interface picks the vendor interface and its bulk endpoints from sysfs,
 * open_node opens the device node and claims that interface number, and drain_stale_responses
 * empties the IN endpoint through the open descriptor. exchange then numbers each request from
 * sequence_, writes the header and payload in bounded OUT transfers, and reads one IN transfer
 * into response_bytes_ for parsing. read_raw pulls bulk download data of an exact length. The
 * destructor releases the claim before closing the descriptor.
 */
#include "file_service/session.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "abi/boundary.h"
#include "control/transaction.h"
#include "enumeration/sysfs.h"
#include "sys/os.h"

namespace kvz {
namespace {

namespace fs = std::filesystem;

// The interface is recognised by all three sysfs values, which are read as hexadecimal text.
constexpr std::uint32_t kVendorClass = 0xFF, kServiceSubClass = 0x4B, kServiceProtocol = 0x56;
// OUT data goes out in pieces of at most 16 KiB. An IN read asks for up to 64 KiB, which is also
// the size of the drain's scratch buffer.
constexpr std::size_t kMaxOutTransfer = 16'384;
constexpr std::size_t kMaxInTransfer = 65'536;
constexpr unsigned kHeaderWriteMs = 5'000;
constexpr unsigned kPayloadWriteMs = 20'000;
constexpr unsigned kRawReadMs = 20'000;
// The drain stops after 128 reads or 2 seconds, whichever comes first; each read waits up to 200
// ms.
constexpr int kDrainReads = 128;
constexpr std::int64_t kDrainBudgetNs = 2'000'000'000;
constexpr unsigned kDrainReadMs = 200;

// A sysfs number read the way the standard conversion reads it; its own
// message ("stoul") when the text holds none.
struct SysfsNumber {
  std::optional<unsigned long> value;
  std::string error;
};

// std::stoul throws invalid_argument or out_of_range, both logic_error, so either becomes the
// returned error text instead of escaping.
SysfsNumber sysfs_number(const std::string& path, int base) {
  const std::string text = read_sysfs_attribute(path);
  try {
    return {std::stoul(text, nullptr, base), {}};
  } catch (const std::logic_error& error) {
    return {std::nullopt, error.what()};
  }
}

// The entries of a directory in name order (the kernel's order is not
// stable); an entry that vanishes meanwhile is simply absent.
std::vector<fs::path> entries_of(const std::string& directory) {
  std::vector<fs::path> entries;
  std::error_code error;
  // An error on opening or advancing the directory ends the loop and keeps the entries gathered so
  // far.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  // Sorting makes the first matching interface the same one on every call.
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool is_dir(const fs::path& path) {
  std::error_code error;
  // The error_code overloads return false on failure instead of throwing.
  return fs::is_directory(path, error);
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

int bulk_transfer(int fd, std::uint32_t endpoint, void* data, std::size_t length, unsigned timeout_ms) {
  usbdevfs_bulktransfer transfer{};
  transfer.ep = endpoint;
  transfer.len = static_cast<unsigned>(length);
  transfer.timeout = timeout_ms;
  transfer.data = data;
  // The ioctl returns the number of bytes moved, or a negative value with errno set; the length
  // and timeout are narrowed into the kernel's struct.
  return sys::os().ioctl(fd, USBDEVFS_BULK, &transfer);
}

// A transfer repeated while a signal interrupts it.
int bulk_transfer_retrying(int fd, std::uint32_t endpoint, void* data, std::size_t length, unsigned timeout_ms) {
  for (;;) {
    const int moved = bulk_transfer(fd, endpoint, data, length, timeout_ms);
    // Only EINTR repeats the transfer; any other failure, and any success including zero bytes,
    // goes back to the caller.
    if (moved >= 0 || errno != EINTR) return moved;
  }
}

kvz_status system_failure(kvz_status status, const char* prefix, int error_number) {
  return fail(status, prefix + system_error_text(error_number));
}

}  // namespace

std::unique_ptr<FileServiceSession> FileServiceSession::connect(const DeviceRecord& device, kvz_status* status) {
  // Plain new is used because the constructor is private, which make_unique cannot reach.
  std::unique_ptr<FileServiceSession> session(new FileServiceSession());
  *status = session->find_interface(device.usb_device_path);
  if (*status == KVZ_STATUS_OK) *status = session->open_node(device.usb_device_path);
  if (*status == KVZ_STATUS_OK) *status = session->drain_stale_responses();
  // Each step runs only if the previous one succeeded. On failure the partly set-up session is
  // destroyed here, which releases a claim and closes a descriptor only if they were taken.
  if (*status != KVZ_STATUS_OK) return nullptr;  // the destructor releases what was taken
  return session;
}

FileServiceSession::~FileServiceSession() {
  // The claim is released while the descriptor is still open, because the release is made through
  // it.
  if (claimed_) {
    unsigned number = interface_number_;
    sys::os().ioctl(fd_, USBDEVFS_RELEASEINTERFACE, &number);
  }
  if (fd_ >= 0) sys::os().close(fd_);
}

kvz_status FileServiceSession::find_interface(const std::string& usb_device_path) {
  if (usb_device_path.empty()) return fail(KVZ_STATUS_UNSUPPORTED, "USB physical device identity is unavailable");
  for (const fs::path& interface : entries_of(usb_device_path)) {
    // Only subdirectories that have a bInterfaceClass file are treated as interfaces; other
    // entries are skipped.
    if (!is_dir(interface) || !is_regular(interface / "bInterfaceClass")) continue;
    const std::string dir = interface.string();
    bool matches = true;
    for (const auto& [name, wanted] : {std::pair{"/bInterfaceClass", kVendorClass},
                                       std::pair{"/bInterfaceSubClass", kServiceSubClass},
                                       std::pair{"/bInterfaceProtocol", kServiceProtocol}}) {
      const SysfsNumber number = sysfs_number(dir + name, 16);
      // An unreadable value ends the whole search with an internal error rather than skipping this
      // interface.
      if (!number.value) return fail(KVZ_STATUS_INTERNAL_ERROR, number.error);
      if (*number.value != wanted) {
        matches = false;
        break;
      }
    }
    if (!matches) continue;
    const SysfsNumber number = sysfs_number(dir + "/bInterfaceNumber", 16);
    if (!number.value) return fail(KVZ_STATUS_INTERNAL_ERROR, number.error);
    std::optional<std::uint32_t> out, in;
    for (const fs::path& endpoint : entries_of(dir)) {
      const std::string name = endpoint.filename().string();
      // Endpoint directories are named ep_ followed by a hex address, for example "ep_81" gives
      // address 0x81.
      if (!name.starts_with("ep_") || !is_regular(endpoint / "direction")) continue;
      SysfsNumber address;
      try {
        address.value = std::stoul(name.substr(3), nullptr, 16);
      } catch (const std::logic_error& error) {
        return fail(KVZ_STATUS_INTERNAL_ERROR, error.what());
      }
      const std::string direction = read_sysfs_attribute(endpoint.string() + "/direction");
      // Any other direction text is ignored. If two endpoints share a direction, the later one in
      // name order wins.
      if (direction == "out") out = static_cast<std::uint32_t>(*address.value);
      if (direction == "in") in = static_cast<std::uint32_t>(*address.value);
    }
    // An interface that matches but lacks an IN or OUT endpoint is passed over in favour of later
    // candidates.
    if (!out || !in) continue;
    // The members are set only once a complete match is found, so a failed search leaves them at
    // zero.
    interface_number_ = static_cast<std::uint32_t>(*number.value);
    out_endpoint_ = *out;
    in_endpoint_ = *in;
    return KVZ_STATUS_OK;
  }
  return fail(KVZ_STATUS_UNSUPPORTED,
              "device exposes no USB file-service interface (firmware too old, or FunctionFS missing in its kernel)");
}

kvz_status FileServiceSession::open_node(const std::string& usb_device_path) {
  const SysfsNumber bus = sysfs_number(usb_device_path + "/busnum", 10);
  if (!bus.value) return fail(KVZ_STATUS_INTERNAL_ERROR, bus.error);
  const SysfsNumber device = sysfs_number(usb_device_path + "/devnum", 10);
  if (!device.value) return fail(KVZ_STATUS_INTERNAL_ERROR, device.error);
  char node[64];  // room for any two unsigned longs
  // Bus and device numbers are zero-padded to three digits; for example, bus 1 and device 5 give
  // /dev/bus/usb/001/005.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", *bus.value, *device.value);
  node_path_ = node;
  fd_ = sys::os().open(node, O_RDWR | O_CLOEXEC, 0);
  if (fd_ < 0) {
    // errno is saved before the message is built, since building the string could change it.
    const int error_number = errno;
    return fail(KVZ_STATUS_IO_ERROR, "cannot open " + node_path_ + ": " + system_error_text(error_number));
  }
  unsigned number = interface_number_;
  if (sys::os().ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &number) != 0) {
    // A refused claim is reported as busy.
    return system_failure(KVZ_STATUS_BUSY, "cannot claim the file-service interface: ", errno);
  }
  // claimed_ is set only after the claim succeeds, so the destructor never releases an interface
  // it does not hold.
  claimed_ = true;
  return KVZ_STATUS_OK;
}

kvz_status FileServiceSession::drain_stale_responses() {
  // An earlier operation that ended mid-exchange may have left responses
  // or chunks queued; they would be taken for this session's replies.
  std::vector<std::uint8_t> scratch(kMaxInTransfer);
  const std::int64_t start = sys::os().monotonic_ns();
  for (int reads = 0; reads < kDrainReads && sys::os().monotonic_ns() - start < kDrainBudgetNs; ++reads) {
    // A successful read only discards data, and the loop reads again.
    if (bulk_transfer(fd_, in_endpoint_, scratch.data(), scratch.size(), kDrainReadMs) >= 0) continue;
    const int error_number = errno;
    // A time-out or EAGAIN means nothing more is queued, and that is the only way the drain
    // succeeds.
    if (error_number == ETIMEDOUT || error_number == EAGAIN) return KVZ_STATUS_OK;
    // An interrupted read still uses up one of the 128 reads.
    if (error_number == EINTR) continue;
    // EBUSY stops draining and reports a busy session.
    if (error_number == EBUSY) break;
    return system_failure(KVZ_STATUS_IO_ERROR, "file-service stale response drain failed: ", error_number);
  }
  // This is reached after 128 reads that all returned data, after the 2-second budget runs out, or
  // after EBUSY.
  return fail(KVZ_STATUS_BUSY, "file-service stale response drain exceeded its bounded budget");
}

kvz_status FileServiceSession::write_all(std::span<const std::uint8_t> bytes, unsigned timeout_ms) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // For example, 40,000 bytes go out as 16,384, 16,384 and 7,232. An empty span sends nothing.
    const std::size_t length = std::min(kMaxOutTransfer, bytes.size() - done);
    // The kernel reads the buffer only; usbdevfs takes a non-const pointer.
    auto* data = const_cast<std::uint8_t*>(bytes.data() + done);
    const int moved = bulk_transfer_retrying(fd_, out_endpoint_, data, length, timeout_ms);
    // A transfer that moves nothing would never finish the write.
    if (moved <= 0) return system_failure(KVZ_STATUS_IO_ERROR, "bulk write failed: ", moved < 0 ? errno : EIO);
    done += static_cast<std::size_t>(moved);
  }
  return KVZ_STATUS_OK;
}

kvz_status FileServiceSession::exchange(const FileServiceRequest& request, file_service::Response* response) {
  // The counter is incremented first, so the first request of a session is numbered 1.
  // parse_response is given this number and the opcode to check the reply against.
  const std::uint32_t sequence = ++sequence_;
  const auto header = file_service::encode_request_header({.opcode = request.opcode,
                                                           .flags = request.flags,
                                                           .sequence = sequence,
                                                           .payload_length = static_cast<std::uint32_t>(request.payload.size()),
                                                           .argument = request.argument});
  // The header and the payload are written separately, with 5-second and 20-second time-outs.
  if (const kvz_status status = write_all(header, kHeaderWriteMs); status != KVZ_STATUS_OK) return status;
  if (const kvz_status status = write_all(request.payload, kPayloadWriteMs); status != KVZ_STATUS_OK) return status;
  // Without a response pointer nothing is read, which is how ABORT is sent without waiting.
  if (response == nullptr) return KVZ_STATUS_OK;

  // The whole reply is expected in a single IN transfer no larger than response_bytes_.
  const int got = bulk_transfer_retrying(fd_, in_endpoint_, response_bytes_.data(), response_bytes_.size(),
                                         request.reply_timeout_ms);
  if (got < 0) return system_failure(KVZ_STATUS_IO_ERROR, "bulk read failed: ", errno);
  auto parsed = file_service::parse_response(std::span(response_bytes_).first(static_cast<std::size_t>(got)),
                                             request.opcode, sequence);
  if (!parsed) return fail(parsed.error().status, parsed.error().text);
  *response = std::move(*parsed);
  return KVZ_STATUS_OK;
}

kvz_status FileServiceSession::read_raw(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    // Each read asks for at most 64 KiB of what is still missing and waits up to 20 seconds.
    const std::size_t length = std::min(kMaxInTransfer, into.size() - done);
    const int got = bulk_transfer_retrying(fd_, in_endpoint_, into.data() + done, length, kRawReadMs);
    if (got < 0) return system_failure(KVZ_STATUS_IO_ERROR, "bulk read failed: ", errno);
    // A zero-length packet before the requested count is reached fails, because the loop would
    // otherwise never finish.
    if (got == 0) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device sent an empty bulk packet mid-file");
    done += static_cast<std::size_t>(got);
  }
  return KVZ_STATUS_OK;
}

}  // namespace kvz
