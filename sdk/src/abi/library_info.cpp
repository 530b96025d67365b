// Version and the static names of the interface's enumerations.
#include <array>
#include <cstdint>

#include "kvz/kvz.h"

namespace kvz {
namespace {

constexpr const char* kUnknownName = "UNKNOWN";

// Maps an enumeration value to its name; an index past the end of the table or a null slot gives
// UNKNOWN.
template <size_t N>
const char* name_at(const std::array<const char*, N>& names, uint64_t index) noexcept {
  return index < N && names[index] != nullptr ? names[index] : kUnknownName;
}

constexpr std::array<const char*, 10> kStatusNames = {
    "OK",      "INVALID_ARGUMENT", "NOT_FOUND",      "UNSUPPORTED",       "BUSY",
    "TIMEOUT", "IO_ERROR",         "PROTOCOL_ERROR", "BUFFER_TOO_SMALL", "INTERNAL_ERROR"};
// Slot 0 is null, so kind 0 reads as UNKNOWN.
constexpr std::array<const char*, 5> kStreamKindNames = {nullptr, "DEPTH", "LEFT_IR", "RIGHT_IR",
                                                         "PSEUDO_COLOR"};
// Format 0 is likewise null and reads as UNKNOWN.
constexpr std::array<const char*, 7> kPixelFormatNames = {
    nullptr, "DEPTH16_LE", "MJPEG_GRAY8", "RGB24", "GRAY8", "RGBA8", "MJPEG_RGB"};
constexpr std::array<const char*, 3> kControlTransportNames = {"UNAVAILABLE", "HID", "UVC_VENDOR"};

}  // namespace
}  // namespace kvz

extern "C" {

uint32_t kvz_get_abi_version(void) noexcept { return KVZ_ABI_VERSION; }

// Returns a string literal, so the pointer stays valid for the whole run of the program.
const char* kvz_get_version(void) noexcept { return "0.1.0"; }

// Statuses 0 to 9 have names; for example, 8 gives BUFFER_TOO_SMALL and 10 gives UNKNOWN.
const char* kvz_status_name(uint32_t status) noexcept { return kvz::name_at(kvz::kStatusNames, status); }

const char* kvz_stream_kind_name(uint32_t kind) noexcept {
  return kvz::name_at(kvz::kStreamKindNames, kind);
}

const char* kvz_pixel_format_name(uint32_t format) noexcept {
  return kvz::name_at(kvz::kPixelFormatNames, format);
}

// A negative transport is caught before the cast to unsigned, which would otherwise turn it into a
// huge index.
const char* kvz_control_transport_name(int32_t transport) noexcept {
  return transport < 0 ? kvz::kUnknownName
                       : kvz::name_at(kvz::kControlTransportNames, static_cast<uint64_t>(transport));
}

}  // extern "C"
