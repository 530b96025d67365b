// The kvz_ functions of raw native streams, frames and the capture-transport
// setting.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "abi/boundary.h"
#include "context/context.h"
#include "stream/frame.h"
#include "stream/native_stream.h"

// The handle owns its native stream, so deleting the handle destroys the native stream too.
struct kvz_stream {
  std::unique_ptr<kvz::NativeStream> native;
};

namespace kvz {

// fetch_sub returns the old count, so only the caller that moves it from 1 to 0 deletes the frame.
// acq_rel orders every earlier holder's use of the frame before the delete.
void release_frame(kvz_frame* frame) noexcept {
  if (frame != nullptr && frame->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete frame;
}

namespace {

// Read by several threads at once; nothing else in the SDK depends on it.
std::atomic<std::uint32_t> g_capture_transport{0};

kvz_status open_stream_for(const ProfileRecord& record, kvz_stream** out) {
  std::unique_ptr<kvz_stream> handle(new (std::nothrow) kvz_stream);
  if (!handle) return fail(KVZ_STATUS_INTERNAL_ERROR, "failed to allocate stream handle");
  // If the native stream cannot be made, handle frees itself on return and *out keeps the null the
  // caller stored.
  if (kvz_status status = make_v4l2_stream(record, handle->native); status != KVZ_STATUS_OK) return status;
  *out = handle.release();
  return KVZ_STATUS_OK;
}

// Stride is not compared, so a request matches a record whatever stride the record holds.
bool same_request(const kvz_stream_profile& a, const kvz_stream_profile& b) {
  return a.kind == b.kind && a.format == b.format && a.width == b.width && a.height == b.height && a.fps == b.fps;
}

template <class Record>
kvz_status copy_frame_record(const Record* stored, Record* out) {
  if (!header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kBadOutputRecordText);
  copy_out(out, *stored);
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" {

kvz_status kvz_set_capture_transport(const char* name) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (name == nullptr) return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "capture transport is null");
    const std::string_view text(name);
    std::uint32_t value;
    // Names are compared case-sensitively, and an empty name means the same as auto.
    if (text.empty() || text == "auto") value = KVZ_CAPTURE_TRANSPORT_AUTO;
    else if (text == "ncm") value = KVZ_CAPTURE_TRANSPORT_NCM;
    else if (text == "uvc") value = KVZ_CAPTURE_TRANSPORT_UVC;
    else return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "capture transport must be auto, ncm, or uvc");
    // Relaxed order is enough because the value is read on its own and no other data is published
    // with it.
    kvz::g_capture_transport.store(value, std::memory_order_relaxed);
    return KVZ_STATUS_OK;
  });
}

uint32_t kvz_get_capture_transport(void) noexcept {
  return kvz::g_capture_transport.load(std::memory_order_relaxed);
}

kvz_status kvz_device_open_stream(kvz_device* device, const kvz_stream_profile* profile, kvz_stream** out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (out == nullptr) return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "output stream is null");
    *out = nullptr;
    if (device == nullptr || !kvz::header_ok(profile))
      return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "device, stream profile, or output stream is invalid");
    // Profiles are scanned in order, and the first record matching kind, format, size and rate is
    // opened.
    for (const kvz::ProfileRecord& record : device->record.profiles)
      if (kvz::same_request(record.profile, *profile)) return kvz::open_stream_for(record, out);
    return kvz::fail(KVZ_STATUS_NOT_FOUND, "requested stream profile does not belong to this device");
  });
}

kvz_status kvz_device_open_stream_by_index(kvz_device* device, size_t index, kvz_stream** out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (out == nullptr) return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "output stream is null");
    *out = nullptr;
    // A null device reports NOT_FOUND here, not INVALID_ARGUMENT as kvz_device_open_stream does.
    if (device == nullptr || index >= device->record.profiles.size())
      return kvz::fail(KVZ_STATUS_NOT_FOUND, "profile index is outside the current device");
    return kvz::open_stream_for(device->record.profiles[index], out);
  });
}

kvz_status kvz_stream_start(kvz_stream* stream) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    // These three calls return a bare status, with no fail() message, for a null handle or a
    // handle without a native stream.
    if (stream == nullptr || !stream->native) return KVZ_STATUS_INVALID_ARGUMENT;
    return stream->native->start();
  });
}

kvz_status kvz_stream_read_frame(kvz_stream* stream, uint32_t timeout_ms, kvz_frame** out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (stream == nullptr || !stream->native || out == nullptr) return KVZ_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    return stream->native->read_frame(timeout_ms, out);
  });
}

kvz_status kvz_stream_stop(kvz_stream* stream) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (stream == nullptr || !stream->native) return KVZ_STATUS_INVALID_ARGUMENT;
    return stream->native->stop();
  });
}

void kvz_stream_destroy(kvz_stream* stream) noexcept {
  if (stream == nullptr) return;
  // The stop result is ignored because the handle goes away either way. Frames already read stay
  // valid, since each one holds its own copy of the payload.
  if (stream->native) stream->native->stop();
  delete stream;
}

kvz_status kvz_frame_get_info(const kvz_frame* frame, kvz_frame_info* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (frame == nullptr) return KVZ_STATUS_INVALID_ARGUMENT;
    return kvz::copy_frame_record(&frame->info, out);
  });
}

kvz_status kvz_frame_get_sync_metadata(const kvz_frame* frame, kvz_frame_sync_metadata* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (frame == nullptr) return KVZ_STATUS_INVALID_ARGUMENT;
    // read_frame fills the sync record only from a UVC clock entry or a trailer. A frame with
    // neither keeps its zeroed record, which fails this test.
    if ((frame->sync.flags & 1u) == 0)
      return kvz::fail(KVZ_STATUS_UNSUPPORTED, "device-generated frame synchronization metadata is unavailable");
    return kvz::copy_frame_record(&frame->sync, out);
  });
}

kvz_status kvz_frame_get_uvc_metadata(const kvz_frame* frame, kvz_uvc_frame_metadata* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (frame == nullptr) return KVZ_STATUS_INVALID_ARGUMENT;
    // A frame without a matched clock entry keeps its zeroed UVC record, which this test refuses.
    if ((frame->uvc.flags & 4u) == 0) return kvz::fail(KVZ_STATUS_UNSUPPORTED, "device UVC frame metadata is unavailable");
    return kvz::copy_frame_record(&frame->uvc, out);
  });
}

const void* kvz_frame_get_data(const kvz_frame* frame) noexcept {
  // Callers get null whenever the size is 0, whatever the empty vector's data() would give.
  if (frame == nullptr || frame->payload.empty()) return nullptr;
  return frame->payload.data();
}

size_t kvz_frame_get_size(const kvz_frame* frame) noexcept {
  return frame == nullptr ? 0 : frame->payload.size();
}

void kvz_frame_release(kvz_frame* frame) noexcept { kvz::release_frame(frame); }

}  // extern "C"
