// What a pseudo-terminal cannot produce on cue, through the transport's
// syscall seam: interrupted calls, would-block, short writes, a write
// failing at a chosen frame, an output queue that never empties. The line
// itself stays real, so the simulated arm still checks every byte.

#include <cerrno>
#include <thread>

#include "app/station/transport/tests/flaky_syscalls.h"
#include "app/station/transport/tests/sim_fixture.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using testing::FlakySyscalls;

class TransportSeam : public testing::SimArmTest {
 protected:
  FlakySyscalls flaky;
};

TEST_F(TransportSeam, InterruptionsWouldBlockAndShortWritesStillDeliverTheFrame) {
  flaky.poll_interruptions = 3;
  flaky.write_interruptions = 2;
  flaky.write_refusals = 2;
  flaky.one_byte_writes = true;
  flaky.read_interruptions = 4;
  flaky.queue_interruptions = 2;
  SerialTransport port = open_port(flaky);
  const std::uint8_t move[] = {0x02, 0x00, 0x08, 0xC8, 0x00};
  ASSERT_TRUE(transact(port, 0x33, move, std::nullopt));
  auto reply = transact(port, 0x0B, {}, ReplyWanted{.reply_is_0x0b = true, .accepted_ids = {0x5A, 0xFF}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)->parameters.size(), 24u);
  ASSERT_TRUE(sim->wait_for_requests(2, 1s));
  EXPECT_EQ(sim->received_bytes(), (sim_arm::Bytes{0xFF, 0xFF, 0xFF, 0x07, 0x33, 0x02, 0x00, 0x08, 0xC8, 0x00, 0xF4,
                                                   0xFF, 0xFF, 0xFF, 0x02, 0x0B, 0xF3}));
  EXPECT_GT(flaky.write_calls, 17) << "one byte per call plus the refused calls";
}

TEST_F(TransportSeam, AFailedFlushAtOpeningIsAnIoErrorAndLeavesThePortFree) {
  flaky.flush_error = EIO;
  auto opened = SerialTransport::open(sim->port_path(), flaky);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "serial I/O error: Input/output error (os error 5)");
  // The descriptor was closed with its lock: the next open gets the port.
  flaky.flush_error = 0;
  EXPECT_TRUE(SerialTransport::open(sim->port_path(), flaky));
}

TEST_F(TransportSeam, AWriteFailingAtTheSecondFrameIsAnIoError) {
  SerialTransport port = open_port(flaky);
  flaky.fail_write_call = 1;
  const std::uint8_t lock[] = {0x28, 0x01};
  EXPECT_TRUE(write_packet(port, 1, 0x03, lock));
  auto second = write_packet(port, 2, 0x03, lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "serial I/O error: Input/output error (os error 5)");
}

TEST_F(TransportSeam, DrainGivesUpAfterTheWriteDeadlinePlusWireTime) {
  flaky.stuck_output_queue = 6;
  SerialTransport port = open_port(flaky);
  const auto started = std::chrono::steady_clock::now();
  auto written = write_packet(port, 0xFF, 0x0B, {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  // 6 bytes at 10 µs each on top of the 100 ms write time-out.
  EXPECT_EQ(written.error().text(), "timed out after 100.06ms waiting for serial drain");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);
}

}  // namespace
}  // namespace station
