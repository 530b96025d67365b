#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "app/recording/descriptor_set.h"
#include "app/recording/mcap_writer.h"
#include "app/recording/messages.h"
#include "app/recording/recording_error.h"
#include "app/recording/tests/independent_reader.h"
#include "base/json.h"

// A broken file system at the system-call seam: every call named by
// `taking_nothing_call` ("write" or "writev") on the descriptor in
// `taking_nothing_fd` answers 0 (took nothing, no error). After 1000 such
// answers it fails with EIO, so a writer that would retry for ever fails its
// case instead of hanging it.
namespace {
std::atomic<int> taking_nothing_fd{-1};
std::atomic<const char*> taking_nothing_call{""};
std::atomic<int> answered_nothing{0};

template <typename Call>
Call next_call(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

bool takes_nothing(std::string_view call, int fd, std::size_t offered, ssize_t& answer) {
  if (fd < 0 || fd != taking_nothing_fd.load() || call != taking_nothing_call.load() || offered == 0) return false;
  if (answered_nothing.fetch_add(1) < 1000) {
    answer = 0;
  } else {
    errno = EIO;
    answer = -1;
  }
  return true;
}
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next_call<ssize_t (*)(int, const void*, size_t)>("write");
  if (ssize_t answer = 0; takes_nothing("write", fd, size, answer)) return answer;
  return real(fd, data, size);
}

extern "C" ssize_t writev(int fd, const iovec* iov, int count) {
  static const auto real = next_call<ssize_t (*)(int, const iovec*, int)>("writev");
  std::size_t offered = 0;
  for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
  if (ssize_t answer = 0; takes_nothing("writev", fd, offered, answer)) return answer;
  return real(fd, iov, count);
}

namespace recording {
namespace {

namespace fs = std::filesystem;

class McapWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lq-mcap-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static base::UniqueFd create(const fs::path& path) {
    return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  }
  static mcap::Writer open_writer(const fs::path& path, std::uint64_t chunk_size = mcap::kDefaultChunkSize) {
    auto writer = mcap::Writer::open(create(path), path.string(),
                                     mcap::WriterOptions{.profile = "vorlix.stereo.v2", .chunk_size = chunk_size});
    EXPECT_TRUE(writer.has_value());
    return std::move(*writer);
  }

  static base::json::Value read_back(const fs::path& file) { return test_support::read_with_independent_reader(file); }

  // Writes `count` image messages of `bytes` each, then finishes: the first
  // error, or success.
  static std::expected<void, mcap::WriterError> write_then_finish(mcap::Writer& writer, std::uint32_t count,
                                                                  std::size_t bytes) {
    const auto schema = writer.add_schema("foxglove.CompressedImage", "protobuf", recording_descriptor_set()).value();
    const auto channel = writer.add_channel(schema, "/vorlix/left_ir/image_compressed", "protobuf").value();
    const std::vector<std::byte> jpeg(bytes, std::byte{0xD8});
    std::expected<void, mcap::WriterError> result;
    for (std::uint32_t i = 0; i < count && result; ++i) result = writer.write_message(channel, i, i, i, jpeg);
    if (result) result = writer.finish();
    return result;
  }

