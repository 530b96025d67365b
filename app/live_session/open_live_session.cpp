/*
 * Runs the start and stop commands of the live session. A start holds the lifecycle lock for its
 * whole course: it stops any recording and the running session, reads the depth intrinsics, lists
 * the device's profiles and checks the chosen ones, creates and starts the pipeline, and hands it
 * to spawn_live_session. A stop holds the same lock, stops that session's recording, joins its
 * worker and clears the slot only if the slot still holds that session. SDK failures during a
 * start become LIVE_SESSION_START_FAILED errors; slot and lock failures go through
 * live_session_command_error.
 */
#include "app/live_session/open_live_session.h"

#include <fmt/format.h>

#include "app/live_session/acquisition_worker.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"

namespace live {
namespace {

using camera_sdk::SdkError;
using shell::CommandError;

// Only a Depth primary gets intrinsics. A device that cannot be opened or a profile that cannot be
// read gives none instead of failing the start.
std::optional<DepthIntrinsics> primary_intrinsics(kvz_context* context, const shell::StartLiveSessionRequest& request) {
  if (request.primary_stream_id != kDepthStream) return std::nullopt;
  auto device = camera_sdk::sdk_open_device_by_serial(context, request.serial);
  if (!device) return std::nullopt;
  auto intrinsics = camera_sdk::sdk_profile_intrinsics(device->get(), request.primary_profile_index);
  if (!intrinsics) return std::nullopt;
  return DepthIntrinsics{intrinsics->width, intrinsics->height, intrinsics->fx,
                         intrinsics->fy,    intrinsics->cx,     intrinsics->cy};
}

// Lists as many profiles as the device reports, through a device opened by serial just for this.
std::expected<std::vector<camera_sdk::SdkProfileEntry>, SdkError> device_profiles(kvz_context* context,
                                                                                  std::string_view serial) {
  auto device = camera_sdk::sdk_open_device_by_serial(context, serial);
  if (!device) return std::unexpected(device.error());
  const std::size_t count = camera_sdk::sdk_calls().device_get_profile_count(device->get());
  return camera_sdk::sdk_stream_profiles(device->get(), count);
}

// Matches on the entry's profile_index, not its position in the vector; null when no entry has
// that index.
const camera_sdk::SdkProfileEntry* find_profile(const std::vector<camera_sdk::SdkProfileEntry>& profiles,
                                                std::uint64_t index) {
  for (const auto& entry : profiles) {
    if (entry.profile_index == index) return &entry;
  }
  return nullptr;
}

// Checks run in order: the primary kind, distinct indices, every index present, and then the kind
// and format of each profile.
std::expected<void, SdkError> check_selection(const shell::StartLiveSessionRequest& request,
                                              const std::vector<camera_sdk::SdkProfileEntry>& profiles) {
  const std::uint32_t primary = request.primary_stream_id;
  if (primary != kDepthStream && primary != kPseudoColorStream) {
    return std::unexpected(SdkError("strict pipeline primary must be Depth or Pseudo Color"));
  }
  if (request.left_profile_index == request.right_profile_index ||
      request.primary_profile_index == request.left_profile_index ||
      request.primary_profile_index == request.right_profile_index) {
    return std::unexpected(SdkError("strict pipeline profile indices must be distinct"));
  }
  std::array<const camera_sdk::SdkProfileEntry*, 3> found{};
  // The order primary, left, right is kept in found, so found[1] must be the Left IR and found[2]
  // the Right IR profile.
  const std::array indices{request.primary_profile_index, request.left_profile_index, request.right_profile_index};
  for (std::size_t i = 0; i < 3; ++i) {
    found[i] = find_profile(profiles, indices[i]);
    // The error names the missing index, for example "selected profile index 7 is unavailable".
    if (!found[i]) return std::unexpected(fmt::format("selected profile index {} is unavailable", indices[i]));
  }
  // A Depth primary needs DEPTH16_LE and a Pseudo Color primary needs MJPEG RGB.
  const std::uint32_t primary_format = primary == kDepthStream ? KVZ_PIXEL_FORMAT_DEPTH16_LE : KVZ_PIXEL_FORMAT_MJPEG_RGB;
  if (found[0]->kind != primary || found[0]->format != primary_format) {
    return std::unexpected(SdkError("selected primary profile is not decodable by the strict Pelvaron session"));
  }
  if (found[1]->kind != kLeftIrStream || found[1]->format != KVZ_PIXEL_FORMAT_MJPEG_GRAY8 ||
      found[2]->kind != kRightIrStream || found[2]->format != KVZ_PIXEL_FORMAT_MJPEG_GRAY8) {
    return std::unexpected(SdkError("strict Pelvaron session requires MJPEG Left IR and Right IR profiles"));
  }
  return {};
}

// The serial listed at `index`, none when the call fails or is unterminated.
std::optional<std::string> listed_serial(kvz_context* context, std::size_t index) {
  auto info = camera_sdk::sdk_record<kvz_device_info>();
  if (camera_sdk::sdk_calls().context_get_device_info(context, index, &info) != KVZ_STATUS_OK) return std::nullopt;
  auto serial = camera_sdk::sdk_c_string(info.serial);
  if (!serial) return std::nullopt;
  return *serial;
}

// Returns the first index whose listed serial matches; an index whose listing fails counts as no
// match.
std::optional<std::size_t> device_index(kvz_context* context, std::string_view serial) {
  const std::size_t count = camera_sdk::sdk_calls().context_get_device_count(context);
  for (std::size_t index = 0; index < count; ++index) {
    if (listed_serial(context, index) == serial) return index;
  }
  return std::nullopt;
}

// Finds the device's index and creates the pipeline on it. The monitor may
// swap the list between the two, so the index's serial is read again after
// the create; a mismatch redoes both once.
std::expected<PipelineHandle, SdkError> create_pipeline(kvz_context* context,
                                                        const shell::StartLiveSessionRequest& request) {
  const std::string not_present = fmt::format("SDK device serial {} is not present", request.serial);
  // At most two rounds; after a second mismatch the device is reported as not present.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto index = device_index(context, request.serial);
    if (!index) return std::unexpected(not_present);
    auto config = camera_sdk::sdk_record<kvz_pipeline_config>();
    config.primary_kind = static_cast<kvz_stream_kind>(request.primary_stream_id);
    config.queue_depth = kPipelineQueueDepth;
    kvz_pipeline* raw = nullptr;
    const kvz_status status = camera_sdk::sdk_calls().pipeline_create_with_profiles(
        context, *index, request.primary_profile_index, request.left_profile_index, request.right_profile_index,
        &config, &raw);
    // The handle takes ownership before the status is checked, so a pipeline returned together
    // with an error status is still destroyed.
    PipelineHandle pipeline(raw);
    if (auto ok = camera_sdk::sdk_status_to_error(status); !ok) return std::unexpected(ok.error());
    if (!pipeline) return std::unexpected(SdkError("SDK returned a null pipeline"));
    // On a mismatch, the handle goes out of scope and destroys the pipeline made on the wrong
    // device before the retry.
    if (listed_serial(context, *index) == request.serial) return pipeline;
  }
  return std::unexpected(not_present);
}

CommandError start_failed(std::string text) {
  return shell::command_error_from_text("LIVE_SESSION_START_FAILED", shell::ErrorSubsystem::session, std::move(text));
}

}  // namespace

