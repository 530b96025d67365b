// Uploads to the simulated board: the chunking and progress, the refusals
// before any USB traffic, the ABORT when the file changes under the upload,
// and a device status mid-upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <filesystem>

#include "board_traffic.h"
#include "file_service/engines.h"
#include "file_service_fixture.h"

namespace kvz::testing {
namespace {

class FileServiceUploadTest : public FileServiceTest {
protected:
  kvz_status upload(const std::string& path, bool install = false, ProgressLog* log = nullptr) {
    // Puts a sentinel in the reply so a test can tell whether the call wrote to it; it stays "x"
    // when no COMMIT answer arrives.
    reply[0] = 'x';
    return file_service_upload(device(), 2, path, install, log ? &ProgressLog::record : nullptr, log, reply,
                               sizeof reply);
  }
  char reply[64] = {};
};

TEST_F(FileServiceUploadTest, OneMebibyteIn64KibChunks) {
  knobs([](sim::BoardKnobs& k) { k.max_chunk_bytes = 65536; });
  const std::string path = write_file("package.tar.gz", pattern(1 << 20));
  BoardTraffic traffic;
  ProgressLog log;
  ASSERT_EQ(upload(path, false, &log), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_STREQ(reply, "stored");

  const std::vector<BoardRequest> requests = traffic.requests();
  // With 1 MiB in 64 KiB chunks, the requests are HELLO, BEGIN, 16 chunks and COMMIT: 19 in all.
  ASSERT_EQ(requests.size(), 1u + 1 + 16 + 1);
  EXPECT_EQ(requests[0].opcode, 1);
  const BoardRequest& begin = requests[1];
  EXPECT_EQ(begin.opcode, 2);
  ASSERT_EQ(begin.payload.size(), 112u);
  EXPECT_EQ(begin.payload[0], 2);
  // Bytes 8 to 10 of the BEGIN payload, read little-endian, give the size. 1<<20 is 0x100000, so
  // only byte 10 (0x10) is non-zero.
  EXPECT_EQ(begin.payload[8] | begin.payload[9] << 8 | begin.payload[10] << 16, 1 << 20);
  EXPECT_STREQ(reinterpret_cast<const char*>(&begin.payload[48]), "package.tar.gz");
  for (std::size_t i = 0; i < 16; ++i) {
    const BoardRequest& chunk = requests[2 + i];
    EXPECT_EQ(chunk.opcode, 3);
    EXPECT_EQ(chunk.flags, 1);
    // Each chunk's argument is its byte offset in the file.
    EXPECT_EQ(chunk.argument, i * 65536);
    EXPECT_EQ(chunk.payload.size(), 65536u);
  }
  EXPECT_EQ(requests.back().opcode, 4);
  EXPECT_EQ(requests.back().flags, 0);
  // Sequence numbers run 1, 2, 3 and so on over the whole session, HELLO included.
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].sequence, i + 1);

