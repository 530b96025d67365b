// usbdevfs on the camera's device node: control transfers to the firmware,
// interface claims, and bulk transfers to the file-service board, with the
// kernel's documented results (bytes moved, or -1 and errno).
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/failed_call.h"
#include "sim/world_state.h"

namespace kvz::sim {
namespace {

// A timeout of 0 means no deadline (kNever), as usbdevfs treats it; otherwise the milliseconds
// become an absolute monotonic time in ns, e.g. 250 ms at now gives now + 250,000,000.
std::int64_t deadline_of(const World::State& state, unsigned timeout_ms) {
  return timeout_ms == 0 ? kNever : state.now() + std::int64_t{timeout_ms} * 1'000'000;
}

// Waits for time to pass; false when the device went away meanwhile.
bool wait_out(World::State& state, UsbDevice& device, std::int64_t until, std::unique_lock<std::mutex>& lock) {
  while (!device.gone && state.now() < until) state.wait_until(lock, until);
  // The loop checks `gone` again after every wake-up, so an unplug during the wait ends it early
  // with false rather than running to `until`.
  return !device.gone;
}

// Interface 8 exists only when the sysfs knob offers the file service; any other number exists
// when some function uses it or the number after it.
bool interface_exists(const CameraConfig& config, unsigned number) {
  if (number == kServiceInterface) return config.sysfs.file_service_interface;
  return std::any_of(config.functions.begin(), config.functions.end(), [&](const FunctionConfig& f) {
    return f.interface_number == number || f.interface_number + 1u == number;
  });
}

// The checks run in a fixed order: unresponsive first, then the blanket errno, and only then the
// request itself. So `error` has no effect while `unresponsive` is set.
int control(World::State& state, UsbDevice& device, usbdevfs_ctrltransfer& t, std::unique_lock<std::mutex>& lock) {
  CameraConfig& config = device.camera->config;
  const ControlKnobs& k = config.control;
  if (k.unresponsive) {
    if (!wait_out(state, device, deadline_of(state, t.timeout), lock)) return fail(ENODEV);
    return fail(ETIMEDOUT);
  }
  if (k.error) return fail(k.error);
  // Only vendor request 0x5a with wValue 0, addressed to the configured control interface, reaches
  // the firmware.
  const bool ours = t.bRequest == 0x5a && t.wValue == 0 && t.wIndex == config.control_interface;
  // 0x41 is a vendor, interface-recipient, host-to-device request; sends over 64 bytes fall
  // through to the stall at the end.
  if (ours && t.bRequestType == 0x41 && t.wLength <= 64) {
    // `sends` counts stalled attempts too, so stall_first_sends = 2 stalls the first two sends and
    // lets the third through.
    const bool stall = k.stall_always || device.sends < k.stall_first_sends;
    ++device.sends;
    if (stall) return fail(EPIPE);
    if (t.wLength && !t.data) return fail(EFAULT);
    // Any earlier reply is dropped before the short_out exit, so after a short send the IN
    // transfer finds no reply and stalls with EPIPE.
    device.pending_reply.reset();
    if (k.short_out) return t.wLength ? t.wLength - 1 : 0;
    const auto* bytes = static_cast<const std::uint8_t*>(t.data);
    device.pending_reply = firmware_answer(config, device.firmware, std::span(bytes, t.wLength));
    return t.wLength;
  }
  // 0xc1 is the matching device-to-host request that collects the reply to the last send.
  if (ours && t.bRequestType == 0xc1) {
    // ENODEV applies only when a reply is waiting, i.e. on the read that follows a completed send.
    if (k.gone_after_send && device.pending_reply) return fail(ENODEV);
    if (!device.pending_reply) return fail(EPIPE);
    if (t.wLength && !t.data) return fail(EFAULT);
    // A single read consumes the reply: bytes beyond wLength are discarded by the reset below, and
    // a second read stalls.
    const std::size_t n = std::min<std::size_t>(t.wLength, device.pending_reply->size());
    std::memcpy(t.data, device.pending_reply->data(), n);
    device.pending_reply.reset();
    return static_cast<int>(n);
  }
  // Anything else is stalled by the device.
  return fail(EPIPE);
}

// Claiming again from the same descriptor succeeds as a no-op; another descriptor gets EBUSY until
// the holder releases or closes.
int claim(UsbDevice& device, int fd, unsigned number) {
  if (!interface_exists(device.camera->config, number)) return fail(ENOENT);
  const auto it = device.claims.find(number);
  if (it != device.claims.end()) return it->second == fd ? 0 : fail(EBUSY);
  device.claims[number] = fd;
  return 0;
}

// Only the descriptor holding the claim can release it; anything else is EINVAL.
int release(UsbDevice& device, int fd, unsigned number) {
  const auto it = device.claims.find(number);
  if (it == device.claims.end() || it->second != fd) return fail(EINVAL);
  device.claims.erase(it);
  return 0;
}

// Junk a board that keeps sending puts on the wire every 10 ms.
void keep_sending(World::State& state, BoardState& board) {
  const std::int64_t now = state.now();
  // Junk is queued only into an empty queue, inside the window, and once the 10 ms timer has
  // elapsed. 100 bytes form one short packet, so `terminate` adds no ZLP.
  if (!board.packets.empty() || now >= board.keeps_sending_until || now < board.next_junk) return;
  const std::vector<std::uint8_t> junk(100, 0xa5);
  board_send(board, junk, true);
  board.next_junk = now + 10'000'000;
}

int bulk_in(World::State& state, UsbDevice& device, usbdevfs_bulktransfer& t, std::unique_lock<std::mutex>& lock) {
  BoardState& board = device.board;
  const std::int64_t deadline = deadline_of(state, t.timeout);
  for (;;) {
    if (device.gone) return fail(ENODEV);
    keep_sending(state, board);
    // A queued COMMIT reply stays invisible while the hold knob is set, so the reader waits out
    // its deadline exactly as if nothing were queued.
    const bool held = board.commit_reply_queued && device.camera->config.board.hold_commit_reply;
    if (!board.packets.empty() && !held) break;
    std::int64_t until = deadline;
    // While the junk window is open, the wait also ends at the next junk time, kept at least 1 ns
    // ahead so the loop cannot spin at one instant.
    if (state.now() < board.keeps_sending_until) until = std::min(until, std::max(board.next_junk, state.now() + 1));
    if (state.now() >= deadline) return fail(ETIMEDOUT);
    state.wait_until(lock, until);
  }
  // The hold applies to the COMMIT reply only until some of it has been delivered.
  board.commit_reply_queued = false;
  auto* out = static_cast<std::uint8_t*>(t.data);
  std::size_t got = 0;
  // The transfer completes on its length, a short packet or a zero-length
  // packet; a packet larger than the room left is babble.
  while (!board.packets.empty() && got < t.len) {
    std::vector<std::uint8_t> packet = std::move(board.packets.front());
    board.packets.pop_front();
    // The oversized packet has already been popped, so it is lost and the next transfer starts
    // with the packet after it.
    if (packet.size() > t.len - got) return fail(EOVERFLOW);
    if (!packet.empty()) std::memcpy(out + got, packet.data(), packet.size());
    got += packet.size();
    // A short packet, including a ZLP, ends the transfer. With len 1024 and queued 512, 512, ZLP,
    // the loop stops at 1024, and the ZLP stays queued and ends the next IN transfer with 0 bytes.
    if (packet.size() < kBulkPacketSize) break;
  }
  return static_cast<int>(got);
}

int bulk(World::State& state, int fd, UsbDevice& device, usbdevfs_bulktransfer& t, std::unique_lock<std::mutex>& lock) {
  const CameraConfig& config = device.camera->config;
  const bool in = (t.ep & 0x80) != 0;
  // The IN endpoint is known whenever the interface exists; the OUT endpoint is not known when the
  // IN-only knob is set.
  const bool known = config.sysfs.file_service_interface &&
                     (t.ep == kServiceInEndpoint || (t.ep == kServiceOutEndpoint && !config.sysfs.file_service_in_endpoint_only));
  if (!known) return fail(ENOENT);
  // Like the kernel, an unclaimed interface is claimed on first use.
  if (claim(device, fd, kServiceInterface) != 0) return -1;
  if (t.len && !t.data) return fail(EFAULT);
  BoardState& board = device.board;
  // The indices count every attempt, including those failed by bulk_error, starting at 0 for the
  // first transfer in each direction.
  const std::uint64_t index = in ? board.in_transfers++ : board.out_transfers++;
  if (config.board.bulk_error) {
    if (const int error = config.board.bulk_error(in, index)) return fail(error);
  }
  if (in) return bulk_in(state, device, t, lock);
  const auto* bytes = static_cast<const std::uint8_t*>(t.data);
  if (const std::uint64_t rate = config.board.throughput_bytes_per_s) {
    // Throttling delays the OUT transfer by its length over the rate: 65,536 bytes at 40,000,000
    // B/s wait 1,638,400 ns.
    const auto ns = static_cast<std::int64_t>(std::uint64_t{t.len} * 1'000'000'000 / rate);
    if (!wait_out(state, device, state.now() + ns, lock)) return fail(ENODEV);
  }
  // The board sees the bytes only after the throttle delay, and every byte is always reported as
  // moved.
  board_receive(*device.camera, board, std::span(bytes, t.len));
  return static_cast<int>(t.len);
}

}  // namespace

// Only the first open of the node starts the keeps-sending window; later opens leave it untouched.
void usb_opened(World::State& state, UsbDevice& device) {
  BoardState& board = device.board;
  if (board.opened) return;
  board.opened = true;
  const BoardKnobs& k = device.camera->config.board;
  if (k.keeps_sending_ns > 0) board.keeps_sending_until = state.now() + k.keeps_sending_ns;
}

void usb_closed(UsbDevice& device, int fd) {
  // Closing a descriptor drops every interface claim it held.
  std::erase_if(device.claims, [fd](const auto& claim_entry) { return claim_entry.second == fd; });
}

int usb_ioctl(World::State& state, int fd, OpenFile& file, unsigned long request, void* arg,
              std::unique_lock<std::mutex>& lock) {
  // The file may be closed while a transfer waits; keep the device alive.
  const std::shared_ptr<UsbDevice> keep = file.usb;
  // `keep` holds a reference, so `device` stays valid even if another thread closes the file while
  // a transfer waits.
  UsbDevice& device = *keep;
  // A null argument fails every request with EFAULT before dispatch, including unknown ones.
  if (!arg) return fail(EFAULT);
  switch (request) {
    case USBDEVFS_CONTROL: return control(state, device, *static_cast<usbdevfs_ctrltransfer*>(arg), lock);
    case USBDEVFS_BULK: return bulk(state, fd, device, *static_cast<usbdevfs_bulktransfer*>(arg), lock);
    case USBDEVFS_CLAIMINTERFACE: return claim(device, fd, *static_cast<unsigned*>(arg));
    case USBDEVFS_RELEASEINTERFACE: return release(device, fd, *static_cast<unsigned*>(arg));
    default: return fail(ENOTTY);
  }
}

}  // namespace kvz::sim
