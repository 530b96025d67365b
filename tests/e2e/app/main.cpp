// lumiquart-tool-sim: the real application on the simulated camera, for the
// end-to-end tests (never installed). The same run_app as the product, with
// the same SDK apartment and device side; the simulated world is made and a
// camera plugged before start-up, and never torn down (run_app ends the
// process).
//
//   lumiquart-tool-sim [--camera none|default|full] [--user-script FILE] [--arm-config TEMPLATE]
//                      [--shot-dir DIR] [--release-limit-ms N]
//
// --camera full: one camera whose only modes are 1280x800 at 30 fps, looking
//   at a box with holes, calibrated at 1280x800 (the default camera is
//   calibrated at 640x400 only).
// --user-script: a script injected into the page after the bridge.
// --arm-config: starts the simulated arm on a pseudo-terminal and writes
//   TEMPLATE with every "{{ARM_PORT}}" replaced by the terminal's path to
//   "TEMPLATE.filled", which becomes VORLIX_STATION_CONFIG before start-up.
// --shot-dir: where test_screenshot keeps its PNGs (ui_test_hooks.h: the
//   page's file dialogs answered from a queued script, screenshots, clicks).
// --release-limit-ms: the release's limit at window close instead of the
//   product's 10 s, so a close on hung storage ends in seconds.
// LQ_STATION_RIG_DIR (read only here): the simulated station rig. The arm
//   starts as with --arm-config, with the rig's station configuration
//   written as the template "station.toml" in that directory, and the
//   default camera's infrared streams show the rig's chessboard, which moves
//   with the arm. Not combined with --arm-config or another camera.
// The page's console goes to standard output, and so do the lines of the
// test command "test_report_line"; "test_depth_render_counts" answers how
// many depth renders the command and the scheme have answered. After the release at window close the
// world's leak report is printed: "[sim] leak report: empty".

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/accuracy/probe.h"
#include "app/capture/mcap_recording.h"
#include "app/device_management/sdk_devices.h"
#include "app/live_session/sdk_live_session.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/shell/depth_render_counts.h"
#include "app/shell/window/malloc_arenas.h"
#include "app/shell/window/run_app.h"
#include "app/shell/window/webkit_workarounds.h"
#include "base/thread.h"
#include "sim/world.h"
#include "tests/e2e/app/ui_test_hooks.h"
#include "tools/sim_arm/sim_arm.h"
#include "tools/station_rig/fixture.h"
#include "tools/station_rig/station_rig.h"

namespace {

struct Options {
  std::string camera = "default";
  std::optional<std::string> user_script;
  std::optional<std::string> arm_config;
  std::optional<std::string> shot_dir;
  std::optional<std::chrono::milliseconds> release_limit;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "lumiquart-tool-sim: %s\nusage: lumiquart-tool-sim [--camera none|default|full] "
               "[--user-script FILE] [--arm-config TEMPLATE] [--shot-dir DIR] [--release-limit-ms N]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("an option lacks its value");
    if (arg == "--camera") {
      options.camera = argv[++i];
      if (options.camera != "none" && options.camera != "default" && options.camera != "full") usage("unknown camera");
    } else if (arg == "--user-script") {
      options.user_script = argv[++i];
    } else if (arg == "--arm-config") {
      options.arm_config = argv[++i];
    } else if (arg == "--shot-dir") {
      options.shot_dir = argv[++i];
    } else if (arg == "--release-limit-ms") {
      char* end = nullptr;
      const long long ms = std::strtoll(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms <= 0) usage("the release limit is not a positive number of ms");
      options.release_limit = std::chrono::milliseconds(ms);
    } else {
      usage("unknown option");
    }
  }
  return options;
}

// Full-size modes only, calibrated at full size, so renders, point clouds,
// recordings and the accuracy probe all run at 1280x800.
kvz::sim::CameraConfig full_size_camera() {
  kvz::sim::CameraConfig config = kvz::sim::default_camera();
  kvz::sim::keep_only_size(config, 1280, 800);
  config.intrinsics =
      kvz::sim::Intrinsics{.width = 1280, .height = 800, .fx = 800.0f, .fy = 800.0f, .cx = 640.0f, .cy = 400.0f};
  config.depth_scene.shape = kvz::sim::DepthScene::Shape::box;
  config.depth_scene.holes = true;
  return config;
}

