// The simulated USB device driven with raw usbdevfs calls: vendor control
// to the firmware, claims, and the file-service board's bulk protocol.
#include <gtest/gtest.h>

#include <nettle/sha2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include <unistd.h>

#include "sim/archive.h"
#include "sim/tests/golden.h"
#include "sim/tests/raw_usb.h"
#include "sim/usb_device.h"
#include "sim/world.h"
#include "sim/zolp.h"

namespace kvz::sim {
namespace {

using testing::hex;

using testing::kvzb;
using testing::RawUsb;

std::vector<std::uint8_t> read_request(std::uint32_t sequence, std::uint32_t parameter) {
  // Message type 3 asks to read one parameter. The reply echoes the sequence.
  return build_zolp({.message_type = 3, .sequence = sequence, .parameter = parameter});
}

// One-shot SHA-256 with nettle, used both for golden checks and for upload descriptions.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::array<std::uint8_t, 32> digest{};
  sha256_digest(&ctx, 32, digest.data());
  return digest;
}



float f32(const std::uint8_t* at) {
  // memcpy reinterprets the four little-endian bytes as a float without breaking aliasing rules.
  const std::uint32_t bits = get_u32le(at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// Starts from the default camera and lets a test change its configuration before plugging it.
CameraId plug_with(World& world, const std::function<void(CameraConfig&)>& change) {
  CameraConfig config = default_camera();
  change(config);
  return world.plug(config);
}

TEST(SimUsbWire, FramesMatchTheIndependentGoldenVectors) {
  // Frame builders are compared with vectors made independently of this code. Comparing hex
  // strings makes any mismatch readable.
  const auto g = testing::golden_vectors();
  EXPECT_EQ(hex(read_request(1, 6)), g.at("zolp_read_exposure_seq1"));
  std::vector<std::uint8_t> filter(16);
  const float values[3] = {0.5f, 200.0f, 5000.0f};
  // Three floats fill bytes 0 to 11 in host byte order, a u16 32 sits at 12, and bytes 14 and 15
  // stay zero.
  std::memcpy(filter.data(), values, 12);
  put_u16le(&filter[12], 32);
  EXPECT_EQ(hex(build_zolp({.message_type = 4, .sequence = 7, .parameter = 5, .payload = filter})),
            g.at("zolp_write_depth_filter_seq7"));
  EXPECT_EQ(hex(kvzb(1, 1)), g.at("kvzb_hello_seq1"));
  const char* abc = "abc";
  EXPECT_EQ(hex(sha256({reinterpret_cast<const std::uint8_t*>(abc), 3})), g.at("sha256_abc"));

  // The firmware's reply to a capability read is the golden reply frame.
  World world;
  const CameraId camera = world.plug_default_camera();
  RawUsb usb;
  ASSERT_TRUE(usb.open(world.usb_node(camera)));
  EXPECT_EQ(hex(usb.vendor(read_request(2, 1))), g.at("zolp_reply_capabilities_seq2"));

  // One changed payload byte fails the frame check.
  auto frame = read_request(9, 5);
  // The untouched frame must parse first, so the later rejection comes only from the flipped byte.
  EXPECT_TRUE(parse_zolp(frame).has_value());
  frame[20] ^= 1;
  EXPECT_FALSE(parse_zolp(frame).has_value());
}

TEST(SimUsb, OpeningTheDeviceNode) {
  struct Case {
    int open_error;
    bool unplug;
    int expected;
  } cases[] = {{0, false, 0}, {EACCES, false, EACCES}, {ENOENT, false, ENOENT}, {0, true, ENOENT}};
  for (const Case& c : cases) {
    World world;
    const CameraId camera = plug_with(world, [&](CameraConfig& k) { k.control.open_error = c.open_error; });
    const std::string node = world.usb_node(camera);
    if (c.unplug) world.unplug(camera);
    RawUsb usb;
    EXPECT_EQ(usb.open(node), c.expected == 0);
    EXPECT_EQ(usb.error, c.expected);
  }
  // Descriptors open at unplug fail with ENODEV.
  World world;
  const CameraId camera = world.plug_default_camera();
  RawUsb usb;
  ASSERT_TRUE(usb.open(world.usb_node(camera)));
  world.unplug(camera);
  // vendor returns empty after the OUT control fails.
  EXPECT_TRUE(usb.vendor(read_request(1, 1)).empty());
  EXPECT_EQ(usb.error, ENODEV);
}

TEST(SimUsb, VendorControlReadsAndWritesTheFirmwareSettings) {
  World world;
  const CameraId camera = world.plug_default_camera();
  RawUsb usb;
  ASSERT_TRUE(usb.open(world.usb_node(camera)));
  // Vendor requests need no claim.
  auto reply = parse_zolp(usb.vendor(read_request(11, 2)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->sequence, 11u);
  ASSERT_EQ(reply->payload.size(), 24u);
  EXPECT_EQ(get_u32le(&reply->payload[0]), 640u);
  EXPECT_EQ(get_u32le(&reply->payload[4]), 400u);
  EXPECT_EQ(f32(&reply->payload[8]), 400.0f);

  // The 16-byte exposure payload holds u32 12000 at offset 4 and three u16 values at 8, 10 and 12,
  // with other bytes zero. It is written with message type 4, then read back byte for byte, and
  // shutter_us shows that offset 4 reached the settings.
  std::vector<std::uint8_t> exposure(16, 0);
  exposure[0] = 0;
  put_u32le(&exposure[4], 12000);
  put_u16le(&exposure[8], 150);
  put_u16le(&exposure[10], 100);
  put_u16le(&exposure[12], 100);
  reply = parse_zolp(usb.vendor(build_zolp({.message_type = 4, .sequence = 12, .parameter = 6, .payload = exposure})));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->message_type, 4);
  reply = parse_zolp(usb.vendor(read_request(13, 6)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, exposure);
  EXPECT_EQ(world.config(camera).firmware.settings.shutter_us, 12000u);

  // Every parameter answers with its payload size.
  const std::map<std::uint32_t, std::size_t> sizes{{1, 8}, {2, 24}, {3, 28}, {4, 24}, {5, 16}, {6, 16}, {7, 16}, {8, 4}, {9, 4}};
  for (auto [parameter, size] : sizes) {
    reply = parse_zolp(usb.vendor(read_request(20 + parameter, parameter)));
    ASSERT_TRUE(reply) << parameter;
    EXPECT_EQ(reply->payload.size(), size) << parameter;
  }
  // Requests other than the vendor request stall.
  std::uint8_t buffer[8];
  // 0x80, 0x06 is a standard GET_DESCRIPTOR, which the vendor endpoint stalls.
  EXPECT_EQ(usb.control(0x80, 0x06, 0, buffer, 8), -1);
  EXPECT_EQ(usb.error, EPIPE);
  EXPECT_EQ(usb.control(0x41, 0x5a, 2, buffer, 8), -1);  // wrong interface
  EXPECT_EQ(usb.error, EPIPE);
}

TEST(SimUsb, OdometrySnapshotIsReadInChunks) {
  for (unsigned change_after : {0u, 3u}) {
    World world;
    const CameraId camera = plug_with(world, [&](CameraConfig& k) { k.firmware.snapshot_id_changes_after = change_after; });
    RawUsb usb;
    ASSERT_TRUE(usb.open(world.usb_node(camera)));
    // The 128-byte snapshot is read in 20-byte windows at offsets 0, 20 and so on up to 120; the
    // last window holds 8 bytes. Each request carries the id from the previous reply, starting at
    // 0, and the offset.
    std::vector<std::uint8_t> snapshot(128);
    std::uint32_t id = 0;
    std::set<std::uint32_t> ids;
    for (std::uint16_t offset = 0; offset < 128; offset += 20) {
      std::vector<std::uint8_t> request(8, 0);
      put_u32le(&request[0], id);
      put_u16le(&request[4], offset);
      const auto reply = parse_zolp(usb.vendor(build_zolp({.message_type = 5, .sequence = 100u + offset, .parameter = 10, .payload = request})));
      ASSERT_TRUE(reply);
      if (reply->status != 0) break;
      const std::size_t length = std::min(20, 128 - offset);
      // Reply layout: id at 0, offset at 4, total size 128 at 6, then the data from 8.
      ASSERT_EQ(reply->payload.size(), length + 8);
      EXPECT_EQ(get_u16le(&reply->payload[4]), offset);
      EXPECT_EQ(get_u16le(&reply->payload[6]), 128);
      id = get_u32le(&reply->payload[0]);
      ids.insert(id);
      std::memcpy(&snapshot[offset], &reply->payload[8], length);
    }
    if (change_after == 0) {
      EXPECT_EQ(ids.size(), 1u);
      EXPECT_EQ(std::memcmp(snapshot.data(), "R7VO", 4), 0);
      // The last four bytes hold FNV-1a over the first 124.
      EXPECT_EQ(get_u32le(&snapshot[124]), fnv1a32(std::span(snapshot.data(), 124)));
      EXPECT_STREQ(reinterpret_cast<const char*>(&snapshot[104]), "KVZ0123456789ABCDEF");
    } else {
      // With a change after three reads, the id seen across the windows takes two values.
      EXPECT_EQ(ids.size(), 2u);
    }
  }
}

TEST(SimUsb, ControlTransferFaults) {
  struct Case {
    const char* name;
    std::function<void(ControlKnobs&)> knob;
    // send_error is the errno expected from the OUT stage, and reply_error the one from the IN
    // stage. A case whose OUT stage fails skips the IN stage.
    int send_error, reply_error;
  } cases[] = {
      {"stall always", [](ControlKnobs& k) { k.stall_always = true; }, EPIPE, 0},
      {"ENOTTY", [](ControlKnobs& k) { k.error = ENOTTY; }, ENOTTY, 0},
      {"EPROTO", [](ControlKnobs& k) { k.error = EPROTO; }, EPROTO, 0},
      {"gone mid-transaction", [](ControlKnobs& k) { k.gone_after_send = true; }, 0, ENODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const CameraId camera = plug_with(world, [&](CameraConfig& k) { c.knob(k.control); });
    RawUsb usb;
    ASSERT_TRUE(usb.open(world.usb_node(camera)));
    auto frame = read_request(1, 1);
    const int sent = usb.control(0x41, 0x5a, 0, frame.data(), 32);
    EXPECT_EQ(usb.error, c.send_error);
    // Also catches -1, since any short or failed send skips the reply read.
    if (sent != 32) continue;
    std::uint8_t reply[60];
    EXPECT_EQ(usb.control(0xc1, 0x5a, 0, reply, 60), -1);
    EXPECT_EQ(usb.error, c.reply_error);
  }
  // Stalls for the first N sends, then answers.
  World world;
  const CameraId camera = plug_with(world, [](CameraConfig& k) {
    k.control.stall_first_sends = 3;
  });
  RawUsb usb;
  ASSERT_TRUE(usb.open(world.usb_node(camera)));
  auto frame = read_request(1, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(usb.control(0x41, 0x5a, 0, frame.data(), 32), -1);
    EXPECT_EQ(usb.error, EPIPE);
  }
  // The fourth send succeeds. The 40-byte reply is the 32-byte frame header plus parameter 1's
  // 8-byte payload.
  EXPECT_EQ(usb.vendor(frame).size(), 40u);
  // update changes the live camera, and short_out then makes the OUT stage report 31 of 32 bytes.
  world.update(camera, [](CameraConfig& k) { k.control.short_out = true; });
  EXPECT_EQ(usb.control(0x41, 0x5a, 0, frame.data(), 32), 31);
}

TEST(SimUsb, UnresponsiveDeviceHonoursTheTimeOut) {
  // With the virtual clock the timeout advances simulated time by exactly 1000 ms instead of
  // waiting.
  World world{{.virtual_clock = true}};
  const CameraId camera = plug_with(world, [](CameraConfig& k) { k.control.unresponsive = true; });
  RawUsb usb;
  ASSERT_TRUE(usb.open(world.usb_node(camera)));
  auto frame = read_request(1, 1);
  const std::int64_t before = world.now_ns();
  EXPECT_EQ(usb.control(0x41, 0x5a, 0, frame.data(), 32, 1000), -1);
  EXPECT_EQ(usb.error, ETIMEDOUT);
  EXPECT_EQ(world.now_ns() - before, 1'000'000'000);
}

TEST(SimUsb, ReplyFaultsAndStatuses) {
  struct Case {
    ReplyFault fault;
    std::size_t size;
    bool parses;
  } cases[] = {{ReplyFault::short_31_bytes, 31, false}, {ReplyFault::bad_check, 56, false},
               {ReplyFault::wrong_sequence, 56, true},  {ReplyFault::wrong_parameter, 56, true},
               {ReplyFault::wrong_payload_length, 57, true}};
  for (const Case& c : cases) {
    World world;
    const CameraId camera = plug_with(world, [&](CameraConfig& k) {
      k.firmware.reply_fault[2] = c.fault;
      // Parameter 6 answers with status 6, and capabilities 0 clears bit 0 of the capability
      // reply.
      k.firmware.status_for[6] = 6;
      k.firmware.settings.capabilities = 0;
    });
    RawUsb usb;
    ASSERT_TRUE(usb.open(world.usb_node(camera)));
    const auto bytes = usb.vendor(read_request(5, 2));
    EXPECT_EQ(bytes.size(), c.size);
    const auto reply = parse_zolp(bytes);
    EXPECT_EQ(reply.has_value(), c.parses);
    if (c.fault == ReplyFault::wrong_sequence) {
      EXPECT_EQ(reply->sequence, 6u);
    }
    if (c.fault == ReplyFault::wrong_parameter) {
      EXPECT_EQ(reply->parameter, 3u);
    }
    // Asked after the faulted read, to show faults on parameter 2 leave other parameters
    // unaffected.
    const auto busy = parse_zolp(usb.vendor(read_request(6, 6)));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 6);
    const auto caps = parse_zolp(usb.vendor(read_request(7, 1)));
    ASSERT_TRUE(caps);
    EXPECT_EQ(get_u32le(&caps->payload[0]) & 1, 0u);
  }
  // Semantically invalid read-backs are whatever the settings hold.
  World world;
  const CameraId camera = plug_with(world, [](CameraConfig& k) {
    k.firmware.settings.confidence_threshold = 1.5f;
    k.firmware.settings.soc_temperature_c = NAN;
    k.firmware.intrinsics_width = 1280;
    k.firmware.intrinsics_height = 800;
  });
  RawUsb usb;
  ASSERT_TRUE(usb.open(world.usb_node(camera)));
  EXPECT_EQ(f32(&parse_zolp(usb.vendor(read_request(1, 5)))->payload[0]), 1.5f);
  // NaN is checked with isnan because it never compares equal.
  EXPECT_TRUE(std::isnan(f32(&parse_zolp(usb.vendor(read_request(2, 9)))->payload[0])));
  EXPECT_EQ(get_u32le(&parse_zolp(usb.vendor(read_request(3, 2)))->payload[0]), 1280u);
}

TEST(SimUsb, InterfaceClaims) {
  World world;
  const CameraId camera = world.plug_default_camera();
  RawUsb first, second;
  ASSERT_TRUE(first.open(world.usb_node(camera)));
  ASSERT_TRUE(second.open(world.usb_node(camera)));
  // The holder may claim again. A second descriptor gets EBUSY, even for bulk transfers. Releasing
  // a claim it does not hold gives EINVAL, and interface 42 does not exist, giving ENOENT.
  EXPECT_EQ(first.claim(8), 0);
  EXPECT_EQ(first.claim(8), 0);  // again by the holder
  EXPECT_EQ(second.claim(8), -1);
  EXPECT_EQ(second.error, EBUSY);
  EXPECT_EQ(second.bulk(0x89, nullptr, 0), -1);  // bulk needs the interface too
  EXPECT_EQ(second.error, EBUSY);
  EXPECT_EQ(second.release(8), -1);
  EXPECT_EQ(second.error, EINVAL);
  EXPECT_EQ(first.claim(42), -1);
  EXPECT_EQ(first.error, ENOENT);
  // The leak report lists the open claim until a close or release drops it.
  LeakReport report = world.leaks();
  ASSERT_EQ(report.claims.size(), 1u);
  EXPECT_NE(report.claims[0].find("interface 8"), std::string::npos);
  first.close();  // closing drops the claim
  EXPECT_EQ(second.claim(8), 0);
  EXPECT_EQ(second.release(8), 0);
  second.close();
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
  RawUsb third;
  ASSERT_TRUE(third.open(world.usb_node(camera)));
  int dummy = 0;
  // A reset request is not supported and fails with ENOTTY.
  EXPECT_EQ(third.call(USBDEVFS_RESET, &dummy), -1);
  EXPECT_EQ(third.error, ENOTTY);
}

TEST(SimUsb, BulkPacketsCompleteOnLengthShortOrZeroLengthPacket) {
  BoardState board;
  // Packets are at most 512 bytes, and a transfer that is an exact multiple of 512 ends with a
  // zero-length packet when asked. 1024 bytes give 512, 512 and ZLP; 600 give 512 and 88, five
  // packets in all.
  const std::vector<std::uint8_t> exact(1024, 1), short_one(600, 2);
  board_send(board, exact, true);   // 512, 512, ZLP
  board_send(board, short_one, true);  // 512, 88
  ASSERT_EQ(board.packets.size(), 5u);
  EXPECT_TRUE(board.packets[2].empty());
  board = BoardState{};
  board_send(board, exact, false);  // no ZLP: the host asks for exactly this
  EXPECT_EQ(board.packets.size(), 2u);

  World world;
  const CameraId camera = world.plug_default_camera();
  RawUsb usb;
  ASSERT_TRUE(usb.open(world.usb_node(camera)));
  ASSERT_EQ(usb.claim(8), 0);
  ASSERT_EQ(usb.send(kvzb(1, 1)), 32);
  // A 132 + 52-byte response does not fit 100 bytes: overflow.
  EXPECT_TRUE(usb.receive(100).empty());
  // The overflowed response is consumed, not kept, so the next read finds nothing.
  EXPECT_EQ(usb.error, EOVERFLOW);
  // Nothing more to read: the read times out.
  EXPECT_TRUE(usb.receive(1156, 50).empty());
  EXPECT_EQ(usb.error, ETIMEDOUT);
  ASSERT_EQ(usb.send(kvzb(1, 2)), 32);
  const auto response = usb.receive();
  // 184 = 32-byte header + 152-byte payload. The reply opcode is 0x81 for hello opcode 1, and the
  // status at 32 is 0.
  ASSERT_EQ(response.size(), 184u);
  EXPECT_EQ(std::memcmp(response.data(), "KVZB", 4), 0);
  EXPECT_EQ(response[5], 0x81);
  EXPECT_EQ(get_u32le(&response[8]), 2u);
  EXPECT_EQ(get_u32le(&response[12]), 152u);
  EXPECT_EQ(get_u32le(&response[32]), 0u);
  EXPECT_EQ(get_u32le(&response[32 + 104]), 262144u);  // max_chunk_bytes
}

// One request and its response, through a claimed interface.
struct Board {
  RawUsb usb;
  // Starts at 0 and is incremented before each exchange, so the first request carries sequence 1.
  std::uint32_t sequence = 0;
  explicit Board(World& world, CameraId camera) {
    EXPECT_TRUE(usb.open(world.usb_node(camera)));
    EXPECT_EQ(usb.claim(8), 0);
  }
  std::vector<std::uint8_t> exchange(std::uint8_t opcode, std::vector<std::uint8_t> payload = {}, std::uint8_t flags = 0,
                                     std::uint64_t argument = 0) {
    // The request is sent in 16384-byte bulk pieces. A 65536-byte chunk plus its 32-byte header
    // goes as four full pieces and one of 32 bytes.
    const auto request = kvzb(opcode, ++sequence, std::move(payload), flags, argument);
    for (std::size_t at = 0; at < request.size(); at += 16384) {
      std::vector<std::uint8_t> part(request.begin() + static_cast<long>(at),
                                     request.begin() + static_cast<long>(std::min(request.size(), at + 16384)));
      if (usb.send(part) != static_cast<int>(part.size())) return {};
    }
    return usb.receive();
  }
  // ~0u marks a response too short to hold a status, so it never matches an expected code.
  static std::uint32_t status(const std::vector<std::uint8_t>& r) { return r.size() >= 36 ? get_u32le(&r[32]) : ~0u; }
  static std::string message(const std::vector<std::uint8_t>& r) {
    // The message is the NUL-terminated text starting at byte 36, read only when the 100-byte
    // field up to byte 132 is present.
    return r.size() >= 132 ? std::string(reinterpret_cast<const char*>(&r[36])) : "";
  }
  ~Board() { usb.release(8); }
};

std::vector<std::uint8_t> description(std::uint8_t kind, std::span<const std::uint8_t> file) {
  // 112 bytes: kind at 0, file size at 8, SHA-256 of the file at 16 to 47, and the name at 48 with
  // zero padding after it.
  std::vector<std::uint8_t> d(112, 0);
  d[0] = kind;
  put_u32le(&d[8], static_cast<std::uint32_t>(file.size()));
  const auto digest = sha256(file);
  std::memcpy(&d[16], digest.data(), 32);
  std::memcpy(&d[48], "package.tar", 11);
  return d;
}

TEST(SimBoard, UploadDigestIsCheckedAndInstalled) {
  World world;
  const CameraId camera = world.plug_default_camera();
  std::vector<std::uint8_t> file(300'000);
  // i * 7 truncated to a byte varies the content, so a misplaced chunk changes the digest.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  {
    Board board(world, camera);
    EXPECT_EQ(Board::status(board.exchange(2, description(1, file))), 0u);
    // 300000 bytes go as chunks at offsets 0, 65536, 131072, 196608 and 262144, the last 37856
    // bytes long. Each chunk's offset travels in the argument.
    for (std::size_t at = 0; at < file.size(); at += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, file.size() - at);
      EXPECT_EQ(Board::status(board.exchange(3, {file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n)}, 1, at)), 0u);
    }
    const auto commit = board.exchange(4, {}, 1);
    EXPECT_EQ(Board::status(commit), 0u);
    EXPECT_EQ(Board::message(commit), "installed; service restarting");
  }
  {
    Board board(world, camera);  // digest mismatch, out-of-order chunk, abort, unknown opcode
    const std::vector<std::uint8_t> small(file.begin(), file.begin() + 100'000);
    // The flipped digest byte is accepted at description time with status 0. The chunk at offset 5
    // gets status 1 because 0 is expected next. The commit's status 4 reports the mismatch, and
    // opcode 42 gets status 1.
    auto d = description(2, small);
    d[16] ^= 1;
    EXPECT_EQ(Board::status(board.exchange(2, d)), 0u);
    EXPECT_EQ(Board::status(board.exchange(3, {1, 2, 3}, 1, 5)), 1u);
    EXPECT_EQ(Board::status(board.exchange(3, small, 1, 0)), 0u);
    EXPECT_EQ(Board::status(board.exchange(4)), 4u);
    ASSERT_EQ(board.usb.send(kvzb(5, 99)), 32);
    // ABORT is sent directly because it sends no response, so waiting 20 ms must time out.
    EXPECT_TRUE(board.usb.receive(1156, 20).empty());  // ABORT has no response
    EXPECT_EQ(Board::status(board.exchange(42)), 1u);
  }
  // Both Board scopes released their claims and closed, so nothing may remain.
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

// FETCH: the response, then chunk headers each followed by their data.
std::vector<std::uint8_t> fetch_all(Board& board, std::uint64_t& size, std::array<std::uint8_t, 32>& digest) {
  // The FETCH payload starts with 2. Its response gives the file size as u64 at 132 and the digest
  // at 140, hence the 172-byte minimum.
  const auto response = board.exchange(6, {2, 0, 0, 0, 0, 0, 0, 0});
  if (Board::status(response) != 0 || response.size() < 172) return {};
  size = get_u64le(&response[132]);
  std::memcpy(digest.data(), &response[140], 32);
  std::vector<std::uint8_t> file;
  while (file.size() < size) {
    const auto header = board.usb.receive(32);
    // Each chunk header has opcode 7 at byte 5, the data length at 12 and the file offset at 16,
    // which must equal the bytes gathered so far.
    if (header.size() != 32 || header[5] != 7) return {};
    const std::uint32_t length = get_u32le(&header[12]);
    EXPECT_EQ(get_u64le(&header[16]), file.size());
    std::vector<std::uint8_t> data(length);
    std::size_t got = 0;
    while (got < length) {
      const int n = board.usb.bulk(0x89, data.data() + got, static_cast<unsigned>(std::min<std::size_t>(65536, length - got)));
      // A zero-length read also fails; without this check the inner loop would never end. A size
      // of 0 returns empty without reading any header.
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
    file.insert(file.end(), data.begin(), data.end());
  }
  return file;
}

// A held COMMIT reply times the reader out, and comes once the hold is
// lifted; the requests before it are answered as usual.
TEST(SimBoard, AHeldCommitReplyComesOnlyOnceReleased) {
  World world{{.virtual_clock = true}};
  const CameraId camera = plug_with(world, [](CameraConfig& k) { k.board.hold_commit_reply = true; });
  Board board(world, camera);
  const std::vector<std::uint8_t> file(1000, 7);
  EXPECT_EQ(Board::status(board.exchange(2, description(1, file))), 0u);
  EXPECT_EQ(Board::status(board.exchange(3, file, 1, 0)), 0u);
  // Sent directly so the sequence is 9 and the receive timeout can be chosen.
  ASSERT_EQ(board.usb.send(kvzb(4, 9)), 32);
  EXPECT_TRUE(board.usb.receive(1156, 500).empty());
  EXPECT_EQ(board.usb.error, ETIMEDOUT);
  world.update(camera, [](CameraConfig& k) { k.board.hold_commit_reply = false; });
  const auto commit = board.usb.receive();
  EXPECT_EQ(Board::status(commit), 0u);
  EXPECT_EQ(get_u32le(&commit[8]), 9u);
  // This commit carries no flags and answers "stored". The upload test's commit with flags 1
  // answered "installed; service restarting".
  EXPECT_EQ(Board::message(commit), "stored");
}

TEST(SimBoard, FetchServesTheCalibrationArchive) {
  World world;
  const CameraId camera = world.plug_default_camera();
  Board board(world, camera);
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> digest{};
  const auto archive = fetch_all(board, size, digest);
  ASSERT_EQ(archive.size(), size);
  EXPECT_EQ(sha256(archive), digest);
  // 1f 8b is the gzip magic.
  EXPECT_EQ(archive[0], 0x1f);
  EXPECT_EQ(archive[1], 0x8b);
  // The information text names its keys.
  const auto info = board.exchange(8);
  const std::string text(info.begin() + 132, info.end());
  for (const char* key : {"protocol=1\n", "firmware_version=1.4.2\n", "calibration_mtime=", "calibration_ini_sha256="}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST(SimBoard, ArchiveVariantsAreRealTarAndGzip) {
  const CameraConfig config = default_camera();
  const std::string ini = stereo_calib_ini(config);
  EXPECT_NE(ini.find("[P1]"), std::string::npos);
  EXPECT_NE(ini.find("[Q]"), std::string::npos);
  struct Case {
    ArchiveVariant variant;
    bool gzip;
    const char* listed;
  } cases[] = {{ArchiveVariant::plain_member, true, "stereo_calib.ini"},
               {ArchiveVariant::under_directory, true, "calib/stereo_calib.ini"},
               {ArchiveVariant::pax_header, true, "stereo_calib.ini"},
               {ArchiveVariant::long_name, true, "ddd/stereo_calib.ini"},
               {ArchiveVariant::zero_size_member, true, "stereo_calib.ini"},
               {ArchiveVariant::plain_tar, false, "stereo_calib.ini"}};
  for (const Case& c : cases) {
    const auto bytes = make_calibration_archive(config, c.variant);
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(bytes[0] == 0x1f && bytes[1] == 0x8b, c.gzip);
    // The process id keeps concurrent test runs from sharing the file.
    const std::string path = ::testing::TempDir() + "/kvz-sim-archive-check-" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    FILE* list = ::popen(("tar -tf " + path).c_str(), "r");
    ASSERT_TRUE(list);
    std::string listing;
    char line[512];
    while (std::fgets(line, sizeof line, list)) listing += line;
    // tar exiting 0 shows the bytes form a readable archive, whether gzip-compressed or plain.
    EXPECT_EQ(::pclose(list), 0);
    EXPECT_NE(listing.find(c.listed), std::string::npos) << listing;
    std::remove(path.c_str());
  }
  const auto bomb = make_calibration_archive(config, ArchiveVariant::bomb);
  // The last four bytes of a gzip stream hold the uncompressed size modulo 2^32, here one byte
  // over 32 MiB.
  EXPECT_EQ(get_u32le(&bomb[bomb.size() - 4]), 32u * 1024 * 1024 + 1);  // gzip ISIZE
  const auto exact = make_calibration_archive(config, ArchiveVariant::exactly_32_mib);
  EXPECT_EQ(get_u32le(&exact[exact.size() - 4]), 32u * 1024 * 1024);
  const auto whole = make_calibration_archive(config, ArchiveVariant::plain_member);
  const auto truncated = make_calibration_archive(config, ArchiveVariant::truncated_gzip);
  EXPECT_EQ(truncated.size(), whole.size() / 2);
}

// The next chunk header (zeros when none came).
std::vector<std::uint8_t> header(Board& board) {
  auto h = board.usb.receive(32);
  // Padding to 32 zero bytes lets checks index a header that never came.
  h.resize(32);
  return h;
}

TEST(SimBoard, ResponseAndChunkFaultKnobs) {
  struct Case {
    const char* name;
    std::function<void(BoardKnobs&)> knob;
    std::function<void(const std::vector<std::uint8_t>& response, Board&)> check;
  } cases[] = {
      {"bad magic", [](BoardKnobs& k) { k.reply_bad_magic = true; }, [](const auto& r, Board&) { EXPECT_NE(r[0], 'K'); }},
      {"bad version", [](BoardKnobs& k) { k.reply_bad_version = true; }, [](const auto& r, Board&) { EXPECT_EQ(r[4], 2); }},
      {"bad opcode", [](BoardKnobs& k) { k.reply_bad_opcode = true; }, [](const auto& r, Board&) { EXPECT_EQ(r[5], 6); }},
      {"bad sequence", [](BoardKnobs& k) { k.reply_bad_sequence = true; }, [](const auto& r, Board&) { EXPECT_EQ(get_u32le(&r[8]), 2u); }},
      {"payload under 100", [](BoardKnobs& k) { k.reply_payload_under_100 = true; }, [](const auto& r, Board&) { EXPECT_EQ(get_u32le(&r[12]), 99u); }},
      {"payload beyond", [](BoardKnobs& k) { k.reply_payload_beyond_received = true; }, [](const auto& r, Board&) { EXPECT_GT(get_u32le(&r[12]) + 32, r.size()); }},
      {"short fetch", [](BoardKnobs& k) { k.short_fetch = true; }, [](const auto& r, Board&) { EXPECT_EQ(r.size(), 132u + 39); }},
      {"size 0", [](BoardKnobs& k) { k.fetch_size_override = 0; }, [](const auto& r, Board&) { EXPECT_EQ(get_u64le(&r[132]), 0u); }},
      {"busy", [](BoardKnobs& k) { k.status_for[6] = 2; }, [](const auto& r, Board& b) {
         EXPECT_EQ(Board::status(r), 2u);
         EXPECT_TRUE(b.usb.receive(1156, 10).empty());  // no file follows
       }},
      {"chunk bad magic", [](BoardKnobs& k) { k.chunk.bad_magic = true; }, [](const auto&, Board& b) { EXPECT_NE(header(b)[0], 'K'); }},
      {"chunk bad opcode", [](BoardKnobs& k) { k.chunk.bad_opcode = true; }, [](const auto&, Board& b) { EXPECT_EQ(header(b)[5], 3); }},
      {"chunk length 0", [](BoardKnobs& k) { k.chunk.zero_length = true; }, [](const auto&, Board& b) { EXPECT_EQ(get_u32le(&header(b)[12]), 0u); }},
      {"chunk oversized", [](BoardKnobs& k) { k.chunk.oversized = true; }, [](const auto&, Board& b) { EXPECT_EQ(get_u32le(&header(b)[12]), 65537u); }},
      {"repeated offset", [](BoardKnobs& k) { k.chunk.repeated_offset = true; k.fetch_chunk_bytes = 256; }, [](const auto&, Board& b) {
         header(b);
         b.usb.receive(256);
         EXPECT_EQ(get_u64le(&header(b)[16]), 0u);
       }},
      {"zero-length packet mid-file", [](BoardKnobs& k) { k.chunk.zero_length_packet_mid_file = true; k.fetch_chunk_bytes = 256; }, [](const auto&, Board& b) {
         header(b);
         b.usb.receive(256);
         header(b);
         std::vector<std::uint8_t> data(256);
         // The second chunk's data read completes with zero bytes.
         EXPECT_EQ(b.usb.bulk(0x89, data.data(), 256), 0);
       }},
      {"overrun", [](BoardKnobs& k) { k.chunk.overrun = true; }, [](const auto& r, Board& b) {
         // The chunk claims one byte more than the whole file.
         EXPECT_EQ(get_u32le(&header(b)[12]), get_u64le(&r[132]) + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const CameraId camera = plug_with(world, [&](CameraConfig& k) { c.knob(k.board); });
    Board board(world, camera);
    const auto response = board.exchange(6, {2, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_GE(response.size(), 32u);
    c.check(response, board);
  }
}

TEST(SimBoard, StaleDataAndBoardsThatKeepSending) {
  World world{{.virtual_clock = true}};
  const CameraId camera = plug_with(world, [](CameraConfig& k) {
    // Two 700-byte transfers are waiting before any request and must be drained first. The hello
    // reply is then 183 bytes, one short of 184, and still reports the 2 MiB chunk limit at 136.
    k.board.stale_transfers = 2;
    k.board.max_chunk_bytes = 2 * 1024 * 1024;
    k.board.short_hello = true;
  });
  {
    Board board(world, camera);
    EXPECT_EQ(board.usb.receive(65536, 200).size(), 700u);
    EXPECT_EQ(board.usb.receive(65536, 200).size(), 700u);
    EXPECT_TRUE(board.usb.receive(65536, 200).empty());
    EXPECT_EQ(board.usb.error, ETIMEDOUT);
    const auto hello = board.exchange(1);
    EXPECT_EQ(hello.size(), 132u + 51);
    EXPECT_EQ(get_u32le(&hello[136]), 2u * 1024 * 1024);
  }
}

TEST(SimBoard, BoardThatKeepsSendingForTwoSeconds) {
  World noisy_world{{.virtual_clock = true}};
  const CameraId noisy = plug_with(noisy_world, [](CameraConfig& k) { k.board.keeps_sending_ns = 2'000'000'000; });
  Board board(noisy_world, noisy);
  const std::int64_t start = noisy_world.now_ns();
  int reads = 0;
  while (!board.usb.receive(65536, 200).empty()) ++reads;
  EXPECT_EQ(board.usb.error, ETIMEDOUT);
  EXPECT_GE(noisy_world.now_ns() - start, 2'000'000'000);
  EXPECT_GE(reads, 150);
}

TEST(SimBoard, BulkErrorsAndThrottling) {
  for (int error : {ETIMEDOUT, EPIPE, EOVERFLOW, ENODEV, EBUSY}) {
    World world;
    const CameraId camera = plug_with(world, [&](CameraConfig& k) {
      // Fails only the first IN transfer with the given errno. The following read still returns
      // the hello response.
      k.board.bulk_error = [error](bool in, std::uint64_t index) { return in && index == 0 ? error : 0; };
    });
    Board board(world, camera);
    ASSERT_EQ(board.usb.send(kvzb(1, 1)), 32);
    EXPECT_TRUE(board.usb.receive().empty());
    EXPECT_EQ(board.usb.error, error);
    EXPECT_FALSE(board.usb.receive().empty());  // only the first IN failed
  }
  World world{{.virtual_clock = true}};
  const CameraId camera = plug_with(world, [](CameraConfig& k) { k.board.throughput_bytes_per_s = 40'000'000; });
  Board board(world, camera);
  std::vector<std::uint8_t> chunk(16384, 0);
  const std::int64_t before = world.now_ns();
  // 244 * 16384 = 3997696 bytes at 40 MB/s is about 0.1 s, or 1e8 ns, allowed within 2 ms.
  for (int i = 0; i < 244; ++i) ASSERT_EQ(board.usb.bulk(0x09, chunk.data(), 16384), 16384);  // ~4 MB
  EXPECT_NEAR(static_cast<double>(world.now_ns() - before), 4e6 / 40e6 * 1e9, 2e6);
}

}  // namespace
}  // namespace kvz::sim
