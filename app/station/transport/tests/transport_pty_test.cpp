// The transport against the simulated arm over a real pseudo-terminal.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/station/transport/tests/sim_fixture.h"
#include "base/unique_fd.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using sim_arm::Bytes;
using Steady = std::chrono::steady_clock;

// Each test gets a fresh simulated arm and pseudo-terminal from SimArmTest::SetUp.
class TransportOnPty : public testing::SimArmTest {};

// This asks for a 0x0B reply from id 0x5A or the broadcast id 0xFF within 500 ms; tests copy it
// and change only the timeout.
const ReplyWanted kPositionReply{.reply_is_0x0b = true, .accepted_ids = {0x5A, 0xFF}, .timeout = 500ms};

// A frame is FF FF, then the id, the length (parameters + 2), the instruction, the parameters and
// the checksum, where the checksum is the complement of the low byte of the sum from the id
// onward. For example, FF+02+0B = 0x10C, whose low byte 0x0C complements to 0xF3; 03+04+03+28+01 =
// 0x33 gives 0xCC.
TEST_F(TransportOnPty, WorkedExampleFramesArriveByteExact) {
  SerialTransport port = open_port();
  const std::uint8_t torque[] = {0x28, 0x01};
  const std::uint8_t move[] = {0x02, 0x00, 0x08, 0xC8, 0x00};
  // std::nullopt writes the frame and waits for no reply.
  ASSERT_TRUE(transact(port, 0x0B, {}, std::nullopt));
  ASSERT_TRUE(write_packet(port, 3, 0x03, torque));
  ASSERT_TRUE(transact(port, 0x33, move, std::nullopt));
  // The test waits until the sim has parsed all three frames before comparing bytes, since the
  // writes return before the peer reads them.
  ASSERT_TRUE(sim->wait_for_requests(3, 2s));
  EXPECT_EQ(sim->received_bytes(), (Bytes{0xFF, 0xFF, 0xFF, 0x02, 0x0B, 0xF3,                          //
                                          0xFF, 0xFF, 0x03, 0x04, 0x03, 0x28, 0x01, 0xCC,              //
                                          0xFF, 0xFF, 0xFF, 0x07, 0x33, 0x02, 0x00, 0x08, 0xC8, 0x00, 0xF4}));
  // The board acted on them: servo 3 locked, servo 2 heading for 2048.
  EXPECT_TRUE(sim->torque_locked()[2]);
}

// The length byte counts parameters + 2, so 253 parameters give 255, the most a u8 holds, while
// 254 would need 256. The written frame is 253 + 6 = 259 bytes: two header bytes plus id, length,
// instruction and checksum.
TEST_F(TransportOnPty, PayloadOf253BytesIsWrittenAnd254NeverReachesThePort) {
  SerialTransport port = open_port();
  const std::vector<std::uint8_t> longest(253, 0x42), too_long(254, 0x42);
  auto refused = write_packet(port, 0xFF, 0x7E, too_long);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<TransportError::PayloadTooLong>());
  auto written = write_packet(port, 0xFF, 0x7E, longest);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 259u);
  ASSERT_TRUE(sim->wait_for_requests(1, 2s));
  const auto requests = sim->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, *written);
  // raw[3] is the length byte.
  EXPECT_EQ(requests[0].raw[3], 255);
  EXPECT_TRUE(requests[0].checksum_ok);
  EXPECT_EQ(sim->received_bytes().size(), 259u);  // nothing of the refused frame
}

