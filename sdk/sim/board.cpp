// The camera board's file service: "KVZB" requests parsed from the bulk OUT
// byte stream, responses and FETCH chunk packets queued on the IN endpoint.
#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "sim/archive.h"
#include "sim/world_state.h"

namespace kvz::sim {
namespace {

// Every request, response and chunk packet starts with this header: "KVZB", version 1 at byte 4,
// opcode at 5, flags at 6, sequence u32 at 8, payload length u32 at 12 and argument u64 at 16, all
// little-endian.
constexpr std::size_t kHeader = 32;
// 256 MiB, 268435456 bytes: the largest upload BEGIN accepts, also reported in the hello info.
constexpr std::uint64_t kMaxFile = 256ull * 1024 * 1024;

// Responses reuse the request opcode with bit 0x80 set; FETCH data goes out as separate
// kChunkPacket packets.
enum : std::uint8_t { kHello = 1, kBegin = 2, kChunk = 3, kCommit = 4, kAbort = 5, kFetch = 6, kChunkPacket = 7, kInfo = 8 };
enum : std::uint32_t { kOk = 0, kRejected = 1, kVerifyFailed = 4 };

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::array<std::uint8_t, 32> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

// Lower-case, two characters per byte, so a 32-byte digest becomes 64 characters.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

struct Request {
  std::uint8_t opcode = 0, flags = 0;
  std::uint32_t sequence = 0;
  std::uint64_t argument = 0;
  std::vector<std::uint8_t> payload;
};

// Zeroing first leaves the flags byte, byte 7 and bytes 24 to 31 as zero.
void put_header(std::uint8_t* at, std::uint8_t opcode, std::uint32_t sequence, std::uint32_t payload_length,
                std::uint64_t argument) {
  std::memset(at, 0, kHeader);
  std::memcpy(at, "KVZB", 4);
  at[4] = 1;
  at[5] = opcode;
  put_u32le(at + 8, sequence);
  put_u32le(at + 12, payload_length);
  put_u64le(at + 16, argument);
}

// A response payload is a 100-byte status block (u32 status, then a 96-byte message field)
// followed by data. The BoardKnobs in the camera config corrupt chosen parts of it for tests.
void respond(CameraState& camera, BoardState& board, const Request& request, std::uint32_t status,
             const std::string& message, std::span<const std::uint8_t> data = {}) {
  const BoardKnobs& k = camera.config.board;
  const auto forced = k.status_for.find(request.opcode);
  // A forced status replaces only kOk, so real rejections keep their own status.
  if (forced != k.status_for.end() && status == kOk) status = forced->second;
  // The buffer always has the true size; only the declared length can be changed below.
  std::vector<std::uint8_t> out(kHeader + 100 + data.size(), 0);
  std::uint32_t declared = static_cast<std::uint32_t>(100 + data.size());
  if (k.reply_payload_under_100) declared = 99;
  // With 40 data bytes the declared length is 140, or 204 with this knob, while 140 payload bytes
  // are sent.
  if (k.reply_payload_beyond_received) declared += 64;
  put_header(out.data(), static_cast<std::uint8_t>(request.opcode | 0x80), request.sequence, declared, 0);
  if (k.reply_bad_magic) out[0] = 'X';
  if (k.reply_bad_version) out[4] = 2;
  // Writes the request opcode without the 0x80 response bit.
  if (k.reply_bad_opcode) out[5] = request.opcode;
  if (k.reply_bad_sequence) put_u32le(&out[8], request.sequence + 1);
  put_u32le(&out[kHeader], status);
  const std::string& text = k.message_override.empty() ? message : k.message_override;
  // Messages longer than 96 bytes are cut; shorter ones are followed by zeros from the buffer.
  std::memcpy(&out[kHeader + 4], text.data(), std::min<std::size_t>(96, text.size()));
  if (!data.empty()) std::memcpy(&out[kHeader + 100], data.data(), data.size());
  // Terminated, so a response that exactly fills its packets gets a zero-length packet after it.
  board_send(board, out, true);
}

std::vector<std::uint8_t> hello_info(const BoardKnobs& k) {
  // 52 bytes, so a hello response is 32 + 100 + 52 = 184 bytes, one bulk packet.
  std::vector<std::uint8_t> info(52, 0);
  put_u32le(&info[0], 1);  // protocol version
  put_u32le(&info[4], k.max_chunk_bytes);
  // The board name fills a 16-byte field, padded with NULs.
  std::memcpy(&info[8], "r7x2-board-sim\0\0", 16);
  put_u32le(&info[24], 1);     // file kinds mask, the board's own
  put_u16le(&info[28], 512);   // bulk packet size
  info[30] = 1;
  put_u32le(&info[32], k.calibration_mtime);
  put_u64le(&info[36], kMaxFile);
  // short_hello sends 51 bytes, one short of the layout.
  if (k.short_hello) info.resize(51);
  return info;
}

std::string info_text(CameraState& camera, BoardState& board) {
  const BoardKnobs& k = camera.config.board;
  const std::string ini = stereo_calib_ini(camera.config);
  (void)board;
  std::string text = fmt::format("protocol=1\nfirmware_version={}\ncalibration_mtime={}\n", k.firmware_version,
                                 k.calibration_mtime);
  if (k.info_digest == InfoDigest::absent) return text;
  // The other setting hashes the ini plus an extra newline, so the advertised digest differs from
  // that of stereo_calib_ini's text.
  const std::string digested = k.info_digest == InfoDigest::other ? ini + "\n" : ini;
  return text + fmt::format("calibration_ini_sha256={}\n",
                            hex(sha256({reinterpret_cast<const std::uint8_t*>(digested.data()), digested.size()})));
}

void fetch(CameraState& camera, BoardState& board, const Request& request) {
  const BoardKnobs& k = camera.config.board;
  // The 8-byte payload must start with file kind 2, the calibration archive.
  if (request.payload.size() != 8 || request.payload[0] != 2) {
    respond(camera, board, request, kRejected, "only the calibration archive can be fetched");
    return;
  }
  // Built on the first fetch and cached, so later fetches send the same bytes.
  if (!board.archive) board.archive = make_calibration_archive(camera.config, k.archive);
  const std::vector<std::uint8_t>& archive = *board.archive;
  std::vector<std::uint8_t> data(40, 0);
  // All-ones marks that no size override is set.
  put_u64le(&data[0], k.fetch_size_override != ~std::uint64_t{0} ? k.fetch_size_override : archive.size());
  auto digest = sha256(archive);
  if (k.fetch_digest_mismatch) digest[0] ^= 0xff;
  std::memcpy(&data[8], digest.data(), 32);
  if (k.short_fetch) data.resize(39);
  const std::size_t forced_before = board.packets.size();
  respond(camera, board, request, kOk, "sending calibration archive", data);
  // A forced failure status (or an under-sized reply) sends no file.
  if (board.packets.size() == forced_before || k.status_for.count(kFetch)) return;

  const ChunkFaults& f = k.chunk;
  // At least 1, so a zero chunk size still advances; a 1000-byte archive in 512-byte steps goes as
  // offset 0 length 512, then offset 512 length 488.
  const std::size_t step = std::max<std::uint32_t>(1, k.fetch_chunk_bytes);
  std::size_t index = 0;
  for (std::size_t offset = 0; offset < archive.size(); offset += step, ++index) {
    std::size_t length = std::min(step, archive.size() - offset);
    std::uint64_t announced_offset = offset;
    std::uint32_t announced_length = static_cast<std::uint32_t>(length);
    if (f.repeated_offset && index == 1) announced_offset = 0;
    if (f.zero_length && index == 0) announced_length = 0;
    if (f.oversized && index == 0) announced_length = 65537;
    // Only the last chunk is affected: in that example it announces 489 bytes but carries 488.
    if (f.overrun && offset + length >= archive.size()) announced_length = static_cast<std::uint32_t>(length + 1);
    std::uint8_t header[kHeader];
    put_header(header, kChunkPacket, request.sequence, announced_length, 0);
    // The argument field carries the chunk's offset in the archive.
    put_u64le(header + 16, announced_offset);
    if (f.bad_magic && index == 0) header[0] = 'X';
    if (f.bad_opcode && index == 0) header[5] = 3;
    board_send(board, header, true);
    if (f.zero_length_packet_mid_file && index == 1) {
      // An empty span always adds one zero-length packet, and this chunk's bytes are never sent.
      board_send(board, {}, true);
      continue;
    }
    // The host asks for exactly this many bytes: no zero-length packet.
    board_send(board, std::span(archive).subspan(offset, length), false);
  }
}

void handle(CameraState& camera, BoardState& board, const Request& r) {
  const BoardKnobs& k = camera.config.board;
  Upload& up = board.upload;
  switch (r.opcode) {
    case kHello: respond(camera, board, r, kOk, "file service ready", hello_info(k)); break;
    case kBegin: {
      // The BEGIN description holds the kind at byte 0, the size as u32 at 8 and the expected
      // sha256 at 16.
      if (r.payload.size() != 112) {
        respond(camera, board, r, kRejected, "upload description must be 112 bytes");
        break;
      }
      const std::uint32_t size = get_u32le(&r.payload[8]);
      const std::uint8_t kind = r.payload[0];
      if ((kind != 1 && kind != 2) || size == 0 || size > kMaxFile) {
        respond(camera, board, r, kRejected, "unsupported file kind or size");
        break;
      }
      // Replaces any upload already in progress, dropping its data.
      up = Upload{.active = true, .kind = kind, .size = size};
      std::memcpy(up.digest, &r.payload[16], 32);
      respond(camera, board, r, kOk, "ready for chunks");
      break;
    }
    case kChunk:
      // Chunks must arrive in order: the argument must equal the bytes stored so far, e.g. 512
      // after one 512-byte chunk, the total may not pass the declared size, and a zero
      // max_chunk_bytes sets no per-chunk limit.
      if (!up.active || r.argument != up.data.size() || up.data.size() + r.payload.size() > up.size ||
          (k.max_chunk_bytes && r.payload.size() > k.max_chunk_bytes)) {
        respond(camera, board, r, kRejected, "chunk out of sequence");
        break;
      }
      up.data.insert(up.data.end(), r.payload.begin(), r.payload.end());
      respond(camera, board, r, kOk, "chunk stored");
      break;
    case kCommit: {
      // Set even when the commit is rejected.
      board.commit_reply_queued = true;
      if (!up.active) {
        respond(camera, board, r, kRejected, "no upload in progress");
        break;
      }
      const auto digest = sha256(up.data);
      const bool digest_matches = up.data.size() == up.size && std::equal(digest.begin(), digest.end(), up.digest);
      if (!digest_matches) {
        respond(camera, board, r, kVerifyFailed, "size or sha256 does not match");
      } else {
        // Stored per kind, replacing an earlier file of that kind.
        board.stored[up.kind] = up.data;
        respond(camera, board, r, kOk, (r.flags & 1) ? "installed; service restarting" : "stored");
      }
      // Cleared after either outcome, so a retry needs a new BEGIN.
      up = Upload{};
      break;
    }
    case kAbort: up = Upload{}; break;  // no response
    case kFetch: fetch(camera, board, r); break;
    case kInfo: {
      const std::string text = info_text(camera, board);
      respond(camera, board, r, kOk, "device information",
              {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      break;
    }
    default: respond(camera, board, r, kRejected, fmt::format("unknown opcode {}", r.opcode)); break;
  }
}

}  // namespace

// Cuts bytes into packets of kBulkPacketSize. Empty input, or terminated input that exactly fills
// its packets, adds a zero-length packet; with 512-byte packets 1024 terminated bytes become three
// packets and 132 bytes become one.
void board_send(BoardState& board, std::span<const std::uint8_t> bytes, bool terminate) {
  for (std::size_t at = 0; at < bytes.size(); at += kBulkPacketSize) {
    const std::size_t n = std::min(kBulkPacketSize, bytes.size() - at);
    board.packets.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
  }
  if (bytes.empty() || (terminate && bytes.size() % kBulkPacketSize == 0)) board.packets.emplace_back();
}

// Bytes accumulate until a full header and payload are there; each complete request is removed and
// handled in turn, and a partial one waits for more bytes.
void board_receive(CameraState& camera, BoardState& board, std::span<const std::uint8_t> bytes) {
  board.out_stream.insert(board.out_stream.end(), bytes.begin(), bytes.end());
  while (board.out_stream.size() >= kHeader) {
    const std::uint8_t* h = board.out_stream.data();
    if (std::memcmp(h, "KVZB", 4) != 0 || h[4] != 1) {
      // Out of step with the host: drop what we have and wait for a header.
      board.out_stream.clear();
      return;
    }
    const std::uint32_t payload_length = get_u32le(h + 12);
    // The payload is incomplete; the header stays for the next call.
    if (board.out_stream.size() < kHeader + payload_length) return;
    Request r{.opcode = h[5], .flags = h[6], .sequence = get_u32le(h + 8), .argument = get_u64le(h + 16)};
    r.payload.assign(board.out_stream.begin() + kHeader, board.out_stream.begin() + kHeader + payload_length);
    // Consumed bytes are removed before handling, so the loop goes on with the next request in the
    // stream.
    board.out_stream.erase(board.out_stream.begin(), board.out_stream.begin() + kHeader + payload_length);
    handle(camera, board, r);
  }
}

}  // namespace kvz::sim
