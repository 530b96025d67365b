#pragma once
// What the automation harness reaches of the application, as one record of
// calls: the application builds it from its handle (the window layer), tests
// from fakes. Every call may run on the harness's own thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/autorun/environment.h"
#include "app/shell/command_error.h"
#include "app/shell/device_inventory.h"
#include "app/shell/live_frame_ops.h"
#include "app/shell/native_state.h"
#include "app/station/ipc/entry.h"
#include "app/station/source/runtime.h"
#include "base/clock.h"
#include "base/json.h"

namespace autorun {

// One line of output, without its line feed.
using LineSink = std::function<void(std::string_view line)>;

struct AutorunHost {
  // The managed-state lookups: null while setup has not installed them.
  std::function<std::shared_ptr<station::StationRuntime>()> station_runtime;
  std::function<std::shared_ptr<shell::NativeState>()> native_state;
  // A fresh enumeration, as the devices page's refresh asks for.
  std::function<std::expected<shell::DeviceInventory, shell::CommandError>(shell::NativeState&)> enumerate_devices;
  // The strict live session; its id.
  std::function<std::expected<std::string, shell::CommandError>(shell::NativeState&,
                                                                const shell::StartLiveSessionRequest&)>
      open_live_session;
  // The station_snapshot and station_command bodies, run to completion on
  // the calling thread against the one source the harness took.
  std::function<station::StationAnswer(station::StationSource&)> snapshot;
  std::function<station::StationAnswer(station::StationSource&, std::string_view name, const base::json::Value& args)>
      command;
  Environment environment = process_environment;
  // Deadlines and the sleeps between polls.
  const base::Clock* clock = &base::system_clock();
  LineSink print;
};

}  // namespace autorun