TEST_F(TransportOnPty, ReplyParserOverTheLine) {
  const std::string timeout_200 = "timed out after 200ms waiting for response cmd=0x0B";
  struct Case {
    const char* name;
    sim_arm::Knobs knobs;
    std::string error;  // empty: the positions arrive
    // Cases that do not set a timeout wait 200 ms.
    std::chrono::nanoseconds timeout = 200ms;
  };
  sim_arm::Knobs bad_sum;
  bad_sum.bad_checksum = true;
  // The reply the board sends for the cache below, to predict the checksum text.
  const sim_arm::Counts cache{100, 200, 300, 400, 500, 600};
  Bytes reply_parameters;
  // The sim's reply as predicted: six signed 16-bit words followed by the six cached counts, each
  // written low byte first, 24 bytes in all.
  for (std::int16_t v : {120, -35, 200, 0, 0, 1195}) {
    // For a negative value the int promotion keeps the two's-complement bits, so -35 becomes DD
    // FF.
    reply_parameters.push_back(static_cast<std::uint8_t>(v & 0xFF));
    reply_parameters.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  for (std::uint16_t v : cache) {
    reply_parameters.push_back(static_cast<std::uint8_t>(v & 0xFF));
    reply_parameters.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // The checksum comes from the sim's own frame builder; with bad_checksum the board sends
  // good_sum + 1, which the expected message encodes.
  const std::uint8_t good_sum = sim_arm::build_frame(0x5A, 0x0B, reply_parameters).back();
  // The uint8_t cast wraps 0xFF + 1 to 0x00, matching what the board sends.
  const std::string mismatch =
      fmt::format("checksum mismatch: got 0x{:02X}, expected 0x{:02X}", std::uint8_t(good_sum + 1), good_sum);

  // Noise, short fragments, and whole frames with another instruction or id ahead of the reply are
  // stepped over. A reply that only ever has the wrong id or instruction ends in a timeout rather
  // than an error. Gaps of 150 ms, longer than the terminal's 100 ms read timer, still reassemble
  // within the deadline.
  const Case cases[] = {
      {"clean", {}, ""},
      {"noise before the frame", {.before_reply = {0x00, 0x13, 0xFE, 0x7F, 0x5A}}, ""},
      {"a lone FF then noise", {.before_reply = {0xFF, 0x00}}, ""},
      // A stray FF right before the header shifts the parse: the third FF is
      // taken as the id and the length swallows the rest.
      {"stray FF before the header", {.before_reply = {0xFF}}, timeout_200},
      {"length 0 dropped", {.before_reply = {0xFF, 0xFF, 0x5A, 0x00}}, ""},
      {"length 1 dropped", {.before_reply = {0xFF, 0xFF, 0x5A, 0x01}}, ""},
      {"another instruction first", {.before_reply = sim_arm::build_frame(0x5A, 0x33, Bytes{1, 2, 3})}, ""},
      {"a 0x0B from another id first", {.before_reply = sim_arm::build_frame(0x11, 0x0B, Bytes(24, 7))}, ""},
      {"reply from 0xFF", {.reply_id = 0xFF}, ""},
      {"wrong instruction only", {.reply_instruction = 0x0C}, timeout_200},
      {"wrong id only", {.reply_id = 0x11}, timeout_200},
      {"split with 50 ms gaps", {.splits = {{3, 50ms}, {9, 50ms}, {20, 50ms}}}, "", 1s},
      {"split with 150 ms gaps", {.splits = {{4, 150ms}, {12, 150ms}}}, "", 1s},
      {"checksum mismatch", bad_sum, mismatch},
      {"silence", {.silent = true}, "timed out after 500ms waiting for response cmd=0x0B", 500ms},
  };
  // One port serves every case, so each case resets the board's positions and knobs and flushes
  // the input queue afterwards.
  SerialTransport port = open_port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->set_positions(cache);
    sim->set_knobs(c.knobs);
    // Each case works on a copy, so kPositionReply itself stays at 500 ms.
    ReplyWanted wanted = kPositionReply;
    wanted.timeout = c.timeout;
    const auto started = Steady::now();
    auto reply = transact(port, 0x0B, {}, wanted);
    const auto took = Steady::now() - started;
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().text();
      ASSERT_TRUE(reply->has_value());
      EXPECT_EQ((*reply)->instruction, 0x0B);
      EXPECT_EQ((*reply)->parameters, reply_parameters);
    } else {
      // Only timeouts check the elapsed time: the wait must last at least the deadline.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), c.error);
      if (reply.error().is<TransportError::Timeout>()) {
        EXPECT_GE(took, c.timeout);
        // Each read may overrun by one 100 ms terminal wait.
        EXPECT_LT(took, c.timeout + 1s);
      }
    }
    // Leftovers of a spoiled reply must not leak into the next case.
    std::this_thread::sleep_for(20ms);
    (void)::tcflush(port.fd(), TCIFLUSH);
  }
}

