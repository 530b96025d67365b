/*
 * Routes each named command from the page to its handler: invoke_handler finds the name in
 * kCommands and passes the call on, and command_names lists the same names in the same order. Each
 * handler first reads its arguments with ARG, which rejects the call and returns on the first bad
 * one. Only then does it answer on the calling thread or move the call onto a thread pool. The
 * run_* helpers wrap run_on_pool, which keeps the moved call in shared ownership, so a body that
 * throws, or a pool that refuses the task, is still answered through a failure builder chosen for
 * that command family. Replies are JSON from an expected value, raw bytes, or plain text for the
 * USB and board commands.
 */
#include "app/shell/dispatcher.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "app/device_management/board_calibration.h"
#include "app/device_management/device_commands.h"
#include "app/shell/accuracy_probe.h"
#include "app/shell/command_args.h"
#include "app/shell/depth_render_counts.h"
#include "app/shell/diagnostics_log.h"
#include "app/shell/native_state.h"
#include "app/shell/support_bundle.h"
#include "app/station/ipc/camera_commands.h"
#include "app/station/ipc/entry.h"
#include "app/station/ipc/serial_port_commands.h"
#include "app/station/run/screen_commands.h"
#include "app/station/source/runtime.h"

// Reads one argument; on failure rejects the call with the argument text and
// leaves the handler, so no later argument is read and no body runs.
#define ARG(expr)                                      \
  ({                                                   \
    auto lq_arg_ = (expr);                             \
    if (!lq_arg_) {                                    \
      reject_with_text(call, lq_arg_.error().message); \
      return;                                          \
    }                                                  \
    std::move(*lq_arg_);                               \
  })

// The same for an argument the body does not use yet.
#define CHECK_ARG(expr)                                \
  do {                                                 \
    if (auto lq_arg_ = (expr); !lq_arg_) {             \
      reject_with_text(call, lq_arg_.error().message); \
      return;                                          \
    }                                                  \
  } while (false)

