// Downloads of the board's calibration archive: a GNU tar + gzip archive
// arrives intact and checked, every malformed FETCH reply or chunk is
// refused, and a local file that cannot take the bytes fails the download.
#include <cstdlib>
#include <filesystem>

#include "board_traffic.h"
#include "file_service/engines.h"
#include "file_service_fixture.h"
#include "sim/archive.h"

namespace kvz::testing {
namespace {

class FileServiceDownloadTest : public FileServiceTest {
protected:
  kvz_status download(const std::string& path, ProgressLog* log = nullptr) {
    // Presets reply to "x" so failing downloads can be shown to leave it unwritten.
    reply[0] = 'x';
    reply[1] = '\0';
    // The progress callback is passed only with a log, so no log means no callback at all.
    return file_service_download(device(), 2, {.path = path}, log ? &ProgressLog::record : nullptr, log, reply,
                                 sizeof reply);
  }
  char reply[64] = {};
};

TEST_F(FileServiceDownloadTest, GnuTarArchiveArrivesIntact) {
  // 1000-byte chunks make even a small archive arrive in several pieces.
  knobs([](sim::BoardKnobs& k) { k.fetch_chunk_bytes = 1000; });
  const std::string path = folder_ + "/calibration.tar.gz";
  ProgressLog log;
  ASSERT_EQ(download(path, &log), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_STREQ(reply, "sending calibration archive");
  // GNU tar and gzip themselves read what arrived.
  ASSERT_EQ(std::system(("cd " + folder_ + " && tar -xzf calibration.tar.gz").c_str()), 0);
  EXPECT_EQ(read_text(folder_ + "/stereo_calib.ini"), sim::stereo_calib_ini(world.config(camera)));

  const std::uint64_t size = std::filesystem::file_size(path);
  // At least a start and an end call are needed for front and back to differ.
  ASSERT_GE(log.calls.size(), 2u);
  EXPECT_EQ(log.calls.front(), std::make_pair(std::uint64_t{0}, size));
  EXPECT_EQ(log.calls.back(), std::make_pair(size, size));
  // One call at offset 0, then one per chunk: a 2500-byte archive gives 1 + 3 = 4 calls, the last
  // at (size, size).
  EXPECT_EQ(log.calls.size(), 1 + (size + 999) / 1000);
}

TEST_F(FileServiceDownloadTest, MalformedRepliesAndChunks) {
  const std::string malformed_chunk = "device sent a malformed chunk header";
  const std::string out_of_sequence = "device sent an out-of-sequence chunk";
  const std::string implausible = "device announced an implausible file size";
  struct Row {
    std::string name;
    std::function<void(sim::BoardKnobs&)> change;
    kvz_status status;
    std::string text;
  };
  // Zero-length and 65,537-byte chunks are reported as out of sequence, like a repeated offset or
  // an overrun, not as malformed headers; one byte above 256 MiB is already an implausible size.
  const std::vector<Row> rows = {
      {"short FETCH data", [](auto& k) { k.short_fetch = true; }, KVZ_STATUS_PROTOCOL_ERROR, "FETCH response lacks size/hash"},
      {"size 0", [](auto& k) { k.fetch_size_override = 0; }, KVZ_STATUS_PROTOCOL_ERROR, implausible},
      {"size above 256 MiB", [](auto& k) { k.fetch_size_override = (256ull << 20) + 1; }, KVZ_STATUS_PROTOCOL_ERROR,
       implausible},
      {"FETCH refused", [](auto& k) { k.status_for[6] = 2; }, KVZ_STATUS_BUSY, "device is busy: sending calibration archive"},
      {"chunk magic", [](auto& k) { k.chunk.bad_magic = true; }, KVZ_STATUS_PROTOCOL_ERROR, malformed_chunk},
      {"chunk opcode", [](auto& k) { k.chunk.bad_opcode = true; }, KVZ_STATUS_PROTOCOL_ERROR, malformed_chunk},
      {"chunk length 0", [](auto& k) { k.chunk.zero_length = true; }, KVZ_STATUS_PROTOCOL_ERROR, out_of_sequence},
      {"chunk length 65,537", [](auto& k) { k.chunk.oversized = true; }, KVZ_STATUS_PROTOCOL_ERROR, out_of_sequence},
      {"offset 0 twice", [](auto& k) { k.chunk.repeated_offset = true; }, KVZ_STATUS_PROTOCOL_ERROR, out_of_sequence},
      {"chunk past the size", [](auto& k) { k.chunk.overrun = true; }, KVZ_STATUS_PROTOCOL_ERROR, out_of_sequence},
      {"empty packet mid-file", [](auto& k) { k.chunk.zero_length_packet_mid_file = true; }, KVZ_STATUS_PROTOCOL_ERROR,
       "device sent an empty bulk packet mid-file"},
      {"digest mismatch", [](auto& k) { k.fetch_digest_mismatch = true; }, KVZ_STATUS_PROTOCOL_ERROR,
       "downloaded archive does not match the device's sha256"},
      {"chunk read fails", [](auto& k) { k.bulk_error = [](bool in, std::uint64_t i) { return in && i == 3 ? EPIPE : 0; }; },
       KVZ_STATUS_IO_ERROR, "bulk read failed: Broken pipe"},
  };
  // Each row replugs a fresh default camera so no knob or transfer state carries over from the row
  // before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.unplug(camera);
    camera = world.plug(sim::default_camera());
    knobs([&](sim::BoardKnobs& k) {
      k.fetch_chunk_bytes = 100;  // several chunks even for a small archive
      row.change(k);
    });
    EXPECT_TRUE(fails_with(download(folder_ + "/out.tar.gz"), row.status, row.text));
    // A failed download writes no reply text, so the preset "x" remains.
    EXPECT_STREQ(reply, "x");
    // A refused download must leave world.leaks() empty.
    EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
  }
}

TEST_F(FileServiceDownloadTest, LocalFileThatCannotTakeTheBytes) {
  // /dev/full opens but its writes fail, an I/O error, while a missing parent folder fails at
  // creation as an invalid argument.
  EXPECT_TRUE(fails_with(download("/dev/full"), KVZ_STATUS_IO_ERROR, "failed to write /dev/full"));
  const std::string nowhere = folder_ + "/missing/calibration.tar.gz";
  EXPECT_TRUE(fails_with(download(nowhere), KVZ_STATUS_INVALID_ARGUMENT, "cannot create " + nowhere));
}

TEST_F(FileServiceDownloadTest, ExclusiveTargetRefusesAnExistingEntry) {
  // The target already exists with known contents before the download starts.
  const std::string path = write_file("calibration.tar.gz.tmp", {'o', 'l', 'd'});
  bool created = true;
  EXPECT_TRUE(fails_with(file_service_download(device(), 2,
                                               {.path = path,
                                                .creation = file_service::LocalFile::Creation::exclusive,
                                                .created = &created},
                                               nullptr, nullptr, nullptr, 0),
                         KVZ_STATUS_INVALID_ARGUMENT, "cannot create " + path));
  // created was preset true, so false shows the call reported making no file, and the old text
  // remains.
  EXPECT_FALSE(created);
  EXPECT_EQ(read_text(path), "old");
}

}  // namespace
}  // namespace kvz::testing
