// What every kvz_ interface function shares: the per-thread last error, the
// record header check, the zeroed-then-copied result record, the byte-range
// overlap test and the exception barrier. Interface functions are written as
//
//   return kvz::at_boundary([&] { return kvz::some_operation(...); });
//
// and report failures with `return kvz::fail(status, "text");`.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <type_traits>

#include "kvz/kvz.h"

namespace kvz {

// The fixed text for an exception that is not a std::exception.
inline constexpr const char* kUnknownExceptionText = "an unknown exception reached the SDK boundary";

// Copies at most 511 bytes of `text` into the thread's last-error buffer.
void set_last_error(std::string_view text) noexcept;
const char* last_error() noexcept;

// Records `text` as the thread's last error and returns `status`.
inline kvz_status fail(kvz_status status, std::string_view text) noexcept {
  set_last_error(text);
  return status;
}

struct BoundaryTexts {
  // Status for a std::exception (its what() becomes the last error).
  kvz_status standard_exception_status = KVZ_STATUS_INTERNAL_ERROR;
  // Last error for anything else that is thrown.
  const char* unknown_exception_text = kUnknownExceptionText;
};

// Runs an interface function's body; no exception ever leaves it.
template <class Body>
kvz_status at_boundary(Body&& body, BoundaryTexts texts = {}) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    return fail(texts.standard_exception_status, error.what());
  } catch (...) {
    return fail(KVZ_STATUS_INTERNAL_ERROR, texts.unknown_exception_text);
  }
}

// The general text of a failed output-record header check.
inline constexpr const char* kBadOutputRecordText =
    "output structure is null, too small, or uses an unsupported ABI version";

// A record passes when it is given, its struct_size is at least the record's
// own size and its abi_version is 1.
template <class Record>
bool header_ok(const Record* record) noexcept {
  static_assert(std::is_trivially_copyable_v<Record>);
  if (record == nullptr) return false;
  kvz_abi_header header;
  std::memcpy(&header, record, sizeof header);
  return header.struct_size >= sizeof(Record) && header.abi_version == KVZ_ABI_VERSION;
}

// A zeroed result record carrying the caller's struct_size and version 1.
template <class Record>
Record result_for(const Record* caller) noexcept {
  Record result;
  std::memset(&result, 0, sizeof result);
  const kvz_abi_header header{caller->struct_size, KVZ_ABI_VERSION};
  std::memcpy(&result, &header, sizeof header);
  return result;
}

// Copies the record's own size over the caller's record, keeping the
// caller's struct_size; bytes beyond the record are never touched.
template <class Record>
void copy_out(Record* caller, const Record& result) noexcept {
  const uint32_t caller_size = caller->struct_size;
  std::memcpy(caller, &result, sizeof(Record));
  caller->struct_size = caller_size;
}

// Whether the byte ranges [a, a + a_bytes) and [b, b + b_bytes) share a byte.
inline bool ranges_overlap(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes) noexcept {
  const auto a_begin = reinterpret_cast<std::uintptr_t>(a);
  const auto b_begin = reinterpret_cast<std::uintptr_t>(b);
  if (a_bytes == 0 || b_bytes == 0) return false;
  return a_begin < b_begin ? b_begin - a_begin < a_bytes : a_begin - b_begin < b_bytes;
}

}  // namespace kvz