namespace shell {
namespace {

using base::json::Ordered;
using S = ErrorSubsystem;

// Answers the Ordered value as JSON or rejects with the CommandError. Most inline and pooled
// handlers end here, so their success and failure shapes stay alike.
void reply(Invocation& call, std::expected<Ordered, CommandError> result) {
  if (result) {
    answer_json(call, *result);
  } else {
    reject_with(call, result.error());
  }
}

// Overload for live-session byte results. A LiveSessionError is first mapped to a CommandError by
// live_session_command_error, so the rejection has the same shape as other session failures.
void reply_bytes(Invocation& call, std::expected<Bytes, LiveSessionError> result) {
  if (result) {
    answer_bytes(call, std::move(*result));
  } else {
    reject_with(call, live_session_command_error(result.error()));
  }
}

// Serializes a base::json::Value compactly and sends the text as a JSON reply. It serves results
// built as plain values rather than Ordered, such as station replies and accuracy outcomes.
void answer_value(Invocation& call, const base::json::Value& value) {
  answer(call, JsonReply{base::json::dump_compact(value)});
}

// A value is the answer; an error value is the call's rejection.
void resolve_json_reply(Invocation& call, const station::StationAnswer& result) {
  if (result) return answer_value(call, *result);
  // The error branch sends the error value's own compact JSON as the rejection body, so a station
  // error reaches the page as structured data rather than as text.
  answer(call, RejectReply{base::json::dump_compact(result.error())});
}

// The owner's error record for a body that did not end normally (a throw,
// which nothing short of running out of memory makes, or no thread for it),
// with the failure's text.
using TaskFailed = CommandError (*)(std::string_view why);

// Runs `body` with the call on `pool`. A body that throws before it has
// answered, or a pool that refuses it, answers through `failed` with the
// failure's text: the exception's, or the pool's own reason (shutting down,
// or no thread to be had).
template <class Body, class Failed>
void run_on_pool(base::ThreadPool& pool, std::string_view owner, Invocation&& call, Body body, Failed failed) {
  // The call moves into shared ownership. The posted task and the `fail` lambda below hold the
  // same Invocation, so a refused post can still answer it from this thread. After this line the
  // caller's `call` is moved from.
  auto task = std::make_shared<Invocation>(std::move(call));
  // `fail` answers through `failed` only while the shared call still has its respond callback. As
  // the inline note says, a null one means the body already answered, so a throw after answering
  // gets no second answer.
  const auto fail = [task, failed](std::string_view why) {
    if (task->respond != nullptr) failed(*task, why);  // else it answered before it failed
  };
  // post reports whether the pool took the task. The body is moved into the task, so it runs at
  // most once and only on a pool thread.
  const bool accepted = pool.post([task, fail, body = std::move(body)]() mutable {
    try {
      // Any exception escaping the body becomes a failure answer with the exception's text. Throws
      // of non-standard types get the fixed text "unknown exception".
      body(*task);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  });
  // A refused post runs `fail` on the calling thread with the pool's refusal text, so the call is
  // answered even though no worker will ever see it.
  if (!accepted) fail(base::refusal_text(pool, owner));
}

// Blocking-pool runner for commands whose failures are CommandErrors. The failure text goes
// through `task_failed`, and the resulting error is sent as a rejection. The device, session,
// depth-render, point-cloud, control and recording handlers below use it.
template <class Body>
void run_blocking(Invocation&& call, DispatchContext& context, TaskFailed task_failed, Body body) {
  run_on_pool(context.runtime.blocking_pool(), "the executor", std::move(call), std::move(body),
              [task_failed](Invocation& task, std::string_view why) { reject_with(task, task_failed(why)); });
}

// Each builder pairs a fixed failure code with a subsystem and wraps the text in a TaskFailure.
// For example, a refused post for refresh_devices rejects with DEVICE_ENUMERATION_FAILED in the
// device subsystem, carrying the pool's refusal text.
CommandError device_task_failed(std::string_view why) {
  return task_failure_command_error("DEVICE_ENUMERATION_FAILED", S::device, base::TaskFailure{std::string(why)});
}
CommandError session_task_failed(std::string_view why) {
  return task_failure_command_error("LIVE_SESSION_WORKER_FAILED", S::session, base::TaskFailure{std::string(why)});
}
CommandError depth_render_task_failed(std::string_view why) {
  return task_failure_command_error("LIVE_DEPTH_FILTER_FAILED", S::session, base::TaskFailure{std::string(why)});
}
CommandError point_cloud_task_failed(std::string_view why) {
  return task_failure_command_error("POINT_CLOUD_PROCESS_FAILED", S::point_cloud, base::TaskFailure{std::string(why)});
}
CommandError recording_task_failed(std::string_view why) {
  return task_failure_command_error("RECORDING_WORKER_FAILED", S::record, base::TaskFailure{std::string(why)});
}
// Control failures use control_command_error instead. All reads share one code and all applies
// another, while exposure and filter failures differ only in their message key.
CommandError exposure_read_task_failed(std::string_view why) {
  return control_command_error("CONTROL_READ_FAILED", "errors.exposureReadFailed", why);
}
CommandError exposure_apply_task_failed(std::string_view why) {
  return control_command_error("CONTROL_APPLY_FAILED", "errors.exposureApplyFailed", why);
}
CommandError filters_read_task_failed(std::string_view why) {
  return control_command_error("CONTROL_READ_FAILED", "errors.controlReadFailed", why);
}
CommandError filters_apply_task_failed(std::string_view why) {
  return control_command_error("CONTROL_APPLY_FAILED", "errors.controlApplyFailed", why);
}

// A station body on the blocking pool: station commands wait on the arm and
// the port commands read sysfs and the configuration file. A body that does
// not end normally is answered through `task_failed` with the executor's own
// failure text.
template <class Body>
void run_station_blocking(Invocation&& call, DispatchContext& context, Body body,
                          station::StationAnswer (*task_failed)(std::string_view)) {
  // Station failures build a StationAnswer, and resolve_json_reply sends its error value as a JSON
  // rejection. A failed task therefore answers in the same shape as a station body's own error.
  run_on_pool(context.runtime.blocking_pool(), "the executor", std::move(call), std::move(body),
              [task_failed](Invocation& task, std::string_view why) { resolve_json_reply(task, task_failed(why)); });
}

// Wraps the station layer's failure value as the error side of a StationAnswer.
// snapshot_task_failed below does the same for snapshots.
station::StationAnswer command_task_failed(std::string_view failure) {
  return std::unexpected(station::station_command_task_failed(failure));
}

station::StationAnswer snapshot_task_failed(std::string_view failure) {
  return std::unexpected(station::station_snapshot_task_failed(failure));
}

// A body that does not end normally answers, like every board failure, with
// a plain text.
template <class Body>
void run_on_board_worker(Invocation&& call, DispatchContext& context, Body body) {
  // Uses the board worker, not the blocking pool, so board commands queue behind one another. A
  // failure text such as "unknown exception" is answered as "board calibration task failed:
  // unknown exception".
  run_on_pool(context.board_worker, "the board worker", std::move(call), std::move(body),
              [](Invocation& task, std::string_view why) {
                reject_with_text(task, fmt::format("board calibration task failed: {}", why));
              });
}

// --- device commands ---------------------------------------------------------

// Both talk to every camera over USB, seconds when one stalls: they run on
// the blocking pool so the window never freezes.
void get_pelvaron_bootstrap(Invocation&& call, DispatchContext& context) {
  // ARG reads every argument before the call is moved onto the pool, because afterwards `call` no
  // longer holds the invocation. A missing or wrong "state" is rejected here, on the calling
  // thread.
  auto state = ARG(native_state_arg(call, "state"));
  // The lambda captures only the state and never touches `call`; it answers the Invocation that
  // the pool hands it.
  run_blocking(std::move(call), context, device_task_failed,
               [state](Invocation& task) { reply(task, devices::pelvaron_bootstrap(*state)); });
}

void refresh_devices(Invocation&& call, DispatchContext& context) {
  // Same shape as the bootstrap: enumeration runs on the pool, and device_task_failed names any
  // task failure.
  auto state = ARG(native_state_arg(call, "state"));
  run_blocking(std::move(call), context, device_task_failed,
               [state](Invocation& task) { reply(task, devices::refresh_devices(*state)); });
}

void get_device_change_epoch(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  // Answered at once on the calling thread, with no pool hop.
  answer_json(call, devices::device_change_epoch(*state));
}

void capture_transport_capabilities(Invocation&& call, DispatchContext&) {
  // Takes no arguments, so nothing can reject before the answer.
  answer_json(call, devices::capture_transport_capabilities());
}

void set_capture_transport(Invocation&& call, DispatchContext&) {
  // The transport text is read before the state, so a call that is bad in both is rejected with
  // the transport's error.
  auto transport = ARG(text_arg(call, "transport"));
  auto state = ARG(native_state_arg(call, "state"));
  // A refused transport rejects with the plain text that set_capture_transport returns. Success
  // carries no value and answers JSON null.
  if (auto set = devices::set_capture_transport(*state, transport); !set) return reject_with_text(call, set.error());
  answer_json(call, Ordered(nullptr));
}

// --- diagnostics -------------------------------------------------------------

void get_diagnostics_command(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  // Diagnostics work on the state's own diagnostics store and answer inline through reply.
  reply(call, get_diagnostics(state->diagnostics));
}

void clear_diagnostics_command(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  reply(call, clear_diagnostics(state->diagnostics));
}

void export_diagnostics_command(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  // record_arg checks the "request" argument against the kExportDiagnostics record before the
  // typed read below.
  auto record = ARG(record_arg(call, "request", records::kExportDiagnostics));
  // The record was checked above; the typed read cannot fail on it.
  auto request = read_export_diagnostics_request(record);
  // A failed typed read is still turned into an argument error naming the command and "request",
  // so it reads like an ARG rejection.
  if (!request) return reject_with_text(call, arg_error(call.command, "request", request.error().message).message);
  // The device-change epoch is loaded once here and passed in, so the export sees a single value
  // even if the epoch moves meanwhile.
  reply(call, export_diagnostics(state->diagnostics, state->device_change_epoch->load(), *request));
}

// --- live session ------------------------------------------------------------

// Start and stop join the acquisition thread and talk to the camera: on the
// blocking pool, so the window never waits for them.
void start_live_session(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto record = ARG(record_arg(call, "request", records::kStartLiveSession));
  // The request is filled from the checked record on the calling thread and captured by value, so
  // the pool thread never reads the record.
  StartLiveSessionRequest request{
      .serial = record["serial"].get<std::string>(),
      .primary_stream_id = record["primaryStreamId"].get<std::uint32_t>(),
      .primary_profile_index = record["primaryProfileIndex"].get<std::uint64_t>(),
      .left_profile_index = record["leftProfileIndex"].get<std::uint64_t>(),
      .right_profile_index = record["rightProfileIndex"].get<std::uint64_t>(),
  };
  run_blocking(std::move(call), context, session_task_failed, [state, request](Invocation& task) {
    // start_live_session receives the whole state as well as the request. A returned id is
    // answered as JSON, and an error as the CommandError it carries.
    auto id = state->live_session->start_live_session(*state, request);
    if (!id) return reject_with(task, id.error());
    answer_json(task, Ordered(*id));
  });
}

void stop_live_session(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  run_blocking(std::move(call), context, session_task_failed, [state, session_id](Invocation& task) {
    auto stopped = state->live_session->stop_live_session(*state, session_id);
    if (!stopped) return reject_with(task, stopped.error());
    // Stopping yields no value, so success answers JSON null.
    answer_json(task, Ordered(nullptr));
  });
}

// Overload for byte results that already carry a CommandError. Overload resolution picks between
// the two reply_bytes forms by the result's error type.
void reply_bytes(Invocation& call, std::expected<Bytes, CommandError> result) {
  if (result) return answer_bytes(call, std::move(*result));
  reject_with(call, result.error());
}

void poll_live_frame_set(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  // afterFrameSetId may be absent; the optional is passed through to the poll unchanged.
  auto after = ARG(optional_text_arg(call, "afterFrameSetId"));
  // Polls and byte reads run inline on the calling thread and answer through reply or reply_bytes.
  reply(call, state->live_session->poll_live_frame_set(session_id, after));
}

void get_live_frame_set_member_bytes(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  auto frame_set_id = ARG(text_arg(call, "frameSetId"));
  auto stream_id = ARG(u32_arg(call, "streamId"));
  // The session, frame set and stream id together select one member's bytes.
  reply_bytes(call, state->live_session->frame_set_member_bytes(session_id, frame_set_id, stream_id));
}

void poll_live_stream_frames(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  // Both id lists are optional and are passed through unchanged.
  auto stream_ids = ARG(optional_u32_list_arg(call, "streamIds"));
  auto active_ids = ARG(optional_u32_list_arg(call, "activeStreamIds"));
  reply(call, state->live_session->poll_live_stream_frames(session_id, stream_ids, active_ids));
}

void get_live_stream_frame_bytes(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  auto stream_id = ARG(u32_arg(call, "streamId"));
  // The token is passed with the stream id to copy_latest_stream_frame, and the result is answered
  // as raw bytes rather than JSON.
  auto token = ARG(text_arg(call, "token"));
  reply_bytes(call, state->live_session->copy_latest_stream_frame(session_id, stream_id, token));
}

// The page asks for a render per camera frame, and one with filters costs
// milliseconds: on the blocking pool like the scheme's road, so the main
// thread stays free for WebKit's traffic. The options and palette go through
// the same reader as the scheme's query texts, so both roads answer alike.
void get_live_depth_rgba(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  auto stream_id = ARG(u32_arg(call, "streamId"));
  auto token = ARG(text_arg(call, "token"));
  // options and palette are taken as JSON values here. They are turned back into compact text only
  // inside the body, for the shared reader.
  auto options = ARG(json_arg(call, "options"));
  auto palette = ARG(json_arg(call, "palette"));
  run_blocking(std::move(call), context, depth_render_task_failed,
               [state, session_id, stream_id, token, options = std::move(options),
                palette = std::move(palette)](Invocation& task) {
                 // render_depth_rgba's error is a variant holding either an options problem or a
                 // session error.
                 auto result = state->live_session->render_depth_rgba(session_id, stream_id, token,
                                                                      base::json::dump_compact(options),
                                                                      base::json::dump_compact(palette));
                 if (result) {
                   // Only a successful render is counted.
                   count_command_depth_render();
                   return answer_bytes(task, std::move(*result));
                 }
                 // An invalid option is answered as an argument error naming the offending key and
                 // the reason, just like an ARG rejection, even though it arrives from the pool
                 // thread.
                 if (const auto* invalid = std::get_if<RenderOptionsInvalid>(&result.error())) {
                   return reject_with_text(task, arg_error(task.command, invalid->key, invalid->reason).message);
                 }
                 // Otherwise the error is read as a LiveSessionError and mapped to a CommandError.
                 reject_with(task, live_session_command_error(std::get<LiveSessionError>(result.error())));
               });
}

void sample_live_frame_set_depth(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  auto frame_set_id = ARG(text_arg(call, "frameSetId"));
  auto x = ARG(u32_arg(call, "x"));
  auto y = ARG(u32_arg(call, "y"));
  // x and y are read with u32_arg and passed straight to the depth sample along with the session
  // and frame set.
  reply(call, state->live_session->sample_live_frame_set_depth(session_id, frame_set_id, x, y));
}

void get_live_session_statistics(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  // Statistics are read inline and answered through reply.
  reply(call, state->live_session->live_session_statistics(session_id));
}

void get_live_point_cloud(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  // Only the record check happens here. The fields are read inside the body on the pool thread,
  // unlike start_live_session, which reads them before posting.
  auto request = ARG(record_arg(call, "request", records::kPointCloud));
  run_blocking(std::move(call), context, point_cloud_task_failed, [state, request](Invocation& task) {
    // The five fields go in this order: session, frame set, decimation, then the minimum and
    // maximum depth in millimetres.
    reply_bytes(task, state->live_session->live_point_cloud(
                          request["sessionId"].get<std::string>(), request["frameSetId"].get<std::string>(),
                          request["decimation"].get<std::uint32_t>(), request["minimumDepthMm"].get<std::uint32_t>(),
                          request["maximumDepthMm"].get<std::uint32_t>()));
  });
}

// Writes and fsyncs a file of up to 12 MB: on the blocking pool.
void export_live_point_cloud(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto request = ARG(record_arg(call, "request", records::kExportPointCloud));
  run_blocking(std::move(call), context, point_cloud_task_failed, [state, request](Invocation& task) {
    // Takes the same fields as get_live_point_cloud plus the destination path, and answers JSON
    // through reply rather than bytes.
    reply(task, state->live_session->export_live_point_cloud(
                    request["sessionId"].get<std::string>(), request["frameSetId"].get<std::string>(),
                    request["decimation"].get<std::uint32_t>(), request["minimumDepthMm"].get<std::uint32_t>(),
                    request["maximumDepthMm"].get<std::uint32_t>(), request["path"].get<std::string>()));
  });
}

// --- device control ----------------------------------------------------------

// The four commands wait on USB vendor-control transfers (a stalled camera
// is retried), so they run on the blocking pool with the same replies.
template <class Dto, class Write>
void reply_control(Invocation& call, std::expected<Dto, CommandError> result, Write write) {
  // `write` turns the settings DTO into the JSON answer. The exposure and filter commands each
  // pass their own writer.
  if (!result) return reject_with(call, result.error());
  answer_json(call, write(*result));
}

void read_device_exposure(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto serial = ARG(text_arg(call, "serial"));
  // Only the state and the serial cross to the pool, and the settings read back are answered
  // through exposure_settings_json.
  run_blocking(std::move(call), context, exposure_read_task_failed, [state, serial](Invocation& task) {
    reply_control(task, state->devices->read_exposure(*state, serial), exposure_settings_json);
  });
}

void apply_device_exposure(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto request = ARG(record_arg(call, "request", records::kApplyDeviceExposure));
  // The nested "settings" record is parsed here, and its failure is lifted into an error on the
  // "request" argument. Bad settings therefore reject on the calling thread before any USB
  // transfer.
  auto settings = ARG(base::args::lift(arg_source(call), "request", read_exposure_settings(request["settings"])));
  // The serial is taken out of the record in the capture, so the body holds only the serial and
  // the parsed settings.
  run_blocking(std::move(call), context, exposure_apply_task_failed,
               [state, serial = request["serial"].get<std::string>(), settings](Invocation& task) {
                 reply_control(task, state->devices->apply_exposure(*state, serial, settings), exposure_settings_json);
               });
}

void get_device_depth_filters(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto serial = ARG(text_arg(call, "serial"));
  run_blocking(std::move(call), context, filters_read_task_failed, [state, serial](Invocation& task) {
    reply_control(task, state->devices->read_depth_filters(*state, serial), depth_filter_settings_json);
  });
}

void apply_device_depth_filters(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto request = ARG(record_arg(call, "request", records::kApplyDeviceDepthFilters));
  // As with exposure, filter settings are parsed and any error rejected before the pool is
  // involved.
  auto settings = ARG(base::args::lift(arg_source(call), "request", read_depth_filter_settings(request["settings"])));
  run_blocking(std::move(call), context, filters_apply_task_failed,
               [state, serial = request["serial"].get<std::string>(), settings](Invocation& task) {
                 reply_control(task, state->devices->apply_depth_filters(*state, serial, settings),
                               depth_filter_settings_json);
               });
}

// --- USB information and uploads ---------------------------------------------

// A transfer at USB speed takes seconds, so each body runs on the blocking
// pool. These commands answer plain texts, a body that does not end normally
// too: with its own "thread failed" text, not the layer's generic one.
template <class Body>
void run_usb_blocking(Invocation&& call, DispatchContext& context, std::string_view task_failed, Body body) {
  // The body returns expected<Ordered, std::string>. A value is answered as JSON, and an error as
  // plain text.
  run_on_pool(
      context.runtime.blocking_pool(), "the executor", std::move(call),
      [body = std::move(body)](Invocation& task) mutable {
        std::expected<Ordered, std::string> outcome = body();
        if (outcome) return answer_json(task, *outcome);
        reject_with_text(task, outcome.error());
      },
      [prefix = std::string(task_failed)](Invocation& task, std::string_view why) {
        // The failure text is appended to the fixed prefix. For example, "USB OTA thread failed: "
        // with "unknown exception" answers "USB OTA thread failed: unknown exception".
        reject_with_text(task, prefix + std::string(why));
      });
}

void query_device_info(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto serial = ARG(text_arg(call, "serial"));
  // usb_device_info's result is returned as it is, as the body's expected value.
  run_usb_blocking(std::move(call), context, "USB device info thread failed: ",
                   [state, serial] { return state->devices->usb_device_info(serial); });
}

void usb_upload(Invocation&& call, DispatchContext& context, std::string_view package_key, UsbUploadKind kind,
                std::string_view task_failed) {
  auto state = ARG(native_state_arg(call, "state"));
  auto serial = ARG(text_arg(call, "serial"));
  // The path comes from the argument named by package_key, which differs by upload kind.
  auto path = ARG(text_arg(call, package_key));
  // onProgress is read as a channel and handed to usb_upload with the serial, path and kind.
  auto progress = ARG(channel_arg(call, "onProgress"));
  run_usb_blocking(std::move(call), context, task_failed,
                   [state, serial, path, kind, progress]() -> std::expected<Ordered, std::string> {
                     auto answer = state->devices->usb_upload(serial, path, kind, progress);
                     // The upload's answer is rewrapped as Ordered and its error text moved
                     // through, to fit the body shape run_usb_blocking expects.
                     if (!answer) return std::unexpected(std::move(answer.error()));
                     return Ordered(std::move(*answer));
                   });
}

void upload_firmware_usb(Invocation&& call, DispatchContext& context) {
  // Firmware reads its file path from "packagePath".
  usb_upload(std::move(call), context, "packagePath", UsbUploadKind::firmware, "USB OTA thread failed: ");
}

void upload_calibration_usb(Invocation&& call, DispatchContext& context) {
  // Calibration reads its file path from "calibrationPackage" and has its own failure prefix.
  usb_upload(std::move(call), context, "calibrationPackage", UsbUploadKind::calibration,
             "USB calibration thread failed: ");
}

// --- recording, snapshots, accuracy probe --------------------------------------

// The three wait on USB, the disk or a worker that fsyncs (the status waits
// for the slot a start holds across its 32 MiB attachment): on the blocking
// pool, so the window never waits for them.
void start_recording(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto record = ARG(record_arg(call, "request", records::kStartRecording));
  // A null "destination" becomes nullopt; any other value is read as a string.
  StartRecordingRequest request{
      .session_id = record["sessionId"].get<std::string>(),
      .serial = record["serial"].get<std::string>(),
      .destination = record["destination"].is_null()
                         ? std::nullopt
                         : std::optional<std::string>(record["destination"].get<std::string>()),
  };
  run_blocking(std::move(call), context, recording_task_failed,
               [state, request, &runtime = context.runtime](Invocation& task) {
                 reply(task, state->recording->start_recording(runtime, request));
               });
}

void stop_recording(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  run_blocking(std::move(call), context, recording_task_failed, [state, session_id](Invocation& task) {
    reply(task, state->recording->stop_recording(session_id));
  });
}

void get_recording_status(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  run_blocking(std::move(call), context, recording_task_failed, [state, session_id](Invocation& task) {
    reply(task, state->recording->recording_status(session_id));
  });
}

// A command body on the blocking pool whose task failure (a throw, or no
// thread for it) answers `task_failed` in `subsystem` with the runtime's text.
template <class Body>
void run_command_blocking(Invocation&& call, DispatchContext& context, StaticText task_failed, S subsystem,
                          Body body) {
  // Like run_blocking, but the failure code is a StaticText and the subsystem is chosen per call.
  // The body takes no call; it returns the expected result, which is answered through reply.
  run_on_pool(
      context.runtime.blocking_pool(), "the executor", std::move(call),
      [body = std::move(body)](Invocation& task) mutable { reply(task, body()); },
      [task_failed, subsystem](Invocation& task, std::string_view why) {
        reject_with(task, task_failure_command_error(task_failed, subsystem, base::TaskFailure{std::string(why)}));
      });
}

void snapshot_live_frame_set(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  auto record = ARG(record_arg(call, "request", records::kSnapshotLiveFrameSet));
  // Captures the record by reference and is used only while filling the request, on the calling
  // thread.
  const auto optional_text = [&record](const char* key) {
    return record[key].is_null() ? std::nullopt : std::optional(record[key].get<std::string>());
  };
  // frameSetId and destination may be null, meaning none was given; only sessionId is read without
  // a null check.
  SnapshotLiveFrameSetRequest request{.session_id = record["sessionId"].get<std::string>(),
                                      .frame_set_id = optional_text("frameSetId"),
                                      .destination = optional_text("destination")};
  // The copy of the frame set and the file work both wait: never on the task pool.
  run_command_blocking(std::move(call), context, "SNAPSHOT_WORKER_FAILED", S::record,
                       [state, request] { return state->recording->snapshot_live_frame_set(state, request); });
}

// The probe's failure value is a bare JSON string carrying the failure text, which
// resolve_json_reply sends as the rejection.
station::StationAnswer probe_task_failed(std::string_view failure) {
  return std::unexpected(base::json::Value(fmt::format("accuracy sampling thread exited abnormally: {}", failure)));
}

// The probe captures for up to a minute, waiting on frames: on the blocking
// pool, like the station bodies, whose failed-task answer it shares.
void run_accuracy_probe(Invocation&& call, DispatchContext& context) {
  auto state = ARG(native_state_arg(call, "state"));
  // The runtime is read from "runtime". The station config path is taken from it only when the
  // body runs, not when the call arrives.
  auto runtime = ARG(station_runtime_arg(call, "runtime"));
  auto record = ARG(record_arg(call, "request", records::kAccuracyProbe));
  run_station_blocking(
      std::move(call), context,
      [state, runtime, request = accuracy_probe_request(record)](Invocation& task) {
        // The report is always answered as a value: success and the probe's own error both go out
        // as a command outcome, so only a task failure rejects.
        auto report =
            state->recording->run_accuracy_probe(state, request, station::current_station_config_path(*runtime));
        answer_value(task, report ? command_outcome_ok(std::move(*report)) : command_outcome_error(report.error()));
      },
      probe_task_failed);
}

void accuracy_probe_progress(Invocation&& call, DispatchContext&) {
  auto state = ARG(native_state_arg(call, "state"));
  auto session_id = ARG(text_arg(call, "sessionId"));
  // Progress is read inline. A failed read is answered as an outcome error, not as a rejection.
  auto progress = state->live_session->accuracy_probe_progress(session_id);
  if (!progress) return answer_value(call, command_outcome_error(error_text(progress.error())));
  answer_value(call, command_outcome_ok(accuracy_progress_json(*progress)));
}

// --- station -----------------------------------------------------------------

void load_station_config(Invocation&& call, DispatchContext& context) {
  auto runtime = ARG(station_runtime_arg(call, "runtime"));
  auto camera = ARG(camera_link_arg(call, "camera"));
  auto path = ARG(text_arg(call, "path"));
  // The load waits on the previous station's port and up to five opens:
  // never on the task pool.
  run_station_blocking(
      std::move(call), context,
      [runtime, camera, path](Invocation& task) {
        // load_station_config_reply builds a JSON value for success and failure alike, and
        // answer_value sends either as an answer.
        answer_value(task, station::load_station_config_reply(path, *runtime, camera));
      },
      station::load_task_failed);
}


// Listing and setting the port share port_task_failed for task failures.
void list_station_serial_ports(Invocation&& call, DispatchContext& context) {
  auto runtime = ARG(station_runtime_arg(call, "runtime"));
  run_station_blocking(
      std::move(call), context,
      [runtime](Invocation& task) { answer_value(task, station::list_station_serial_ports(*runtime)); },
      station::port_task_failed);
}

void set_station_serial_port(Invocation&& call, DispatchContext& context) {
  auto runtime = ARG(station_runtime_arg(call, "runtime"));
  auto port = ARG(text_arg(call, "port"));
  run_station_blocking(
      std::move(call), context,
      [runtime, port](Invocation& task) { answer_value(task, station::set_station_serial_port(*runtime, port)); },
      station::port_task_failed);
}

void station_status(Invocation&& call, DispatchContext&) {
  // Answered inline from the runtime's status. Unlike load_station_config, this reads the runtime
  // from the argument named "state".
  auto runtime = ARG(station_runtime_arg(call, "state"));
  answer_json(call, runtime->status_json());
}

// A task failure uses port_task_failed, the same builder as the port commands.
void probe_station_arm(Invocation&& call, DispatchContext& context) {
  auto runtime = ARG(station_runtime_arg(call, "runtime"));
  // The probe holds the station mutex while the arm answers, which may wait
  // behind a long walk.
  run_station_blocking(
      std::move(call), context,
      [runtime](Invocation& task) { answer_value(task, station::probe_station_arm_reply(*runtime)); },
      station::port_task_failed);
}

void station_snapshot(Invocation&& call, DispatchContext& context) {
  // The runtime comes from "state". The snapshot body returns a StationAnswer, so its own errors
  // reject as JSON.
  auto runtime = ARG(station_runtime_arg(call, "state"));
  run_station_blocking(
      std::move(call), context,
      [runtime](Invocation& task) { resolve_json_reply(task, station::station_snapshot_body(*runtime)); },
      snapshot_task_failed);
}

void station_command(Invocation&& call, DispatchContext& context) {
  auto runtime = ARG(station_runtime_arg(call, "state"));
  auto name = ARG(text_arg(call, "name"));
  // args is any JSON value and is captured whole; station_command_body interprets it for `name`.
  auto args = ARG(json_arg(call, "args"));
  run_station_blocking(
      std::move(call), context,
      [runtime, name, args](Invocation& task) {
        resolve_json_reply(task, station::station_command_body(*runtime, name, args));
      },
      command_task_failed);
}

// Frame and chessboard failures have their own station builders, wrapped here as StationAnswer
// errors.
station::StationAnswer frame_task_failed(std::string_view failure) {
  return std::unexpected(station::station_frame_task_failed(failure));
}

station::StationAnswer chessboard_task_failed(std::string_view failure) {
  return std::unexpected(station::chessboard_task_failed(failure));
}

// Getting a picture waits for the live session: both camera commands run on
// the blocking pool, over the source current when they start.
void station_frame(Invocation&& call, DispatchContext& context) {
  auto runtime = ARG(station_runtime_arg(call, "state"));
  auto pane = ARG(text_arg(call, "pane"));
  run_station_blocking(
      std::move(call), context,
      [runtime, pane](Invocation& task) {
        // A frame is answered as raw bytes. Its error is rewrapped as a StationAnswer so that it
        // rejects as JSON like other station errors.
        auto bytes = station::station_frame_body(*runtime, pane);
        if (!bytes) return resolve_json_reply(task, std::unexpected(std::move(bytes.error())));
        answer_bytes(task, std::move(*bytes));
      },
      frame_task_failed);
}

void detect_station_chessboard(Invocation&& call, DispatchContext& context) {
  auto runtime = ARG(station_runtime_arg(call, "state"));
  // pattern may be absent; the optional is passed straight to detection.
  auto pattern = ARG(optional_text_arg(call, "pattern"));
  run_station_blocking(
      std::move(call), context,
      [runtime, pattern](Invocation& task) {
        resolve_json_reply(task, station::detect_station_chessboard_body(*runtime, pattern));
      },
      chessboard_task_failed);
}

// Reads every manifest when no run succeeded, so it runs on the blocking pool.
void station_calibration_summary(Invocation&& call, DispatchContext& context) {
  // The summary goes out through answer_value, so whatever value the summary builds is sent as an
  // answer, not a rejection.
  auto runtime = ARG(station_runtime_arg(call, "runtime"));
  run_station_blocking(
      std::move(call), context,
      [runtime](Invocation& task) { answer_value(task, station::station_calibration_summary_reply(*runtime)); },
      station::port_task_failed);
}

// --- board calibration ---------------------------------------------------------

// The three commands run ssh and scp against the board for seconds to
// minutes, so they run on the one board worker, one at a time.
void answer_board(Invocation& task, std::expected<std::string, std::string> result, bool json_text) {
  // A board error is answered as plain text.
  if (!result) return reject_with_text(task, result.error());
  // With json_text set, the result string is already JSON and is sent as is; otherwise it is
  // wrapped as a JSON string. list_calibration_backups passes true, while upload and restore pass
  // false.
  if (json_text) return answer(task, JsonReply{std::move(*result)});
  answer_json(task, Ordered(std::move(*result)));
}

void upload_calibration_package(Invocation&& call, DispatchContext& context) {
  auto host = ARG(text_arg(call, "boardHost"));
  auto dir = ARG(text_arg(call, "calibDir"));
  // Host and dir are moved into the task, and the board handle comes from the context rather than
  // from the call's arguments.
  run_on_board_worker(std::move(call), context, [board = context.board_calibration, host = std::move(host),
                                                dir = std::move(dir)](Invocation& task) {
    answer_board(task, device_management::upload_calibration_package(board, host, dir), false);
  });
}

void list_calibration_backups(Invocation&& call, DispatchContext& context) {
  auto host = ARG(text_arg(call, "boardHost"));
  // The backup list comes back as JSON text, so it is answered unwrapped.
  run_on_board_worker(std::move(call), context, [board = context.board_calibration, host = std::move(host)](Invocation& task) {
    answer_board(task, device_management::list_calibration_backups(board, host), true);
  });
}

void restore_calibration(Invocation&& call, DispatchContext& context) {
  auto host = ARG(text_arg(call, "boardHost"));
  auto dir = ARG(text_arg(call, "backupDir"));
  run_on_board_worker(std::move(call), context, [board = context.board_calibration, host = std::move(host),
                                                dir = std::move(dir)](Invocation& task) {
    answer_board(task, device_management::restore_calibration(board, host, dir), false);
  });
}

// One dispatch row: the command name the page sends and the handler that takes the call.
struct CommandEntry {
  std::string_view name;
  void (*run)(Invocation&&, DispatchContext&);
};

// The row order is the order command_names reports. Lookup walks the rows in order, so the size 45
// and the listed rows must agree.
constexpr std::array<CommandEntry, 45> kCommands{{
    {"get_pelvaron_bootstrap", get_pelvaron_bootstrap},
    {"refresh_devices", refresh_devices},
    {"get_device_change_epoch", get_device_change_epoch},
    {"capture_transport_capabilities", capture_transport_capabilities},
    {"set_capture_transport", set_capture_transport},
    {"get_diagnostics", get_diagnostics_command},
    {"clear_diagnostics", clear_diagnostics_command},
    {"export_diagnostics", export_diagnostics_command},
    {"start_live_session", start_live_session},
    {"stop_live_session", stop_live_session},
    {"poll_live_frame_set", poll_live_frame_set},
    {"get_live_frame_set_member_bytes", get_live_frame_set_member_bytes},
    {"poll_live_stream_frames", poll_live_stream_frames},
    {"get_live_stream_frame_bytes", get_live_stream_frame_bytes},
    {"get_live_depth_rgba", get_live_depth_rgba},
    {"sample_live_frame_set_depth", sample_live_frame_set_depth},
    {"get_live_session_statistics", get_live_session_statistics},
    {"get_live_point_cloud", get_live_point_cloud},
    {"export_live_point_cloud", export_live_point_cloud},
    {"read_device_exposure", read_device_exposure},
    {"apply_device_exposure", apply_device_exposure},
    {"get_device_depth_filters", get_device_depth_filters},
    {"apply_device_depth_filters", apply_device_depth_filters},
    {"query_device_info", query_device_info},
    {"upload_firmware_usb", upload_firmware_usb},
    {"upload_calibration_usb", upload_calibration_usb},
    {"start_recording", start_recording},
    {"stop_recording", stop_recording},
    {"get_recording_status", get_recording_status},
    {"snapshot_live_frame_set", snapshot_live_frame_set},
    {"run_accuracy_probe", run_accuracy_probe},
    {"accuracy_probe_progress", accuracy_probe_progress},
    {"load_station_config", load_station_config},
    {"list_station_serial_ports", list_station_serial_ports},
    {"set_station_serial_port", set_station_serial_port},
    {"station_status", station_status},
    {"probe_station_arm", probe_station_arm},
    {"station_snapshot", station_snapshot},
    {"station_command", station_command},
    {"station_frame", station_frame},
    {"detect_station_chessboard", detect_station_chessboard},
    {"station_calibration_summary", station_calibration_summary},
    {"upload_calibration_package", upload_calibration_package},
    {"list_calibration_backups", list_calibration_backups},
    {"restore_calibration", restore_calibration},
}};

// Built at compile time from kCommands in the same order, so the names can be handed out as a span
// without building anything at run time.
constexpr std::array<std::string_view, 45> kNames = [] {
  std::array<std::string_view, 45> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const std::string_view> command_names() { return kNames; }

// Returns false when no row matches; in that case `call` was never passed on and the caller still
// owns it. On a match the handler takes over the call and must answer it, possibly later on a pool
// thread.
bool invoke_handler(Invocation&& call, DispatchContext& context) {
  for (const CommandEntry& entry : kCommands) {
    // Names must match exactly; if two rows shared a name, the first would win.
    if (entry.name == call.command) {
      entry.run(std::move(call), context);
      return true;
    }
  }
  return false;
}

}  // namespace shell