// A stray FF and a complete 0x45 frame that arrive before the request are skipped while the
// transport looks for the 0x0B reply. The 30 ms sleep lets them reach the input queue first.
TEST_F(TransportOnPty, BytesArrivingBetweenRequestsAreSteppedOver) {
  SerialTransport port = open_port();
  sim->send_unsolicited(Bytes{0x01, 0x02, 0xFF, 0x03});
  sim->send_unsolicited(sim_arm::build_frame(0x5A, 0x45, Bytes{9, 9}));
  std::this_thread::sleep_for(30ms);
  auto reply = transact(port, 0x0B, {}, kPositionReply);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)->parameters.size(), 24u);
}

// The write has its own 100 ms deadline, separate from the 500 ms reply deadline. Once the peer
// reads again, the same open port works without being reopened.
TEST_F(TransportOnPty, WriteTimesOutAgainstAStalledPeer) {
  SerialTransport port = open_port();
  sim->set_stalled(true);
  const auto started = Steady::now();
  auto written = transact(port, 0x0B, {}, kPositionReply);
  const auto took = Steady::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "timed out after 100ms waiting for serial write");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);
  sim->set_stalled(false);
  EXPECT_TRUE(transact(port, 0x0B, {}, kPositionReply)) << "the line recovers once the peer reads again";
}

// The revents value is POLLOUT 0x04 + POLLERR 0x08 + POLLHUP 0x10 = 0x1C.
TEST_F(TransportOnPty, HangUpIsReportedWithThePollBits) {
  SerialTransport port = open_port();
  sim->hang_up();
  auto written = write_packet(port, 0xFF, 0x0B, {});
  ASSERT_FALSE(written);
  // POLLOUT | POLLERR | POLLHUP
  EXPECT_EQ(written.error().text(),
            fmt::format("serial I/O error: serial port {} reported poll revents 0x1C", sim->port_path()));
}

// transact runs on another thread so the main thread can hang up while it waits. A 3 s deadline
// against a result in under 1 s shows the hang-up ended the wait. The 50 ms sleep after the
// request arrives lets the reader settle into its wait.
TEST_F(TransportOnPty, HangUpWhileWaitingForAReplyEndsTheWaitAtOnce) {
  SerialTransport port = open_port();
  sim->update_knobs([](sim_arm::Knobs& k) { k.silent = true; });
  auto pending = std::async(std::launch::async, [&] {
    const auto started = Steady::now();
    auto reply = transact(port, 0x0B, {}, ReplyWanted{.reply_is_0x0b = true, .timeout = 3s});
    return std::make_pair(std::move(reply), Steady::now() - started);
  });
  ASSERT_TRUE(sim->wait_for_requests(1, 2s));
  std::this_thread::sleep_for(50ms);
  sim->hang_up();
  auto [reply, took] = pending.get();
  ASSERT_FALSE(reply);
  // A read in progress fails with EIO; one that starts after the hang-up
  // reads empty and the poll bits tell why (POLLIN | POLLERR | POLLHUP).
  const std::string text = reply.error().text();
  // The revents value is POLLIN 0x01 + POLLERR 0x08 + POLLHUP 0x10 = 0x19.
  EXPECT_TRUE(text == "serial I/O error: Input/output error (os error 5)" ||
              text == fmt::format("serial I/O error: serial port {} reported poll revents 0x19", sim->port_path()))
      << text;
  EXPECT_LT(took, 1s);
}

// The reply deadline must not rest on the terminal's read timer: the lock
// is advisory, and another opener may set VMIN=1 VTIME=0, after which a
// read waits for a byte that never comes.
TEST_F(TransportOnPty, ASilentPeerTimesOutWhateverTheTerminalSettingsSay) {
  SerialTransport port = open_port();
  // A plain open takes no lock, so it succeeds while the transport holds the port; O_NONBLOCK
  // keeps this open from waiting.
  const int other = ::open(sim->port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(other, &settings), 0);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  ASSERT_EQ(::tcsetattr(other, TCSANOW, &settings), 0);
  ::close(other);
  sim->update_knobs([](sim_arm::Knobs& k) { k.silent = true; });
  auto pending = std::async(std::launch::async, [&] {
    const auto started = Steady::now();
    auto reply = transact(port, 0x0B, {}, kPositionReply);
    return std::make_pair(std::move(reply), Steady::now() - started);
  });
  // If transact is still blocked at 3 s, the test records the failure and sends one byte so that
  // get() can return and the test can finish.
  if (pending.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the reply wait outlived its deadline";
    sim->send_unsolicited(Bytes{0x00});  // one byte ends the blocked read
  }
  auto [reply, took] = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "timed out after 500ms waiting for response cmd=0x0B");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1s);
}