std::string read_text(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(what);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<sim_arm::SimArm> new_arm() {
  auto arm = sim_arm::SimArm::start();
  if (!arm) usage(("cannot start the simulated arm: " + arm.error()).c_str());
  return std::move(*arm);
}

// The arm runs for the whole process; the station configuration names its port.
void start_arm(const std::string& template_path, std::unique_ptr<sim_arm::SimArm> arm = new_arm()) {
  std::string config = read_text(template_path, "cannot read the arm configuration template");
  const std::string placeholder = "{{ARM_PORT}}";
  for (std::size_t at; (at = config.find(placeholder)) != std::string::npos;) {
    config.replace(at, placeholder.size(), arm->port_path());
  }
  const std::string filled = template_path + ".filled";
  std::ofstream(filled, std::ios::binary | std::ios::trunc) << config;
  ::setenv("VORLIX_STATION_CONFIG", filled.c_str(), 1);
  std::printf("[sim] arm on %s\n", arm->port_path().c_str());
  std::fflush(stdout);
  (void)arm.release();  // lives to the end of the process
}

// The arm, the rig that follows it and the camera that shows the rig's
// pictures; the rig's configuration is the arm's template.
kvz::sim::CameraId start_station_rig(kvz::sim::World& world, const std::string& rig_dir) {
  std::unique_ptr<sim_arm::SimArm> arm = new_arm();
  // Lives to the end of the process, like the arm it reads.
  auto* rig = station_rig::StationRig::start(*arm).release();
  const std::string template_path = rig_dir + "/station.toml";
  std::ofstream(template_path, std::ios::binary | std::ios::trunc) << station_rig::fixture_config(*rig, "{{ARM_PORT}}");
  start_arm(template_path, std::move(arm));
  std::printf("[sim] station rig in %s\n", rig_dir.c_str());
  std::fflush(stdout);
  return world.plug(station_rig::rig_camera(*rig));
}

// The nice value of a thread that should only take otherwise idle time.
constexpr int kLowestNice = 19;

void answer_null(webview::CommandCall& call) { call.responder.json(base::json::Value(nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  shell::limit_malloc_arenas();
  const Options options = parse(argc, argv);
  // Lives to the end of the process: the SDK's threads use it until _exit.
  auto* world = new kvz::sim::World();
  std::optional<kvz::sim::CameraId> camera;
  if (const char* rig_dir = std::getenv("LQ_STATION_RIG_DIR"); rig_dir && *rig_dir) {
    if (options.arm_config || options.camera != "default") usage("the station rig brings its own arm and camera");
    camera = start_station_rig(*world, rig_dir);
  } else {
    if (options.camera == "default") camera = world->plug_default_camera();
    if (options.camera == "full") camera = world->plug(full_size_camera());
    if (options.arm_config) start_arm(*options.arm_config);
  }
  // The full camera's pictures are rendered while the window starts: made on
  // first use, they held a session's first frames back by a few hundred
  // milliseconds. The thread runs at the lowest priority, so on a machine
  // with few free cores it takes what the window's start-up leaves rather
  // than competing with it; the pictures are normally ready before a
  // session asks for them (a frame asked for earlier renders its own).
  // Joined after the release at window close.
  std::shared_ptr<std::jthread> preparing;
  if (camera && options.camera == "full") {
    auto thread = base::spawn_named("sim-pictures", [world, id = *camera](std::stop_token) {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowestNice);
      world->prepare_pictures(id);
    });
    if (thread) preparing = std::make_shared<std::jthread>(std::move(*thread));
  }

  shell::RunAppExtras extras;
  extras.adjust_context = [&options](webview::AppConfig& config) {
    config.console_to_stdout = true;
    if (options.user_script)
      config.extra_user_scripts.push_back(read_text(*options.user_script, "cannot read the user script"));
  };
  extras.commands.emplace_back("test_report_line", [](webview::CommandCall call) {
    const auto line = call.args.find("line");
    if (line == call.args.end() || !line->is_string()) return call.responder.error_text("line must be a text");
    std::printf("[test] %s\n", line->get<std::string>().c_str());
    std::fflush(stdout);
    answer_null(call);
  });
  extras.commands.emplace_back("test_unplug_camera", [world, camera](webview::CommandCall call) {
    if (!camera) return call.responder.error_text("started without a camera");
    world->unplug(*camera);
    answer_null(call);
  });
  extras.commands.emplace_back("test_plug_camera", [world, camera](webview::CommandCall call) {
    if (!camera) return call.responder.error_text("started without a camera");
    if (!world->plugged(*camera)) world->plug(*camera);
    answer_null(call);
  });
  extras.commands.emplace_back("test_hold_commit_reply", [world, camera](webview::CommandCall call) {
    if (!camera) return call.responder.error_text("started without a camera");
    const auto hold = call.args.find("hold");
    if (hold == call.args.end() || !hold->is_boolean()) return call.responder.error_text("hold must be true or false");
    world->update(*camera, [on = hold->get<bool>()](kvz::sim::CameraConfig& config) {
      config.board.hold_commit_reply = on;
    });
    answer_null(call);
  });
  extras.commands.emplace_back("test_stall_camera", [world, camera](webview::CommandCall call) {
    if (!camera) return call.responder.error_text("started without a camera");
    const auto stalled = call.args.find("stalled");
    if (stalled == call.args.end() || !stalled->is_boolean())
      return call.responder.error_text("stalled must be true or false");
    world->set_camera_stalled(*camera, stalled->get<bool>());
    answer_null(call);
  });
  extras.commands.emplace_back("test_depth_render_counts", [](webview::CommandCall call) {
    const shell::DepthRenderCounts counts = shell::depth_render_counts();
    base::json::Value reply = base::json::Value::object();
    reply["command"] = counts.command;
    reply["scheme"] = counts.scheme;
    call.responder.json(std::move(reply));
  });
  sim_app::add_ui_test_hooks(extras, options.shot_dir);
  if (options.release_limit) extras.release_limit = *options.release_limit;
  extras.after_release = [world, preparing] {
    if (preparing) preparing->join();
    const kvz::sim::LeakReport leaks = world->leaks();
    std::printf("[sim] leak report: %s\n", leaks.empty() ? "empty" : leaks.text().c_str());
    std::fflush(stdout);
  };

  shell::log_webkit_version();
  auto live_session = std::make_shared<live::SdkLiveSession>();
  auto recording = std::make_shared<accuracy::WithAccuracyProbe<capture::McapRecording>>(
      accuracy::ProbeTiming{}, std::shared_ptr<live::LiveSessionSlot>(live_session, &live_session->slot()));
  shell::run_app(camera_sdk::sdk_apartment_main,
                 shell::NativeStateParts{.live_session = live_session,
                                          .recording = recording,
                                          .devices = std::make_shared<devices::SdkDevices>()}, std::move(extras));
}
