// The pose, walk, speed and view commands of a loaded station through
// station_command: each reply once in its page form.

#include <gtest/gtest.h>

#include "app/shell/tests/dispatch_harness.h"
#include "app/station/config/tests/config_text.h"
#include "app/station/source/stub_source.h"
#include "tools/sim_arm/sim_arm.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using station::testing::ConfigText;
using testing_dispatch::Harness;
using testing_dispatch::only_reply;

// Each test gets a fresh simulated arm and temp directory, writes a station config whose robot
// port points at that arm, installs a runtime with a stub source, and loads the config through the
// dispatcher before the test body runs.
class StationPoseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_arm::SimArm::start();
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
    // read_pose later expects exactly these six counts in its cells, joints and readout, so
    // changing them changes those expectations.
    sim->set_positions({2043, 2092, 1195, 1250, 2000, 1200});
    fs::create_directories(dir.path() / "tty");
    ConfigText text;
    // ConfigText values are inserted as written, so a string value carries its own quotes while
    // numbers such as settle_s stay bare.
    text.robot["port"] = "\"" + sim->port_path() + "\"";
    // Walks wait on the real clock here: keep them short.
    text.robot["settle_s"] = "0.0";
    text.robot["timeout_s"] = "0.2";
    station::testing::write_text(config(), text.str());
    // The runtime is replaced before load_station_config is dispatched, so the load acts on this
    // runtime; its last argument is the tty directory created just above.
    harness.states->runtime = std::make_shared<StationRuntime>(std::make_shared<station::StubSource>(nullptr),
                                                               "stub", std::nullopt, dir.path() / "tty");
    // Only the prefix is compared, so setup depends on the load succeeding and not on the rest of
    // its report.
    ASSERT_TRUE(only_reply(harness, "load_station_config", R"({"path":")" + config().string() + R"("})")
                    .starts_with(R"(json {"ok":true,)"));
  }

  // Both the writing and the loading of the config call this, so they always agree on the path.
  fs::path config() const { return dir.path() / "config.kelmor.toml"; }
  // The args text is spliced in unquoted, so it must already be JSON; the reply comes back with
  // its form prefix, "json " or "reject ".
  std::string command(const std::string& name, const std::string& args) {
    return only_reply(harness, "station_command", R"({"name":")" + name + R"(","args":)" + args + "}");
  }

  // Members are destroyed in reverse order, so the harness and its runtime go first, then the arm,
  // and the temp directory outlives both.
  station::testing::TempDir dir;
  std::unique_ptr<sim_arm::SimArm> sim;
  Harness harness;
};

