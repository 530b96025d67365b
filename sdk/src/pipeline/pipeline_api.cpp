// The kvz_ functions of the strict pipeline and its frame sets.
#include <cstdint>
#include <mutex>

#include "abi/boundary.h"
#include "pipeline/pipeline.h"
#include "stream/frame.h"

namespace kvz {
namespace {

// Only the unknown-exception text is set; the other BoundaryTexts fields keep their defaults.
BoundaryTexts unknown_failure(const char* text) { return BoundaryTexts{.unknown_exception_text = text}; }

kvz_status create_at_boundary(kvz_context* context, std::size_t device_index, const PipelineProfileChoice& choice,
                              const kvz_pipeline_config* config, kvz_pipeline** out) {
  // All three public create functions come here and differ only in the profile choice they pass.
  return at_boundary([&] { return create_pipeline(context, device_index, choice, config, out); },
                     unknown_failure("failed to create strict pipeline"));
}

// Member slot of a kind in a set; -1 when the kind is not a member.
int member_slot(const kvz_frameset& frameset, kvz_stream_kind kind) {
  // IR kinds always map to their fixed slots. A primary kind maps to slot 0 only when it matches
  // this set, so asking a depth set for pseudo-color gives -1.
  if (kind == KVZ_STREAM_KIND_LEFT_IR) return 1;
  if (kind == KVZ_STREAM_KIND_RIGHT_IR) return 2;
  if (kind == frameset.primary_kind) return 0;
  return -1;
}

}  // namespace
}  // namespace kvz

extern "C" {

kvz_status kvz_pipeline_create(kvz_context* context, size_t device_index, const kvz_pipeline_config* config,
                               kvz_pipeline** out) noexcept {
  // SIZE_MAX for every role: each role takes the device's first profile of its kind.
  return kvz::create_at_boundary(context, device_index, {SIZE_MAX, SIZE_MAX, SIZE_MAX}, config, out);
}

kvz_status kvz_pipeline_create_with_primary(kvz_context* context, size_t device_index, size_t primary_profile_index,
                                            const kvz_pipeline_config* config, kvz_pipeline** out) noexcept {
  // Only the primary profile is chosen by index; both IR roles take the first profile of their
  // kind.
  return kvz::create_at_boundary(context, device_index, {primary_profile_index, SIZE_MAX, SIZE_MAX}, config, out);
}

kvz_status kvz_pipeline_create_with_profiles(kvz_context* context, size_t device_index, size_t primary_profile_index,
                                             size_t left_ir_profile_index, size_t right_ir_profile_index,
                                             const kvz_pipeline_config* config, kvz_pipeline** out) noexcept {
  return kvz::create_at_boundary(context, device_index,
                                 {primary_profile_index, left_ir_profile_index, right_ir_profile_index}, config, out);
}

kvz_status kvz_pipeline_start(kvz_pipeline* pipeline) noexcept {
  return kvz::at_boundary(
      [&]() -> kvz_status {
        if (pipeline == nullptr) return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "pipeline is null");
        return kvz::start_pipeline(*pipeline);
      },
      kvz::unknown_failure("failed to start strict pipeline"));
}

void kvz_pipeline_stop(kvz_pipeline* pipeline) noexcept {
  // A null handle returns before at_boundary, since there is nothing to stop.
  if (pipeline == nullptr) return;
  // Nothing to return a status through; the text is all a caller can see.
  (void)kvz::at_boundary([&] {
    kvz::stop_pipeline(*pipeline);
    return kvz_status{KVZ_STATUS_OK};
  }, kvz::unknown_failure("failed to stop strict pipeline"));
}

void kvz_pipeline_destroy(kvz_pipeline* pipeline) noexcept {
  (void)kvz::at_boundary([&] {
    // destroy_pipeline itself ignores null, so no check is needed here.
    kvz::destroy_pipeline(pipeline);
    return kvz_status{KVZ_STATUS_OK};
  }, kvz::unknown_failure("failed to destroy strict pipeline"));
}

kvz_status kvz_pipeline_get_statistics(const kvz_pipeline* pipeline, kvz_pipeline_statistics* out) noexcept {
  return kvz::at_boundary(
      [&]() -> kvz_status {
        // header_ok vets the caller's structure before anything is written to it.
        if (pipeline == nullptr || !kvz::header_ok(out))
          return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "pipeline statistics output is invalid");
        kvz_pipeline_statistics copy;
        {
          // Readers update the counters under `state`, so the copy is taken under it; the write to
          // the caller happens after the lock is released.
          std::lock_guard lock(pipeline->state);
          copy = pipeline->queues.statistics;
        }
        kvz::copy_out(out, copy);
        return KVZ_STATUS_OK;
      },
      kvz::unknown_failure("failed to read pipeline statistics"));
}

kvz_status kvz_pipeline_wait_for_frameset(kvz_pipeline* pipeline, uint32_t timeout_ms, kvz_frameset** out) noexcept {
  return kvz::at_boundary(
      [&]() -> kvz_status {
        // Cleared before the handle is looked at, so no refusal leaves a
        // caller's earlier answer in place.
        if (out != nullptr) *out = nullptr;
        if (pipeline == nullptr || out == nullptr)
          return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "pipeline or output FrameSet is null");
        return kvz::wait_for_frameset(*pipeline, timeout_ms, out);
      },
      kvz::unknown_failure("failed while waiting for strict FrameSet"));
}

kvz_status kvz_pipeline_wait_for_frame(kvz_pipeline* pipeline, uint32_t timeout_ms, kvz_frame** out) noexcept {
  return kvz::at_boundary(
      [&]() -> kvz_status {
        // Cleared before the checks, as in the FrameSet wait, so a refused call never leaves an
        // earlier frame in `out`.
        if (out != nullptr) *out = nullptr;
        if (pipeline == nullptr || out == nullptr)
          return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "pipeline or output frame is null");
        return kvz::wait_for_frame(*pipeline, timeout_ms, out);
      },
      kvz::unknown_failure("failed while waiting for a stream frame"));
}

kvz_status kvz_frameset_get_frame(const kvz_frameset* frameset, kvz_stream_kind kind, kvz_frame** out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (out != nullptr) *out = nullptr;
    if (frameset == nullptr || out == nullptr)
      return kvz::fail(KVZ_STATUS_INVALID_ARGUMENT, "FrameSet or output frame is null");
    // A kind that cannot be a member is NOT_FOUND, and so is a member slot that holds null.
    const int slot = kvz::member_slot(*frameset, kind);
    if (slot < 0) return kvz::fail(KVZ_STATUS_NOT_FOUND, "requested stream is not a member of this FrameSet");
    kvz_frame* member = frameset->members[static_cast<std::size_t>(slot)];
    if (member == nullptr) return kvz::fail(KVZ_STATUS_NOT_FOUND, "requested FrameSet member is unavailable");
    // The caller gets a reference of its own, so the frame stays valid after the set is released
    // and must be released separately.
    member->references.fetch_add(1, std::memory_order_relaxed);
    *out = member;
    return KVZ_STATUS_OK;
  });
}

uint64_t kvz_frameset_get_sync_id(const kvz_frameset* frameset) noexcept {
  // Also 0 for a null set.
  return frameset == nullptr ? 0 : frameset->sync_id;
}

// Releases the members' set references; frames taken out with kvz_frameset_get_frame keep their
// own references.
void kvz_frameset_release(kvz_frameset* frameset) noexcept { kvz::release_frameset(frameset); }

}  // extern "C"
