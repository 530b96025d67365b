// The kvz_device_* functions of the file service: argument checks in their
// fixed order, then the engines.
#include <cstdio>
#include <cstring>
#include <string>

#include "abi/boundary.h"
#include "context/context.h"
#include "file_service/engines.h"
#include "file_service/wire.h"

namespace kvz {
namespace {

// Raw request payloads above 1 MiB (1,048,576 bytes) are refused before any device is touched.
constexpr std::size_t kLargestRawPayload = 1u << 20;

// A null pointer and an empty string are both treated as no text.
bool empty_text(const char* text) { return text == nullptr || *text == '\0'; }

// A reply buffer the caller gave starts out as the empty text.
void clear_reply(char* reply, std::size_t capacity) {
  // A null buffer or zero capacity is left alone, so callers may pass either to ask for no reply.
  if (reply != nullptr && capacity > 0) reply[0] = '\0';
}

bool is_network_device(const kvz_device& device) {
  // The comparison reads at most the size of the backend field, so the field does not need a
  // terminating NUL.
  return std::strncmp(device.record.info.backend, "network", sizeof device.record.info.backend) == 0;
}

// What a network device's record knows about it, in the info text's shape.
std::string network_facts(const DeviceRecord& record) {
  // The facts always start with the protocol line; for example, a record with no firmware version
  // and a zero mtime gives just "protocol=1\n", 11 characters that need 12 bytes with the NUL.
  std::string facts = "protocol=1\n";
  if (!record.firmware_version.empty()) facts += "firmware_version=" + record.firmware_version + "\n";
  if (record.calibration_mtime != 0) {
    char line[48];
    // The mtime is printed as an unsigned decimal, and line[48] has room for any such value plus
    // the key.
    std::snprintf(line, sizeof line, "calibration_mtime=%u\n", static_cast<unsigned>(record.calibration_mtime));
    facts += line;
  }
  return facts;
}

kvz_status info_text(const kvz_device& device, char* buffer, std::size_t capacity) {
  std::size_t length = 0;
  // One byte is held back for the NUL, which is why the public entry needs capacity of at least 2.
  // A reply too long for the buffer comes back as a truncation failure rather than OK.
  const kvz_status status = file_service_request(device.record, file_service::kInfo, {}, buffer, capacity - 1, &length);
  // A non-network device's reply is accepted even when it is empty. A network device that answers
  // with no text falls through to the facts from its record.
  if (status == KVZ_STATUS_OK && (length > 0 || !is_network_device(device))) {
    buffer[length] = '\0';
    return KVZ_STATUS_OK;
  }
  // From here on the buffer holds empty text, so it never keeps a partial or truncated reply.
  buffer[0] = '\0';
  // A non-network device gets no fallback: its failure status is passed through as it is.
  if (!is_network_device(device)) return status;
  const std::string facts = network_facts(device.record);
  // The fallback needs the facts plus their NUL; for example, an 11-character "protocol=1\n" fails
  // with a capacity of 11 and fits with 12.
  if (facts.size() + 1 > capacity) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "info text buffer is too small for the network device facts");
  }
  std::memcpy(buffer, facts.c_str(), facts.size() + 1);
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" {

kvz_status kvz_device_get_file_service_info(kvz_device* device, kvz_file_service_info* out) KVZ_NOEXCEPT {
  return kvz::at_boundary([&]() -> kvz_status {
    constexpr const char* kBadOutput = "file service info output is null, too small, or uses an unsupported ABI version";
    // The output header is checked before the device is queried, so a bad record is rejected
    // without opening a session.
    if (device == nullptr || !kvz::header_ok(out)) return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, kBadOutput);
    // The info is built in a local copy; out is written only by copy_out at the end, after the
    // query and a second header check both pass.
    kvz_file_service_info info = kvz::result_for(out);
    if (const kvz_status status = kvz::file_service_hello_info(device->record, info); status != KVZ_STATUS_OK) {
      return status;
    }
    // The header is checked again just before writing, and failing this time reports
    // kBadOutputRecordText.
    if (!kvz::header_ok(out)) return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, kvz::kBadOutputRecordText);
    kvz::copy_out(out, info);
    return KVZ_STATUS_OK;
  });
}

kvz_status kvz_device_upload_file(kvz_device* device, uint32_t kind, const char* path, uint32_t install,
                                  kvz_progress_callback progress, void* user, char* reply,
                                  size_t reply_capacity) KVZ_NOEXCEPT {
  return kvz::at_boundary([&]() -> kvz_status {
    // Only kinds 1 and 2 and install values 0 and 1 are accepted. A reply buffer may be null only
    // when its capacity is 0.
    if (device == nullptr || kvz::empty_text(path) || (kind != 1 && kind != 2) || install > 1 ||
        (reply == nullptr && reply_capacity > 0)) {
      return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "upload arguments are invalid");
    }
    // The reply starts out as empty text, so any failure before the device's COMMIT message is
    // copied leaves the caller an empty string.
    kvz::clear_reply(reply, reply_capacity);
    return kvz::file_service_upload(device->record, static_cast<uint8_t>(kind), path, install == 1, progress, user,
                                    reply, reply_capacity);
  });
}

kvz_status kvz_device_file_service_request(kvz_device* device, uint32_t opcode, const void* payload,
                                           size_t payload_length, void* response, size_t response_capacity,
                                           size_t* response_length) KVZ_NOEXCEPT {
  return kvz::at_boundary([&]() -> kvz_status {
    // The header carries the opcode in one byte: a larger value would go
    // out as a different request.
    if (device == nullptr || (payload == nullptr && payload_length > 0) || payload_length > kvz::kLargestRawPayload ||
        (response == nullptr && response_capacity > 0) || opcode > 0xFF) {
      return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "file service request arguments are invalid");
    }
    // The length reads 0 unless the request gets far enough to report the reply's full size.
    if (response_length != nullptr) *response_length = 0;
    // With a null payload the span is empty (length 0), so nothing is read through it.
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(payload), payload_length);
    return kvz::file_service_request(device->record, static_cast<uint8_t>(opcode), bytes, response, response_capacity,
                                     response_length);
  });
}

kvz_status kvz_device_get_info_text(kvz_device* device, char* buffer, size_t capacity) KVZ_NOEXCEPT {
  return kvz::at_boundary([&]() -> kvz_status {
    // A capacity below 2 is refused because info_text asks the device for capacity - 1 bytes and
    // keeps the last byte for the NUL.
    if (buffer == nullptr || capacity < 2 || device == nullptr) {
      return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "info text buffer is null or too small");
    }
    return kvz::info_text(*device, buffer, capacity);
  });
}

kvz_status kvz_device_download_file(kvz_device* device, uint32_t kind, const char* path,
                                    kvz_progress_callback progress, void* user, char* reply,
                                    size_t reply_capacity) KVZ_NOEXCEPT {
  return kvz::at_boundary([&]() -> kvz_status {
    // Only kind 2 can be downloaded; it is sent as the calibration package request.
    if (device == nullptr || kvz::empty_text(path) || kind != 2 || (reply == nullptr && reply_capacity > 0)) {
      return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT,
                       "download arguments are invalid (only calibration can be downloaded)");
    }
    kvz::clear_reply(reply, reply_capacity);
    return kvz::file_service_download(device->record, kvz::file_service::kCalibrationPackage, {.path = path}, progress,
                                      user, reply, reply_capacity);
  });
}

}  // extern "C"
