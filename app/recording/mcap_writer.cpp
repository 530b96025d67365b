/*
 * Writes an MCAP file through a file descriptor. Records are appended into an in-memory chunk with
 * a running CRC. Once the chunk grows past the configured size, it is written, followed by one
 * message index per channel. Small writes go through a 64 KiB output buffer, while large parts and
 * whole chunks are flushed past it with writev. offset_ tracks the file position of every accepted
 * byte so that indexes can point back at it. The first error is kept and repeated by every later
 * call. finish closes the last chunk and writes the data end, the summary with its offsets and the
 * footer, then syncs and closes the file.
 */
#include "app/recording/mcap_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "app/recording/crc32.h"
#include "base/os_error.h"
#include "base/result.h"

namespace recording::mcap {
namespace {

// put_le copies bytes in native order, so the fields are only correct on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "MCAP is little-endian");

// The eight-byte magic, written at the start of the file and again after the footer.
constexpr char kMagic[] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
// Writes smaller than this are buffered; anything this size or larger goes straight to the file.
constexpr std::size_t kOutBufferSize = 64 * 1024;
constexpr std::size_t kRecordPrefix = 1 + 8;  // opcode and length
// A write that takes none of a non-empty buffer and reports no error comes
// from a broken file system, not a slow one: calling it again at once for
// ever would spin a core and never end the recording.
constexpr int kWritesTakingNothing = 3;

// Record opcodes, each written as a record's first byte.
enum Opcode : std::uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// Little-endian field appenders for record content.
template <class T>
void put_le(std::string& out, T value) {
  // memcpy rather than a cast, so any fixed-size T is copied in host byte order with no alignment
  // concern.
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}
// Strings, and byte arrays below, are written as a uint32 length followed by the raw bytes.
void put_string(std::string& out, std::string_view text) {
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}
void put_bytes32(std::string& out, std::span<const std::byte> bytes) {
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Frames content as opcode, 64-bit content length, then content, so 10 bytes of content make a
// 19-byte record.
std::string record(Opcode opcode, std::string_view content) {
  std::string out;
  out.reserve(kRecordPrefix + content.size());
  put_le<std::uint8_t>(out, opcode);
  put_le<std::uint64_t>(out, content.size());
  out.append(content);
  return out;
}
// Overloads that let string-built record parts and byte spans feed the same running CRC.
std::uint32_t crc(std::uint32_t running, std::span<const std::byte> bytes) { return crc32(running, bytes); }
std::uint32_t crc(std::uint32_t running, std::string_view bytes) {
  return crc(running, std::as_bytes(std::span(bytes.data(), bytes.size())));
}
std::span<const std::byte> as_span(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace

// The chunk buffer gets 64 KiB of room beyond chunk_size. A chunk closes only after it has passed
// chunk_size, so the record that crossed the limit usually fits without growing the buffer.
Writer::Writer(base::UniqueFd fd, std::string display_path, WriterOptions options)
    : fd_(std::move(fd)), display_path_(std::move(display_path)), options_(std::move(options)) {
  out_buffer_.reserve(kOutBufferSize);
  chunk_.data = std::make_unique_for_overwrite<std::byte[]>(options_.chunk_size + 64 * 1024);
  chunk_.capacity = options_.chunk_size + 64 * 1024;
}

// Reserves n bytes at the end and returns where they start. When they don't fit, capacity grows to
// at least double and the contents are copied, which makes any pointer taken earlier into the
// buffer stale.
std::byte* Writer::ChunkBuffer::grow_by(std::size_t n) {
  if (size + n > capacity) {
    const std::size_t wanted = std::max(size + n, capacity * 2);
    auto bigger = std::make_unique_for_overwrite<std::byte[]>(wanted);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = wanted;
  }
  std::byte* at = data.get() + size;
  size += n;
  return at;
}

// A member-wise move, which open needs to return the writer by value.
Writer::Writer(Writer&& other) noexcept
    : fd_(std::move(other.fd_)),
      display_path_(std::move(other.display_path_)),
      options_(std::move(other.options_)),
      out_buffer_(std::move(other.out_buffer_)),
      offset_(other.offset_),
      finished_(other.finished_),
      error_(std::move(other.error_)),
      schemas_(std::move(other.schemas_)),
      channels_(std::move(other.channels_)),
      channel_schema_(std::move(other.channel_schema_)),
      chunk_(std::move(other.chunk_)),
      chunk_crc_(other.chunk_crc_),
      chunk_start_time_(other.chunk_start_time_),
      chunk_end_time_(other.chunk_end_time_),
      chunk_has_messages_(other.chunk_has_messages_),
      chunk_message_index_(std::move(other.chunk_message_index_)),
      chunk_indexes_(std::move(other.chunk_indexes_)),
      attachment_indexes_(std::move(other.attachment_indexes_)),
      message_count_(other.message_count_),
      message_start_time_(other.message_start_time_),
      message_end_time_(other.message_end_time_),
      channel_message_counts_(std::move(other.channel_message_counts_)) {}

// A writer dropped without finish still finishes, and any error from that is discarded.
Writer::~Writer() {
  if (fd_.valid() && !finished_) (void)finish();
}

// Refuses an invalid descriptor, then writes the magic and a Header record holding the profile and
// library strings.
std::expected<Writer, WriterError> Writer::open(base::UniqueFd fd, std::string display_path,
                                                WriterOptions options) {
  Writer writer(std::move(fd), std::move(display_path), std::move(options));
  if (!writer.fd_) return std::unexpected(WriterError{"no file to write to"});
  std::string header;
  put_string(header, writer.options_.profile);
  put_string(header, writer.options_.library);
  TRY(writer.put(std::string_view(kMagic, sizeof kMagic)));
  TRY(writer.put(record(kHeader, header)));
  return writer;
}

// Every record call starts here. The first recorded failure is repeated word for word, and a
// finished or closed writer refuses further records.
std::expected<void, WriterError> Writer::check_open() const {
  if (!error_.empty()) return std::unexpected(WriterError{error_});
  if (finished_ || !fd_) return std::unexpected(WriterError{"the MCAP file is already finished"});
  return {};
}

// Only the first failure is kept, so later calls report the root cause rather than a consequence
// of it.
std::expected<void, WriterError> Writer::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return std::unexpected(WriterError{error_});
}

// Reads errno, so it must be called right after the failing system call.
std::expected<void, WriterError> Writer::fail_os(std::string_view operation) {
  return fail(fmt::format("{} {}: {}", operation, display_path_, base::os_error_text(errno)));
}

// offset_ advances when bytes are accepted, not when they reach the file. The buffer is flushed
// first whenever the new bytes would overflow it.
std::expected<void, WriterError> Writer::put(std::string_view bytes) {
  if (bytes.size() >= kOutBufferSize) {
    const std::span<const std::byte> parts[] = {as_span(bytes)};
    return put_large(parts);
  }
  if (out_buffer_.size() + bytes.size() > kOutBufferSize) TRY(flush());
  out_buffer_.append(bytes);
  offset_ += bytes.size();
  return {};
}

// Progress counts bytes as they reach the file. Relaxed ordering is enough because the counter
// orders nothing else.
void Writer::count_written(std::size_t bytes) {
  if (options_.progress) options_.progress->moved.fetch_add(bytes, std::memory_order_relaxed);
}

// Classifies one write or writev result. True means retry the same call, false means n bytes were
// taken and counted, and an error ends the write. EINTR retries without limit. A zero result
// retries only up to three in a row: 0, 0, 0 fails, but 0, 0, 5 resets the count.
std::expected<bool, WriterError> Writer::again_after_write(ssize_t n, std::size_t offered, int& took_nothing) {
  if (n < 0) {
    if (errno == EINTR) return true;
    return std::unexpected(fail_os("cannot write").error());
  }
  if (n == 0) {
    if (++took_nothing < kWritesTakingNothing) return true;
    return std::unexpected(
        fail(fmt::format("cannot write {}: the file system took none of {} bytes, {} times in a row", display_path_,
                         offered, kWritesTakingNothing))
            .error());
  }
  took_nothing = 0;
  count_written(static_cast<std::size_t>(n));
  return false;
}

// Writes the whole buffer, resuming after partial writes, and clears it only once all of it is
// out. On failure the buffer keeps its bytes.
std::expected<void, WriterError> Writer::flush() {
  std::size_t done = 0;
  int took_nothing = 0;
  while (done < out_buffer_.size()) {
    const WriteUnderWay writing(options_.progress.get());
    const std::size_t offered = out_buffer_.size() - done;
    const ssize_t n = ::write(fd_.get(), out_buffer_.data() + done, offered);
    auto again = again_after_write(n, offered, took_nothing);
    if (!again) return std::unexpected(again.error());
    if (*again) continue;
    done += static_cast<std::size_t>(n);
  }
  out_buffer_.clear();
  return {};
}

// Flushes the buffer first so the file order matches the offset order. offset_ counts every part
// up front, while only non-empty parts become iovecs.
std::expected<void, WriterError> Writer::put_large(std::span<const std::span<const std::byte>> parts) {
  TRY(flush());
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto part : parts) {
    if (!part.empty()) iov.push_back(iovec{const_cast<std::byte*>(part.data()), part.size()});
    offset_ += part.size();
  }
  std::size_t first = 0;
  int took_nothing = 0;
  while (first < iov.size()) {
    const WriteUnderWay writing(options_.progress.get());
    // At most IOV_MAX entries go per call. A partial write skips the entries it finished and trims
    // the first unfinished one. With entries of 100 and 50 bytes and n = 120, the second entry is
    // left starting 20 bytes in, with 30 bytes to go.
    const auto count = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::writev(fd_.get(), iov.data() + first, static_cast<int>(count));
    std::size_t offered = 0;
    for (std::size_t i = first; i < first + count; ++i) offered += iov[i].iov_len;
    auto again = again_after_write(n, offered, took_nothing);
    if (!again) return std::unexpected(again.error());
    if (*again) continue;
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<std::byte*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

void Writer::chunk_append(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  std::byte* at = chunk_.grow_by(bytes.size());
  std::memcpy(at, bytes.data(), bytes.size());
  // While the bytes are still in cache.
  chunk_crc_ = crc(chunk_crc_, std::span<const std::byte>(at, bytes.size()));
}

// Ids start at 1, the nth schema getting id n. The record is only stored here; it enters a chunk
// when a channel first uses it.
std::expected<std::uint16_t, WriterError> Writer::add_schema(std::string_view name, std::string_view encoding,
                                                             std::span<const std::byte> data) {
  TRY(check_open());
  if (schemas_.size() >= 0xFFFF) return std::unexpected(WriterError{"too many schemas"});
  const auto id = static_cast<std::uint16_t>(schemas_.size() + 1);
  std::string content;
  put_le<std::uint16_t>(content, id);
  put_string(content, name);
  put_string(content, encoding);
  put_bytes32(content, data);
  schemas_.push_back(SchemaEntry{record(kSchema, content), false});
  return id;
}

// Channel ids start at 0 in the order channels are added. Each id also indexes the channel's
// schema, its message count and its message index list.
std::expected<std::uint16_t, WriterError> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                                              std::string_view message_encoding,
                                                              const std::map<std::string, std::string>& metadata) {
  TRY(check_open());
  if (schema_id == 0 || schema_id > schemas_.size())
    return std::unexpected(WriterError{fmt::format("unknown schema id {}", schema_id)});
  if (channels_.size() > 0xFFFF) return std::unexpected(WriterError{"too many channels"});
  const auto id = static_cast<std::uint16_t>(channels_.size());
  std::string content;
  put_le<std::uint16_t>(content, id);
  put_le<std::uint16_t>(content, schema_id);
  put_string(content, topic);
  put_string(content, message_encoding);
  std::string map;
  // std::map yields the metadata in key order. Each pair is length-prefixed, inside one outer
  // length-prefixed string.
  for (const auto& [key, value] : metadata) {
    put_string(map, key);
    put_string(map, value);
  }
  put_string(content, map);
  channels_.push_back(record(kChannel, content));
  channel_schema_.push_back(schema_id);
  channel_message_counts_.push_back(0);
  chunk_message_index_.emplace_back();

  // The chunk may close before the schema and channel are appended. A schema goes into a chunk
  // only once per file, ahead of its first channel.
  TRY(close_chunk_if_full());
  SchemaEntry& schema = schemas_[schema_id - 1];
  if (!schema.written) {
    chunk_append(schema.record);
    schema.written = true;
  }
  chunk_append(channels_.back());
  return id;
}

std::expected<void, WriterError> Writer::write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                       std::uint64_t log_time, std::uint64_t publish_time,
                                                       std::span<const std::byte> data) {
  const std::span<const std::byte> parts[] = {data};
  return write_message(channel_id, sequence, log_time, publish_time, parts);
}

// Records the message's position inside the uncompressed chunk before appending it. The header and
// every segment are then copied straight into the chunk, so data held in pieces needs no joining
// first.
std::expected<void, WriterError> Writer::write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                       std::uint64_t log_time, std::uint64_t publish_time,
                                                       Segments data) {
  TRY(check_open());
  if (channel_id >= channels_.size())
    return std::unexpected(WriterError{fmt::format("unknown channel id {}", channel_id)});
  TRY(close_chunk_if_full());
  std::uint64_t data_size = 0;
  for (auto part : data) data_size += part.size();
  std::string head;
  head.reserve(kRecordPrefix + 22);
  put_le<std::uint8_t>(head, kMessage);
  // The length covers the channel id, the sequence, the two times and the data: 22 bytes plus the
  // data, so 100 data bytes give 122.
  put_le<std::uint64_t>(head, 2 + 4 + 8 + 8 + data_size);
  put_le<std::uint16_t>(head, channel_id);
  put_le<std::uint32_t>(head, sequence);
  put_le<std::uint64_t>(head, log_time);
  put_le<std::uint64_t>(head, publish_time);

  chunk_message_index_[channel_id].emplace_back(log_time, chunk_.size);
  chunk_append(head);
  for (auto part : data) chunk_append(part);

  // Chunk and file time ranges take the minimum and maximum log time, so out-of-order messages
  // still widen them.
  if (!chunk_has_messages_) {
    chunk_start_time_ = chunk_end_time_ = log_time;
    chunk_has_messages_ = true;
  } else {
    chunk_start_time_ = std::min(chunk_start_time_, log_time);
    chunk_end_time_ = std::max(chunk_end_time_, log_time);
  }
  if (message_count_ == 0) {
    message_start_time_ = message_end_time_ = log_time;
  } else {
    message_start_time_ = std::min(message_start_time_, log_time);
    message_end_time_ = std::max(message_end_time_, log_time);
  }
  ++message_count_;
  ++channel_message_counts_[channel_id];
  return {};
}

// Closes only once the chunk is already past chunk_size, so a chunk keeps the record that crossed
// the limit.
std::expected<void, WriterError> Writer::close_chunk_if_full() {
  if (chunk_.size > options_.chunk_size) return close_chunk();
  return {};
}

// Writes the Chunk record uncompressed, header and records in one writev, then a MessageIndex for
// each channel that had messages. Their offsets go into a ChunkIndex kept for the summary. An
// empty chunk writes nothing.
std::expected<void, WriterError> Writer::close_chunk() {
  if (chunk_.empty()) return {};
  ChunkIndex index{};
  index.message_start_time = chunk_has_messages_ ? chunk_start_time_ : 0;
  index.message_end_time = chunk_has_messages_ ? chunk_end_time_ : 0;
  index.chunk_start_offset = offset_;
  index.records_size = chunk_.size;

  std::string head;
  put_le<std::uint8_t>(head, kChunk);
  // The content is the start time, end time, uncompressed size, CRC, empty compression string (a
  // 4-byte length), records length, then the records.
  put_le<std::uint64_t>(head, 8 + 8 + 8 + 4 + 4 + 8 + chunk_.size);
  put_le<std::uint64_t>(head, index.message_start_time);
  put_le<std::uint64_t>(head, index.message_end_time);
  put_le<std::uint64_t>(head, chunk_.size);  // uncompressed size
  put_le<std::uint32_t>(head, chunk_crc_);
  put_string(head, "");  // no compression
  put_le<std::uint64_t>(head, chunk_.size);
  const std::span<const std::byte> parts[] = {as_span(head), std::span<const std::byte>(chunk_.data.get(), chunk_.size)};
  TRY(put_large(parts));
  // chunk_length spans the whole Chunk record, prefix included, because chunk_start_offset was
  // taken before put_large.
  index.chunk_length = offset_ - index.chunk_start_offset;

  const std::uint64_t indexes_start = offset_;
  for (std::size_t channel = 0; channel < chunk_message_index_.size(); ++channel) {
    auto& entries = chunk_message_index_[channel];
    if (entries.empty()) continue;
    std::string content;
    put_le<std::uint16_t>(content, static_cast<std::uint16_t>(channel));
    // Each entry is 16 bytes: a log time, then an offset within the chunk.
    put_le<std::uint32_t>(content, static_cast<std::uint32_t>(entries.size() * 16));
    for (const auto& [time, position] : entries) {
      put_le<std::uint64_t>(content, time);
      put_le<std::uint64_t>(content, position);
    }
    index.message_index_offsets.emplace_back(static_cast<std::uint16_t>(channel), offset_);
    TRY(put(record(kMessageIndex, content)));
    entries.clear();
  }
  index.message_index_length = offset_ - indexes_start;
  chunk_indexes_.push_back(std::move(index));

  // Resets the chunk state; the buffer keeps its capacity for the next chunk.
  chunk_.size = 0;
  chunk_crc_ = 0;
  chunk_has_messages_ = false;
  return {};
}

// Closes the open chunk first, because an attachment is written outside chunks. Its CRC covers the
// header fields and the data, but not the opcode or the length.
std::expected<void, WriterError> Writer::write_attachment(const Attachment& a) {
  TRY(check_open());
  TRY(close_chunk());
  AttachmentIndex index{offset_, 0, a.log_time, a.create_time, a.data.size(), a.name, a.media_type};
  std::string head;
  put_le<std::uint64_t>(head, a.log_time);
  put_le<std::uint64_t>(head, a.create_time);
  put_string(head, a.name);
  put_string(head, a.media_type);
  put_le<std::uint64_t>(head, a.data.size());
  std::uint32_t attachment_crc = crc(crc(0, head), a.data);
  std::string tail;
  put_le<std::uint32_t>(tail, attachment_crc);

  std::string prefix;
  put_le<std::uint8_t>(prefix, kAttachment);
  // The length covers the header fields, the data and the four-byte CRC.
  put_le<std::uint64_t>(prefix, head.size() + a.data.size() + tail.size());
  prefix += head;
  const std::span<const std::byte> parts[] = {as_span(prefix), a.data, as_span(tail)};
  TRY(put_large(parts));
  index.length = offset_ - index.offset;
  attachment_indexes_.push_back(std::move(index));
  return {};
}

// A second call returns at once. A writer that has already failed, or has no file, stops early. In
// every case the descriptor is closed and finished_ is set.
std::expected<void, WriterError> Writer::finish() {
  if (finished_) return {};
  if (!error_.empty() || !fd_) {
    // Finish as far as it goes: the file keeps what was written.
    finished_ = true;
    fd_.reset();
    return std::unexpected(WriterError{error_.empty() ? "no file to write to" : error_});
  }
  auto result = [&]() -> std::expected<void, WriterError> {
    TRY(close_chunk());
    std::string data_end;
    put_le<std::uint32_t>(data_end, 0);  // the data section's CRC is not computed
    TRY(put(record(kDataEnd, data_end)));

    // The summary is built in memory so its CRC covers exactly what is written.
    const std::uint64_t summary_start = offset_;
    std::string summary;
    // Each group records its opcode, absolute file offset and length for the SummaryOffset
    // records; an empty group gets none.
    std::vector<std::tuple<Opcode, std::uint64_t, std::uint64_t>> groups;
    auto group = [&](Opcode opcode, auto&& write_records) {
      const std::size_t begin = summary.size();
      write_records();
      if (summary.size() > begin) groups.emplace_back(opcode, summary_start + begin, summary.size() - begin);
    };
    // Every schema and channel is repeated in the summary, whether or not it reached a chunk.
    group(kSchema, [&] {
      for (const auto& s : schemas_) summary += s.record;
    });
    group(kChannel, [&] {
      for (const auto& c : channels_) summary += c;
    });
    // Only channels that received messages appear in the per-channel counts.
    group(kStatistics, [&] {
      std::string content;
      put_le<std::uint64_t>(content, message_count_);
      put_le<std::uint16_t>(content, static_cast<std::uint16_t>(schemas_.size()));
      put_le<std::uint32_t>(content, static_cast<std::uint32_t>(channels_.size()));
      put_le<std::uint32_t>(content, static_cast<std::uint32_t>(attachment_indexes_.size()));
      put_le<std::uint32_t>(content, 0);  // metadata records
      put_le<std::uint32_t>(content, static_cast<std::uint32_t>(chunk_indexes_.size()));
      put_le<std::uint64_t>(content, message_start_time_);
      put_le<std::uint64_t>(content, message_end_time_);
      std::string counts;
      for (std::size_t channel = 0; channel < channel_message_counts_.size(); ++channel) {
        if (channel_message_counts_[channel] == 0) continue;
        put_le<std::uint16_t>(counts, static_cast<std::uint16_t>(channel));
        put_le<std::uint64_t>(counts, channel_message_counts_[channel]);
      }
      put_string(content, counts);
      summary += record(kStatistics, content);
    });
    group(kChunkIndex, [&] {
      for (const auto& c : chunk_indexes_) {
        std::string content;
        put_le<std::uint64_t>(content, c.message_start_time);
        put_le<std::uint64_t>(content, c.message_end_time);
        put_le<std::uint64_t>(content, c.chunk_start_offset);
        put_le<std::uint64_t>(content, c.chunk_length);
        std::string offsets;
        for (const auto& [channel, position] : c.message_index_offsets) {
          put_le<std::uint16_t>(offsets, channel);
          put_le<std::uint64_t>(offsets, position);
        }
        put_string(content, offsets);
        put_le<std::uint64_t>(content, c.message_index_length);
        put_string(content, "");
        put_le<std::uint64_t>(content, c.records_size);  // compressed size: stored as is
        put_le<std::uint64_t>(content, c.records_size);
        summary += record(kChunkIndex, content);
      }
    });
    group(kAttachmentIndex, [&] {
      for (const auto& a : attachment_indexes_) {
        std::string content;
        put_le<std::uint64_t>(content, a.offset);
        put_le<std::uint64_t>(content, a.length);
        put_le<std::uint64_t>(content, a.log_time);
        put_le<std::uint64_t>(content, a.create_time);
        put_le<std::uint64_t>(content, a.data_size);
        put_string(content, a.name);
        put_string(content, a.media_type);
        summary += record(kAttachmentIndex, content);
      }
    });
    // The SummaryOffset records start where the groups end, and they are themselves part of the
    // summary.
    const std::uint64_t summary_offset_start = summary_start + summary.size();
    for (const auto& [opcode, start, length] : groups) {
      std::string content;
      put_le<std::uint8_t>(content, opcode);
      put_le<std::uint64_t>(content, start);
      put_le<std::uint64_t>(content, length);
      summary += record(kSummaryOffset, content);
    }
    // The footer's CRC covers the summary up to and including its own
    // summary_offset_start field.
    std::string footer;
    put_le<std::uint8_t>(footer, kFooter);
    put_le<std::uint64_t>(footer, 8 + 8 + 4);
    put_le<std::uint64_t>(footer, summary_start);
    put_le<std::uint64_t>(footer, summary_offset_start);
    // The CRC is taken over the summary and the footer as built so far, opcode and length
    // included, then appended.
    put_le<std::uint32_t>(footer, crc(crc(0, summary), footer));
    const std::span<const std::byte> parts[] = {as_span(summary), as_span(footer),
                                                as_span(std::string_view(kMagic, sizeof kMagic))};
    TRY(put_large(parts));
    // fsync runs only after every byte is out, and its failure is recorded like a write failure.
    const FlushUnderWay flushing(options_.progress.get());
    if (::fsync(fd_.get()) != 0) return fail_os("cannot sync");
    return {};
  }();
  finished_ = true;
  fd_.reset();
  return result;
}

}  // namespace recording::mcap