// The settings are changed through a separate descriptor that closes at the end of the block;
// opening the transport afterwards must reset all of them.
TEST_F(TransportOnPty, PortSettingsAsTheOtherSideSeesThem) {
  {
    // The last user of the port left odd parity, two stop bits and hardware
    // flow control behind.
    base::UniqueFd before(::open(sim->port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(before);
    termios left{};
    ASSERT_EQ(::tcgetattr(before.get(), &left), 0);
    left.c_cflag |= PARENB | PARODD | CSTOPB | CRTSCTS;
    ASSERT_EQ(::tcsetattr(before.get(), TCSANOW, &left), 0);
    ASSERT_EQ(::tcgetattr(before.get(), &left), 0);
    // This confirms the pseudo-terminal really kept the bit, so the later zero check proves the
    // transport cleared it.
    ASSERT_NE(left.c_cflag & PARODD, 0u) << "the pseudo-terminal keeps PARODD";
  }
  SerialTransport port = open_port();
  const auto settings = sim->port_settings();
  ASSERT_TRUE(settings);
  const termios& t = *settings;
  // 1 000 000 baud in both directions.
  EXPECT_EQ(cfgetispeed(&t), B1000000);
  EXPECT_EQ(cfgetospeed(&t), B1000000);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS), 0u);
  // CREAD enables the receiver and CLOCAL ignores the modem control lines.
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INLCR | ISTRIP | BRKINT), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // VMIN 0 with VTIME 1 makes a read return 0 bytes after one tenth of a second of silence, which
  // the next test measures.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 1);
  // Blocking mode, closed on exec.
  EXPECT_EQ(::fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(port.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// The lower bound of 90 ms leaves slack for timer granularity around the nominal 100 ms.
TEST_F(TransportOnPty, ReadTimerReturnsEmptyAfter100ms) {
  SerialTransport port = open_port();
  std::uint8_t byte = 0;
  const auto started = Steady::now();
  EXPECT_EQ(::read(port.fd(), &byte, 1), 0);
  const auto took = Steady::now() - started;
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 1s);
}

// The second open is refused with a message, not an error code. After close, the same object
// reports "transport is closed" instead of touching the descriptor, and a fresh open gets the
// port.
TEST_F(TransportOnPty, ASecondOpenerIsRefusedUntilTheFirstLetsGo) {
  std::optional<SerialTransport> first = open_port();
  auto second = SerialTransport::open(sim->port_path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            fmt::format("failed to open serial port {}: still held by the previous station, which is finishing "
                        "its last job",
                        sim->port_path()));
  first->close();
  EXPECT_FALSE(first->is_open());
  EXPECT_EQ(write_packet(*first, 0xFF, 0x0B, {}).error().text(), "transport is closed");
  EXPECT_TRUE(SerialTransport::open(sim->port_path()));
}

// /dev/null and /dev/zero are character devices but not terminals; a plain file, a FIFO and a
// folder are refused with the same text.
TEST(SerialOpen, RefusesWhatIsNotATerminal) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("lq-serial-open-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto file = dir / "plain";
  const auto fifo = dir / "fifo";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/null"), std::string("/dev/zero"), file.string(), fifo.string(),
                                 dir.string()}) {
    auto opened = SerialTransport::open(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().text(), fmt::format("failed to open serial port {}: not a terminal device", path));
  }
  // A missing path reports the OS error text instead of "not a terminal device".
  EXPECT_EQ(SerialTransport::open((dir / "missing").string()).error().text(),
            fmt::format("failed to open serial port {}: No such file or directory (os error 2)",
                        (dir / "missing").string()));
  // The 11 bytes are "/dev/tty", a NUL, then "S0". The error is an OpenFailed whose inner
  // IoFailure carries the NUL message.
  EXPECT_EQ(SerialTransport::open(std::string("/dev/tty\0S0", 11)).error().as<TransportError::OpenFailed>().error.text(),
            "serial path contains an interior NUL byte");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace station
