// The USB side of a simulated camera: the vendor-control firmware ("ZOLP"
// frames over control transfers) and the file-service board ("KVZB" frames
// over bulk transfers), with their state and fault knobs.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvz::sim {

// What the firmware answers; tests change these to get semantically
// invalid read-backs (confidence 1.5, min > max, ae 2, shutter 0, NaN).
struct FirmwareSettings {
  std::uint32_t capabilities = 1;  // bit 0: depth intrinsics available
  float confidence_threshold = 0.5f, minimum_depth_mm = 200.0f, maximum_depth_mm = 5000.0f;
  std::uint16_t spatial_filter_delta_q4 = 32, depth_filter_reserved = 0;
  std::uint8_t ae_enabled = 1, ae_setpoint = 128;
  std::uint32_t shutter_us = 8000;
  std::uint16_t again_x100 = 100, dgain_x100 = 100, ispgain_x100 = 100;
  std::uint8_t illumination[2] = {1, 0};
  float soc_temperature_c = 48.5f;
  float imu[6] = {0.01f, -9.81f, 0.02f, 0.001f, 0.002f, -0.001f};
  std::uint8_t firmware_info[28] = {'1', '.', '4', '.', '2'};
};

// How a vendor-control reply is spoiled.
enum class ReplyFault { none, short_31_bytes, wrong_sequence, wrong_parameter, bad_check, wrong_payload_length };

struct FirmwareKnobs {
  FirmwareSettings settings;
  std::map<std::uint32_t, std::uint16_t> status_for;  // parameter -> device status (6 busy, 7 failed, ...)
  std::map<std::uint32_t, ReplyFault> reply_fault;    // parameter -> fault
  // Intrinsics size reported for parameter 2; 0: the calibrated size.
  std::uint32_t intrinsics_width = 0, intrinsics_height = 0;
  // Illumination read-back that differs from what was written.
  bool illumination_ignores_writes = false;
  // Applied to the stored settings after each depth-filter or exposure
  // write, for a firmware that keeps something other than what was sent
  // (a rounded confidence, a clamped shutter); none: kept as written.
  std::function<void(FirmwareSettings&)> transform_writes;
  // The odometry snapshot id changes after this many chunks (0: never).
  unsigned snapshot_id_changes_after = 0;
  bool odometry_tracking = true;  // flag bit 1 of the snapshot
};

// Control-transfer faults.
struct ControlKnobs {
  unsigned stall_first_sends = 0;  // EPIPE on the first N OUT transfers
  bool stall_always = false;
  int error = 0;                   // fail every transfer with this errno (ENOTTY, EPROTO)
  bool unresponsive = false;       // every transfer waits out its time-out: ETIMEDOUT
  bool short_out = false;          // OUT transfers move one byte less
  bool gone_after_send = false;    // the IN transfer after a send fails with ENODEV
  int open_error = 0;              // opening the node fails (EACCES, ENOENT)
};

// Archive variants served by FETCH (made with GNU tar and gzip).
enum class ArchiveVariant {
  plain_member,      // stereo_calib.ini at the top
  under_directory,   // calib/stereo_calib.ini
  pax_header,        // pax extended header before the member
  long_name,         // a GNU long-name record before the member
  zero_size_member,  // an empty stereo_calib.ini
  plain_tar,         // not gzip-compressed
  bomb,              // decompresses to 32 MiB + 1 byte
  exactly_32_mib,    // decompresses to exactly 32 MiB
  truncated_gzip,    // gzip stream cut short
  no_ini_member,     // a gzip tar holding only calib/readme.txt
  oversized,         // the plain member's archive padded to 32 MiB + 1 bytes
};

// The calibration_ini_sha256 line of the INFO text.
enum class InfoDigest {
  matching,  // the digest of the INI the board serves
  absent,    // no such line
  other,     // the digest of something else
};

struct ChunkFaults {
  bool bad_magic = false, bad_opcode = false, zero_length = false, oversized = false;
  bool repeated_offset = false, overrun = false, zero_length_packet_mid_file = false;
};

struct BoardKnobs {
  std::uint32_t max_chunk_bytes = 262144;   // in the HELLO reply (0, 65,536, 2 MiB as faults)
  std::uint32_t fetch_chunk_bytes = 65536;  // data per FETCH chunk packet
  ArchiveVariant archive = ArchiveVariant::plain_member;
  std::string firmware_version = "1.4.2";
  std::uint32_t calibration_mtime = 1767225600;
  InfoDigest info_digest = InfoDigest::matching;
  // Stale IN transfers waiting from plug-in on, and a board that keeps
  // sending junk (every 10 ms) for this long after the node is first opened.
  unsigned stale_transfers = 0;
  std::int64_t keeps_sending_ns = 0;
  // Reply framing faults (all replies).
  bool reply_bad_magic = false, reply_bad_version = false, reply_bad_opcode = false, reply_bad_sequence = false;
  bool reply_payload_under_100 = false, reply_payload_beyond_received = false;
  bool short_hello = false, short_fetch = false;
  std::uint64_t fetch_size_override = ~std::uint64_t{0};  // announced size (0 or > 256 MiB as faults)
  bool fetch_digest_mismatch = false;
  ChunkFaults chunk;
  std::map<std::uint8_t, std::uint32_t> status_for;  // opcode -> device status (2 busy, 3 I/O, 4, 5)
  // Replaces every reply's message text (only its first 96 bytes are sent,
  // without a NUL when it fills them).
  std::string message_override;
  // Bulk transfer faults: errno for the n-th OUT / IN transfer (0: none).
  std::function<int(bool in, std::uint64_t index)> bulk_error;
  std::uint64_t throughput_bytes_per_s = 0;  // 0: unthrottled; ~40e6 for a USB 2 link
  // The COMMIT reply waits while set, as from a board still installing; an
  // IN transfer asking for it meanwhile times out as usual.
  bool hold_commit_reply = false;
};

}  // namespace kvz::sim