TEST_F(StationPoseCommands, EachReplyInItsPageForm) {
  // Each pair is "name args" and the whole reply. Order matters: set_axis +52 on a 2048 cell
  // requests and lands on 2100, the tilt pose is added and deleted again, so the clone of near
  // sees only center and up.
  const std::vector<std::pair<std::string, std::string>> exact{
      {R"(set_axis {"movement":"near","pose":"center","joint":"j2","text":"+52"})",
       R"(json {"ok":true,"result":{"after":2100,"before":2048,"changed":true,"clamped":false,"delta":52,)"
       R"("joint":"j2","reloaded":true,"requested":2100}})"},
      {R"(set_axis {"movement":"near","pose":"center","joint":"j2","text":"+0"})",
       R"(reject {"code":"station_config","error":"Invalid coordinate cell input: +0 / -0 changes nothing; enter a )"
       R"(non-zero trim amount","ok":false})"},
      {R"(nudge_to {"movement":"near","pose":"up","walk":true,"joint":"j1"})",
       R"(reject {"code":"invalid_args","error":"walk:true and joint cannot be given together: to write one cell give )"
       R"(joint + text (without walk), to walk this row directly give only movement/pose/walk","ok":false})"},
      {R"(add_pose {"movement":"near","pose":"tilt","copy_from":"up"})",
       R"(json {"ok":true,"result":{"cells":["2048","2000","2048","2048","2048","1200"],"from":"up",)"
       R"("joints":[2048,2000,2048,2048,2048,1200],"label":"near.tilt","movement":"near","pose":"tilt",)"
       R"("reloaded":true}})"},
      {R"(delete_pose {"movement":"near","pose":"tilt"})",
       R"(json {"ok":true,"result":{"label":"near.tilt","movement":"near","pose":"tilt","reloaded":true}})"},
      {R"(clone_movement {"source":"near","name":"far"})",
       R"(json {"ok":true,"result":{"movement":"far","poses":["center","up"],"reloaded":true,"source":"near"}})"},
      {R"(set_move_speed {"speed":300})",
       R"(json {"ok":true,"result":{"before":300,"changed":true,"clamped":false,"exact_speed":303,"move_speed":300,)"
       R"("note":"config written back and reloaded: the next walk (including calibration capture) uses this speed",)"
       R"("park_speed":300,"park_time_ms":66,"reloaded":true,"speed":300}})"},
      {R"(set_preview_visible {"visible":false})", R"(json {"ok":true,"result":null})"},
      {R"(set_view_mode {"mode":"depth"})", R"(json {"ok":true,"result":null})"},
      {R"(retry_device {})",
       R"(reject {"code":"device_unavailable","error":"Device and board are not part of the station state machine: )"
       R"(this source only covers the arm and the pose table, and has no implementation for device probing, )"
       R"(selection or restoring product mode(real hardware unverified, and it will not guess a conclusion on )"
       R"x(behalf of the device layer)","ok":false})x"},
  };
  // Splitting at the first space gives the command name, for example "set_axis", and leaves the
  // JSON args whole.
  for (const auto& [call, reply] : exact) {
    const auto space = call.find(' ');
    EXPECT_EQ(command(call.substr(0, space), call.substr(space + 1)), reply) << call;
  }

  // Walks: the report's keys in byte order.
  const std::string walk_keys = R"(json {"ok":true,"result":{"applied":[)";
  // Walk replies carry values that vary, so only their leading keys and one inner fragment are
  // checked.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"safe", "{}"},
           {"move_joint", R"({"counts":[2048,2048,2048,2048,2048,1200],"mode":"sync","speed":200})"}}) {
    const std::string reply = command(name, args);
    EXPECT_TRUE(reply.starts_with(walk_keys)) << reply;
    EXPECT_NE(reply.find(R"(,"clamped":[],"confirmed":false,"estimated_move_ms":)"), std::string::npos) << reply;
  }
  // The expected counts are the ones given to the arm in SetUp, not the targets of the walks just
  // sent.
  const std::string read = command("read_pose", "{}");
  EXPECT_TRUE(read.starts_with(R"(json {"ok":true,"result":{"cells":["2043","2092","1195","1250","2000","1200"],)"
                               R"("confirms_motion":false,"joints":[2043,2092,1195,1250,2000,1200],"note":"This is )"))
      << read;
  EXPECT_TRUE(read.ends_with(R"("readout":"Joint 1=2043 Joint 2=2092 Joint 3=1195 Joint 4=1250 Joint 5=2000 )"
                             R"(Joint 6=1200","source":"at32_cache","space":"servo_counts"}})"))
      << read;
  // Last: the queued walk holds the arm for a moment.
  const std::string queued = command("nudge_to", R"({"movement":"near","pose":"up","walk":true})");
  // Whether the earlier walk still holds the arm at this point depends on timing, so both moving
  // and queued are accepted.
  EXPECT_TRUE(queued == R"(json {"ok":true,"result":{"walk":{"label":"near.up","reason":"","requested":"moving"}}})" ||
              queued == R"(json {"ok":true,"result":{"walk":{"label":"near.up","reason":"","requested":"queued"}}})")
      << queued;
}

}  // namespace
}  // namespace shell