std::expected<std::string, CommandError> open_live_session(shell::NativeState& state, LiveSessionSlot& slot,
                                                           const shell::StartLiveSessionRequest& request) {
  // The lock is held until return, so no other start or stop that takes it can run between the
  // teardown and the install.
  auto lifecycle = lock_session_lifecycle(slot);
  if (!lifecycle) return std::unexpected(shell::live_session_command_error(lifecycle.error()));
  // Any recording is stopped before the session it reads from.
  if (auto recording = state.recording->stop_any_recording(); !recording) {
    return std::unexpected(recording.error());
  }
  if (auto stopped = stop_current_live_session(slot); !stopped) {
    return std::unexpected(shell::live_session_command_error(stopped.error()));
  }
  // The SDK state stays locked for the rest of the start, including the spawn.
  auto sdk = state.sdk.lock();
  if (!sdk) return std::unexpected(shell::sdk_state_lock_error(sdk.error()));
  // Only an SdkContext gives a raw context; anything else fails with the stored SDK error, or with
  // a default text when none is stored.
  auto* owner = dynamic_cast<camera_sdk::SdkContext*>((*sdk)->context.get());
  if (owner == nullptr) {
    return std::unexpected(shell::command_error("DEVICE_SDK_INITIALIZATION_FAILED", shell::ErrorSubsystem::device,
                                                (*sdk)->sdk_error.value_or("camera SDK is unavailable")));
  }
  kvz_context* context = owner->handle();
  auto intrinsics = primary_intrinsics(context, request);
  auto profiles = device_profiles(context, request.serial);
  if (!profiles) return std::unexpected(start_failed(std::move(profiles.error())));
  if (auto checked = check_selection(request, *profiles); !checked) {
    return std::unexpected(start_failed(std::move(checked.error())));
  }
  auto pipeline = create_pipeline(context, request);
  if (!pipeline) return std::unexpected(start_failed(std::move(pipeline.error())));
  // On failure the pipeline handle is dropped on return, which destroys the pipeline;
  // spawn_live_session is not reached.
  if (auto ok = camera_sdk::sdk_status_to_error(camera_sdk::sdk_calls().pipeline_start(pipeline->get())); !ok) {
    return std::unexpected(start_failed(std::move(ok.error())));
  }
  // The spawn stops the current session again, which finds the slot already empty, and repeats the
  // selection checks.
  auto id = spawn_live_session(slot,
                               SessionParts{request.serial, request.primary_profile_index, request.left_profile_index,
                                            request.right_profile_index, intrinsics},
                               std::move(*pipeline), request.primary_stream_id);
  if (!id) return std::unexpected(shell::live_session_command_error(id.error()));
  return *id;
}

std::expected<void, CommandError> stop_live_session(shell::NativeState& state, LiveSessionSlot& slot,
                                                    std::string_view session_id) {
  auto lifecycle = lock_session_lifecycle(slot);
  if (!lifecycle) return std::unexpected(shell::live_session_command_error(lifecycle.error()));
  if (auto recording = state.recording->stop_session_recording(session_id); !recording) {
    return std::unexpected(recording.error());
  }
  // A wrong or stale id fails here with NotActive or Replaced, after that id's recording has
  // already been stopped.
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(shell::live_session_command_error(session.error()));
  // The worker is joined while the session is still installed, so readers can still find it during
  // the join.
  if (auto stopped = stop_live_session_worker(**session); !stopped) {
    return std::unexpected(shell::live_session_command_error(stopped.error()));
  }
  auto current = slot.current.lock();
  if (!current) return std::unexpected(shell::live_session_command_error(shell::live_error::StateLock{}));
  // Cleared only if the slot still holds this very session, so a session installed in the meantime
  // is left as it is.
  if (**current == *session) (*current)->reset();
  return {};
}

}  // namespace live