  fs::path dir_;
};

TEST_F(McapWriterTest, AnIndependentReaderAcceptsEveryRecord) {
  const fs::path file = dir_ / "take.mcap";
  auto writer = open_writer(file, 4096);
  const std::vector<std::byte> archive(3000, std::byte{0x5A});
  ASSERT_TRUE(writer.write_attachment({7, 8, "calibration-abc.tar.gz", "application/gzip", archive}).has_value());
  const auto descriptors = recording_descriptor_set();
  const auto raw_schema = writer.add_schema("foxglove.RawImage", "protobuf", descriptors).value();
  const auto session_schema = writer.add_schema("vorlix.stereo.v1.SessionEvent", "protobuf", descriptors).value();
  const auto depth = writer.add_channel(raw_schema, "/vorlix/depth/image_raw", "protobuf").value();
  const auto session = writer.add_channel(session_schema, "/vorlix/session", "protobuf").value();
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(session, 1);

  std::vector<std::byte> pixels(64 * 48 * 2);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::byte>(i * 7);
  const auto start = encode(SessionEvent{.state = SessionState::started, .device_serial = "KVZ0000000000000001",
                                         .host_time_ns = 1000, .device_clock_domain = "device_monotonic_us"});
  ASSERT_TRUE(writer.write_message(session, 0, 1000, 1000, start.segments()).has_value());
  for (std::uint32_t i = 0; i < 10; ++i) {
    const auto image = encode(RawImage{timestamp_from_ns(2000 + i), 64, 48, "16UC1", 128, pixels, "depth"});
    ASSERT_TRUE(writer.write_message(depth, i, 2000 + i, 1900 + i, image.segments()).has_value());
  }
  ASSERT_TRUE(writer.write_message(session, 1, 3000, 3000, encode(SessionEvent{.state = SessionState::clean_stop}).segments())
                  .has_value());
  ASSERT_TRUE(writer.finish().has_value());
  ASSERT_TRUE(writer.finish().has_value()) << "finishing twice does nothing";
  EXPECT_FALSE(writer.write_message(session, 2, 1, 1, start.segments()).has_value());

  const auto report = read_back(file);
  EXPECT_EQ(report["profile"], "vorlix.stereo.v2");
  EXPECT_EQ(report["library"], std::string(mcap::kLibrary));
  const auto& order = report["recordOrder"];
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(order[0], "Header");
  EXPECT_EQ(order[1], "Attachment");
  EXPECT_EQ(order[2], "Schema");  // each schema just before its first channel
  EXPECT_EQ(order[3], "Channel");
  EXPECT_EQ(order[4], "Schema");
  EXPECT_EQ(order[5], "Channel");
  EXPECT_EQ(order.back(), "Footer");

  const auto& stats = report["statistics"];
  EXPECT_EQ(stats["messageCount"], "12");
  EXPECT_EQ(stats["schemaCount"], 2);
  EXPECT_EQ(stats["channelCount"], 2);
  EXPECT_EQ(stats["attachmentCount"], 1);
  EXPECT_EQ(stats["messageStartTime"], "1000");
  EXPECT_EQ(stats["messageEndTime"], "3000");
  const int chunks = stats["chunkCount"];
  EXPECT_GT(chunks, 2) << "a 4 KiB chunk size must split ten 6 KiB images";
  EXPECT_EQ(report["chunkIndexes"].size(), static_cast<std::size_t>(chunks));
  for (const auto& c : report["chunkIndexes"]) EXPECT_EQ(c["compression"], "");

  EXPECT_EQ(report["topics"]["/vorlix/depth/image_raw"]["count"], 10);
  EXPECT_EQ(report["topics"]["/vorlix/depth/image_raw"]["sequences"][0], 0);
  EXPECT_EQ(report["topics"]["/vorlix/session"]["count"], 2);
  ASSERT_EQ(report["attachments"].size(), 1u);
  EXPECT_EQ(report["attachments"][0]["name"], "calibration-abc.tar.gz");
  EXPECT_EQ(report["attachments"][0]["size"], 3000);

  const auto& messages = report["messages"];
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[0]["json"]["state"], "SESSION_STATE_STARTED");
  EXPECT_EQ(messages[0]["json"]["deviceClockDomain"], "device_monotonic_us");
  EXPECT_EQ(messages[1]["json"]["width"], 64);
  EXPECT_EQ(messages[1]["json"]["encoding"], "16UC1");
  EXPECT_EQ(messages[1]["publishTime"], "1900");
}

TEST_F(McapWriterTest, ChunksCloseOncePastTheirSizeBeforeTheNextRecord) {
  struct Case {
    std::size_t message_bytes;
    int messages;
    int chunks;
  };
  // 300 KB: the third message takes a chunk past 768 KiB, the fourth opens
  // a new one. 2 MB: every message fills a chunk of its own.
  const Case cases[] = {{300'000, 8, 3}, {2'000'000, 3, 3}, {1000, 5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_bytes);
    const fs::path file = dir_ / ("chunks-" + std::to_string(c.message_bytes) + ".mcap");
    auto writer = open_writer(file);
    const auto schema = writer.add_schema("foxglove.CompressedImage", "protobuf", recording_descriptor_set()).value();
    const auto channel = writer.add_channel(schema, "/vorlix/left_ir/image_compressed", "protobuf").value();
    const std::vector<std::byte> jpeg(c.message_bytes, std::byte{0xFF});
    const auto image = encode(CompressedImage{{}, jpeg, "jpeg", "left_ir"});
    for (int i = 0; i < c.messages; ++i) {
      ASSERT_TRUE(
          writer.write_message(channel, static_cast<std::uint32_t>(i), 10 + i, 10 + i, image.segments()).has_value());
    }
    ASSERT_TRUE(writer.finish().has_value());
    const auto report = read_back(file);
    EXPECT_EQ(report["statistics"]["chunkCount"], c.chunks);
    EXPECT_EQ(report["topics"]["/vorlix/left_ir/image_compressed"]["count"], c.messages);
  }
}

// Buffered records, whole chunks and the summary all reach the file through
// writes the watcher is told of, and the final flush counts once it returns.
TEST_F(McapWriterTest, AWatcherIsToldOfEveryByteAndTheFinalFlush) {
  const fs::path file = dir_ / "watched.mcap";
  auto progress = std::make_shared<WriteProgress>();
  auto writer = mcap::Writer::open(create(file), file.string(),
                                   mcap::WriterOptions{.profile = "vorlix.stereo.v2", .progress = progress})
                    .value();
  const auto schema = writer.add_schema("foxglove.CompressedImage", "protobuf", recording_descriptor_set()).value();
  const auto channel = writer.add_channel(schema, "/vorlix/left_ir/image_compressed", "protobuf").value();
  const std::vector<std::byte> jpeg(300'000, std::byte{0xFF});
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(writer.write_message(channel, i, i, i, jpeg).has_value());
  EXPECT_GT(progress->moved.load(), 0u) << "closed chunks were written before the finish";
  ASSERT_TRUE(writer.finish().has_value());
  EXPECT_EQ(progress->moved.load(), fs::file_size(file) + 1);
  EXPECT_EQ(progress->flushes_under_way.load(), 0u);
}

// Slow media hold a write as long as they hold a flush: the watcher must see
// it under way while it is held, not only its bytes once it returns. A pipe of
// one page, read a little at a time, holds every write larger than that page
// inside the system call while the reader takes its first bytes; so each
// time the reader has taken bytes, either a write is under way or the
// watcher has been told of all of them. Through the buffered path (small
// chunks) and the gathered one (a chunk past the buffer).
TEST_F(McapWriterTest, AWatcherSeesAHeldWriteUnderWay) {
  struct Case {
    const char* what;
    std::uint64_t chunk_size;
    std::size_t message_bytes;
    std::uint32_t messages;
  };
  const Case cases[] = {
      {"buffered records", 4096, 3000, 40},
      {"a gathered chunk", mcap::kDefaultChunkSize, 1'000'000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);
    ASSERT_GT(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);
    auto progress = std::make_shared<WriteProgress>();
    std::thread writing([&, fd = std::move(write_end)]() mutable {
      auto writer = mcap::Writer::open(std::move(fd), "pipe",
                                       mcap::WriterOptions{.profile = "vorlix.stereo.v2",
                                                           .chunk_size = c.chunk_size,
                                                           .progress = progress})
                        .value();
      const auto schema = writer.add_schema("foxglove.CompressedImage", "protobuf", recording_descriptor_set()).value();
      const auto channel = writer.add_channel(schema, "/vorlix/left_ir/image_compressed", "protobuf").value();
      const std::vector<std::byte> jpeg(c.message_bytes, std::byte{0xD8});
      for (std::uint32_t i = 0; i < c.messages; ++i) (void)writer.write_message(channel, i, i, i, jpeg);
      // The writer's end closes with it, after its best-effort finish.
    });
    char sink[1024];
    std::uint64_t taken = 0;
    int looks_under_way = 0;
    int looks_unseen = 0;  // bytes taken from a write the watcher knew nothing of
    for (ssize_t n; (n = ::read(read_end.get(), sink, sizeof sink)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "cannot read the pipe: " << errno;
        break;
      }
      taken += static_cast<std::uint64_t>(n);
      // Under way first: a write seen ended has been counted by then.
      if (progress->writes_under_way.load() > 0) {
        ++looks_under_way;
      } else if (progress->moved.load() < taken) {
        ++looks_unseen;
      }
    }
    writing.join();
    EXPECT_EQ(looks_unseen, 0) << "bytes reached the file from a write the watcher was not told of";
    EXPECT_GT(looks_under_way, 0);
    EXPECT_EQ(progress->writes_under_way.load(), 0u);
    EXPECT_GE(progress->moved.load(), taken);
  }
}

// A file system that keeps taking nothing of a write, and says nothing is
// wrong, ends the recording with an error after a few tries instead of
// spinning in the writer: through the buffered path (write) and the gathered
// one (writev).
TEST_F(McapWriterTest, AWriteThatKeepsTakingNothingIsAnError) {
  for (const char* call : {"write", "writev"}) {
    SCOPED_TRACE(call);
    const fs::path file = dir_ / (std::string(call) + ".mcap");
    base::UniqueFd fd = create(file);
    ASSERT_TRUE(fd);
    answered_nothing = 0;
    taking_nothing_call = call;
    taking_nothing_fd = fd.get();
    auto writer =
        mcap::Writer::open(std::move(fd), file.string(), mcap::WriterOptions{.profile = "vorlix.stereo.v2"}).value();
    const auto result = write_then_finish(writer, 2, 1'000'000);
    taking_nothing_fd = -1;
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("cannot write " + file.string() + ": the file system took none of "))
        << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with(" bytes, 3 times in a row")) << result.error().message;
    EXPECT_EQ(answered_nothing.load(), 3);
  }
}

TEST_F(McapWriterTest, MisuseIsAnErrorNotACrash) {
  auto writer = open_writer(dir_ / "misuse.mcap");
  EXPECT_EQ(writer.add_channel(3, "/x", "protobuf").error().message, "unknown schema id 3");
  const std::byte one{1};
  EXPECT_EQ(writer.write_message(9, 0, 0, 0, std::span(&one, 1)).error().message, "unknown channel id 9");
  ASSERT_TRUE(writer.finish().has_value());
  EXPECT_EQ(writer.add_schema("a", "protobuf", {}).error().message, "the MCAP file is already finished");
  // An empty recording is still a complete file.
  const auto report = read_back(dir_ / "misuse.mcap");
  EXPECT_EQ(report["statistics"]["messageCount"], "0");
}

TEST_F(McapWriterTest, AFullDiskFailsTheWriteAndLeavesOnlyThePartialFile) {
  const fs::path partial = dir_ / "take.mcap.part";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{2 * 1024 * 1024, 2 * 1024 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto writer = open_writer(partial);
    const auto result = write_then_finish(writer, 40, 300'000);
    if (result) ::_exit(2);
    const std::string text = RecordingError{RecordingError::Mcap{result.error().message}}.text();
    const bool right = text.starts_with("MCAP operation failed: cannot write ") &&
                       text.ends_with("File too large (os error 27)");
    if (!right) std::fprintf(stderr, "%s\n", text.c_str());
    // Later writes repeat the first failure instead of writing further.
    const std::byte one{1};
    const bool sticky = !writer.write_message(0, 99, 1, 1, std::span(&one, 1)) && !writer.finish();
    ::_exit(right && sticky ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dir_ / "take.mcap"));
  EXPECT_LE(fs::file_size(partial), 2u * 1024 * 1024);
}

TEST(RecordingErrorText, EveryVariant) {
  using E = RecordingError;
  const std::pair<E, const char*> cases[] = {
      {E{E::DestinationExtension{}}, "recording destination must end with .mcap"},
      {E{E::EmptySelection{}}, "recording selection cannot be empty"},
      {E{E::State{RecorderState::finalized, RecorderState::recording}}, "recorder is Finalized, expected Recording"},
      {E{E::State{RecorderState::incomplete, RecorderState::idle}}, "recorder is Incomplete, expected Idle"},
      {E{E::SelectionMismatch{}}, "frame set selection differs from the recording selection"},
      {E{E::InvalidSetting{"calibration.sha256"}}, "setting calibration.sha256 does not contain valid JSON"},
      {E{E::TimestampBeforeAnchor{}}, "device timestamp precedes the session clock anchor"},
      {E{E::TimestampOverflow{}}, "timestamp conversion overflow"},
      {E{E::Geometry{"depth member missing"}}, "recording geometry failed: depth member missing"},
      {E::final_exists(), "recording I/O failed: final MCAP destination already exists"},
      {E{E::Mcap{"unknown channel id 9"}}, "MCAP operation failed: unknown channel id 9"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace recording
