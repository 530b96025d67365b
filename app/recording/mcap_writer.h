#pragma once
// Our MCAP writer: uncompressed chunks with message indexes, attachments,
// and a summary section (schemas, channels, statistics, chunk and
// attachment indexes, summary offsets) closed by the footer. It writes
// through one buffered descriptor, copies each message payload exactly once
// (into the open chunk) and holds at most one chunk in memory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/recording/write_progress.h"
#include "base/unique_fd.h"

namespace recording::mcap {

inline constexpr std::uint64_t kDefaultChunkSize = 786'432;
inline constexpr std::string_view kLibrary = "lumiquart-mcap-writer 1.0";

struct WriterOptions {
  // The Header's profile.
  std::string profile;
  // The Header's library field: this writer and its version.
  std::string library{kLibrary};
  // The open chunk is closed once its records have grown past this many
  // bytes and another record is to be written, so a chunk exceeds it by at
  // most one record. Chunks are never compressed.
  std::uint64_t chunk_size = kDefaultChunkSize;
  // Told of every write to the file and of the final fsync, each while under
  // way and once it returned, for a watcher on another thread; null: nobody
  // watches.
  std::shared_ptr<WriteProgress> progress;
};

struct WriterError {
  std::string message;
};

struct Attachment {
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::string name;
  std::string media_type;
  std::span<const std::byte> data;
};

// A message's bytes in pieces, appended in order (see EncodedMessage).
using Segments = std::span<const std::span<const std::byte>>;

class Writer {
 public:
  // Takes the descriptor; writes the magic and the Header. `display_path`
  // only names the file in error texts.
  static std::expected<Writer, WriterError> open(base::UniqueFd fd, std::string display_path, WriterOptions options);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // A writer dropped while open finishes its file first (best effort).
  ~Writer();

  // Registers a schema; its record is written before the first channel that uses it.
  std::expected<std::uint16_t, WriterError> add_schema(std::string_view name, std::string_view encoding,
                                                       std::span<const std::byte> data);
  std::expected<std::uint16_t, WriterError> add_channel(std::uint16_t schema_id, std::string_view topic,
                                                        std::string_view message_encoding,
                                                        const std::map<std::string, std::string>& metadata = {});
  // Outside any chunk (an open chunk is closed first).
  std::expected<void, WriterError> write_attachment(const Attachment& attachment);
  std::expected<void, WriterError> write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                 std::uint64_t log_time, std::uint64_t publish_time, Segments data);
  std::expected<void, WriterError> write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                 std::uint64_t log_time, std::uint64_t publish_time,
                                                 std::span<const std::byte> data);
  // Closes the open chunk, writes DataEnd, the summary, the summary offsets,
  // the footer and the closing magic, then fsyncs and closes the file. Once
  // only: later calls do nothing, later writes fail.
  std::expected<void, WriterError> finish();

  bool is_open() const { return fd_.valid() && !finished_; }
  std::uint64_t bytes_written() const { return offset_; }

 private:
  struct ChunkIndex {
    std::uint64_t message_start_time, message_end_time, chunk_start_offset, chunk_length;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;
    std::uint64_t message_index_length, records_size;
  };
  struct AttachmentIndex {
    std::uint64_t offset, length, log_time, create_time, data_size;
    std::string name, media_type;
  };
  struct SchemaEntry {
    std::string record;  // the whole Schema record, for the chunk and the summary
    bool written = false;
  };

  Writer(base::UniqueFd fd, std::string display_path, WriterOptions options);

  std::expected<void, WriterError> check_open() const;
  std::expected<void, WriterError> fail(std::string message);
  std::expected<void, WriterError> fail_os(std::string_view operation);
  // File output: small writes are buffered; large spans go out with writev.
  std::expected<void, WriterError> put(std::string_view bytes);
  std::expected<void, WriterError> put_large(std::span<const std::span<const std::byte>> parts);
  std::expected<void, WriterError> flush();
  // After a write or writev that answered `n` of `offered` bytes: true to
  // call it again (interrupted, or it took nothing, a few times in a row at
  // most), false once it took bytes (counted), or the error.
  std::expected<bool, WriterError> again_after_write(ssize_t n, std::size_t offered, int& took_nothing);
  void count_written(std::size_t bytes);
  // The open chunk.
  void chunk_append(std::span<const std::byte> bytes);
  void chunk_append(std::string_view bytes) { chunk_append(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
  std::expected<void, WriterError> close_chunk_if_full();
  std::expected<void, WriterError> close_chunk();

  base::UniqueFd fd_;
  std::string display_path_;
  WriterOptions options_;
  std::string out_buffer_;
  std::uint64_t offset_ = 0;  // bytes handed to the file so far, buffered ones included
  bool finished_ = false;
  std::string error_;  // the first failure; every later call repeats it

  std::vector<SchemaEntry> schemas_;   // id = index + 1
  std::vector<std::string> channels_;  // Channel records; id = index
  std::vector<std::uint16_t> channel_schema_;

  // The open chunk's records. A plain buffer, so appending never zero-fills
  // bytes that are about to be overwritten.
  struct ChunkBuffer {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0, capacity = 0;
    std::byte* grow_by(std::size_t n);
    bool empty() const { return size == 0; }
  };
  ChunkBuffer chunk_;
  std::uint32_t chunk_crc_ = 0;
  std::uint64_t chunk_start_time_ = 0, chunk_end_time_ = 0;
  bool chunk_has_messages_ = false;
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_message_index_;  // by channel id

  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<AttachmentIndex> attachment_indexes_;
  std::uint64_t message_count_ = 0;
  std::uint64_t message_start_time_ = 0, message_end_time_ = 0;
  std::vector<std::uint64_t> channel_message_counts_;  // by channel id
};

}  // namespace recording::mcap