  // There are 17 reports, with done at 0, 65536, ... and 16 × 65536 = 1 MiB: one before each chunk
  // and one at the end.
  ASSERT_EQ(log.calls.size(), 17u);
  for (std::size_t i = 0; i < log.calls.size(); ++i) {
    EXPECT_EQ(log.calls[i], std::make_pair(std::uint64_t{i * 65536}, std::uint64_t{1 << 20}));
  }
}

TEST_F(FileServiceUploadTest, ChunksAreOneMebibyteWithoutAUsableLimit) {
  // 0 states no limit; a limit above 1 MiB is not taken either.
  for (const auto& [stated, size, chunks] : {std::tuple{0u, 1u << 20, 1u}, std::tuple{2u << 20, 2u << 20, 2u}}) {
    SCOPED_TRACE(stated);
    knobs([s = stated](sim::BoardKnobs& k) { k.max_chunk_bytes = s; });
    const std::string path = write_file("firmware.bin", pattern(size));
    BoardTraffic traffic;
    ASSERT_EQ(upload(path, true), KVZ_STATUS_OK) << kvz_get_last_error();
    EXPECT_STREQ(reply, "installed; service restarting");
    const std::vector<BoardRequest> requests = traffic.requests();
    // HELLO, BEGIN and COMMIT, plus one request per chunk.
    ASSERT_EQ(requests.size(), 3u + chunks);
    for (std::size_t i = 0; i < chunks; ++i) EXPECT_EQ(requests[2 + i].payload.size(), 1u << 20);
    EXPECT_EQ(requests.back().opcode, 4);
    // An install upload sets the COMMIT flags to 1, where the plain upload above sends 0.
    EXPECT_EQ(requests.back().flags, 1);
  }
}

TEST_F(FileServiceUploadTest, RefusedBeforeAnyUsbTraffic) {
  const std::string empty = write_file("empty.bin", {});
  const std::string huge = folder_ + "/huge.bin";
  write_file("huge.bin", {1});
  // resize_file makes the file one byte over 256 MiB without writing that data.
  std::filesystem::resize_file(huge, (256ull << 20) + 1);
  const std::string limit = folder_ + "/limit.bin";
  BoardTraffic traffic;
  EXPECT_TRUE(fails_with(upload(empty), KVZ_STATUS_INVALID_ARGUMENT, "file is empty or larger than 256 MiB"));
  EXPECT_TRUE(fails_with(upload(huge), KVZ_STATUS_INVALID_ARGUMENT, "file is empty or larger than 256 MiB"));
  EXPECT_TRUE(fails_with(upload(folder_ + "/absent.bin"), KVZ_STATUS_INVALID_ARGUMENT,
                         "cannot open " + folder_ + "/absent.bin"));
  // A directory fails with the same "cannot open" text as a missing file.
  EXPECT_TRUE(fails_with(upload(folder_), KVZ_STATUS_INVALID_ARGUMENT, "cannot open " + folder_));
  EXPECT_EQ(traffic.usb_calls(), 0u);
}

// A FIFO at the path would block the open until some writer came; it is
// refused at once like any other file that is not regular.
TEST_F(FileServiceUploadTest, AFifoIsRefusedAtOnce) {
  const std::string fifo = folder_ + "/package.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  BoardTraffic traffic;
  auto uploaded = std::async(std::launch::async, [&] {
    const kvz_status status = upload(fifo);
    return std::pair<kvz_status, std::string>(status, kvz_get_last_error());
  });
  // The upload runs on its own thread, so a blocking open shows up as this 5-second timeout
  // instead of hanging the test.
  if (uploaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the upload blocked on the FIFO";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // a writer that leaves at once ends the wait
  }
  const auto [status, text] = uploaded.get();
  EXPECT_EQ(status, KVZ_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(text, "cannot open " + fifo);
  EXPECT_EQ(traffic.usb_calls(), 0u);
}

// Truncates the package when the first progress report arrives: after the
// digest was taken and BEGIN sent, before the first chunk is read.
struct ShrinkOnStart {
  std::string path;
  static void call(std::uint64_t done, std::uint64_t, void* user) {
    // Only the first report, done == 0, truncates, so the file shrinks once before any chunk is
    // read.
    if (done == 0) {
      ASSERT_EQ(::truncate(static_cast<ShrinkOnStart*>(user)->path.c_str(), 1000), 0);
    }
  }
};

TEST_F(FileServiceUploadTest, FileShrinkingUnderTheUploadSendsAbort) {
  // The file is 20000 bytes with 4096-byte chunks, so after shrinking to 1000 bytes the first
  // chunk read comes up short. The upload then sends ABORT (opcode 5) after HELLO and BEGIN, and
  // no chunk.
  knobs([](sim::BoardKnobs& k) { k.max_chunk_bytes = 4096; });
  ShrinkOnStart shrink{write_file("package.tar.gz", pattern(20000))};
  BoardTraffic traffic;
  EXPECT_TRUE(fails_with(file_service_upload(device(), 2, shrink.path, false, &ShrinkOnStart::call, &shrink, nullptr, 0),
                         KVZ_STATUS_IO_ERROR, "short read from the local file"));
  EXPECT_EQ(traffic.opcodes(), (std::vector<std::uint8_t>{1, 2, 5}));
}

TEST_F(FileServiceUploadTest, DeviceStatusesEndTheUpload) {
  // With 262144-byte chunks, 300000 bytes go as two chunks, 262144 and 37856, which is why the
  // COMMIT row shows two opcode 3 requests.
  const std::string path = write_file("package.tar.gz", pattern(300000));
  struct Row {
    std::uint8_t opcode;
    std::uint32_t device_status;
    kvz_status status;
    std::string text;
    std::vector<std::uint8_t> sent;
  };
  const std::vector<Row> rows = {
      {2, 2, KVZ_STATUS_BUSY, "device is busy: ready for chunks", {1, 2}},
      // A refused chunk ends the upload without ABORT.
      {3, 3, KVZ_STATUS_IO_ERROR, "device I/O error: chunk stored", {1, 2, 3}},
      {4, 5, KVZ_STATUS_INTERNAL_ERROR, "device install failed: stored", {1, 2, 3, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    knobs([&](sim::BoardKnobs& k) {
      k.max_chunk_bytes = 262144;
      // Assigning the whole map leaves only one opcode answering with a status, so each row fails
      // at exactly that request.
      k.status_for = {{row.opcode, row.device_status}};
    });
    BoardTraffic traffic;
    EXPECT_TRUE(fails_with(upload(path), row.status, row.text));
    EXPECT_EQ(traffic.opcodes(), row.sent);
    // The COMMIT message reaches the caller even when it reports a failure.
    EXPECT_STREQ(reply, row.opcode == 4 ? "stored" : "x");
  }
}

}  // namespace
}  // namespace kvz::testing
