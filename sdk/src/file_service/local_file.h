// A plain file on the host (the package to upload, the archive being
// downloaded), held by its descriptor and closed on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kvz::file_service {

class LocalFile {
public:
  enum class Creation {
    truncate,   // create or truncate, following links as any writer would
    exclusive,  // a new file only; an existing entry or a link is refused
  };

  // A regular file opened for reading; nothing when it cannot be opened or
  // is not a regular file.
  static std::optional<LocalFile> open_regular(const std::string& path);
  static std::optional<LocalFile> create(const std::string& path, Creation creation);

  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&&) = delete;
  LocalFile(const LocalFile&) = delete;
  ~LocalFile();

  std::uint64_t size() const { return size_; }
  // Fills `into` unless the file ends first; the count read, or nothing on
  // a read error.
  std::optional<std::size_t> read_fully(std::span<std::uint8_t> into);
  bool rewind();
  bool write_all(std::span<const std::uint8_t> bytes);
  // Closes now and says whether the close succeeded.
  bool close_checked();

private:
  LocalFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace kvz::file_service
