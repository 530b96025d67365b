// run_station_command over a recording source: each row is the exact reply
// and whether the source was reached.

#include "app/station/ipc/run_command.h"

#include <gtest/gtest.h>

#include "app/station/ipc/command_args.h"
#include "app/station/ipc/reply.h"
#include "app/station/source/tests/fake_sources.h"

namespace station {
namespace {

// One table row: the command name, its arguments as JSON text, the exact compact reply expected,
// and whether the recording source got exactly one call.
struct Case {
  std::string name;
  std::string args;  // JSON text
  // Compared byte for byte with the compact dump, so key order and escaping must match.
  std::string reply;
  // True means the command passed validation and was forwarded; every refused row expects zero
  // calls.
  bool reached;
};

// Builds the expected invalid_args reply. Both strings are pasted in without escaping, so they
// must already be valid JSON string content, which is why rows spell an embedded quote as a
// backslash followed by a quote. Keys appear as code, detail, error, ok, the order dump_compact
// must produce for the match to hold.
std::string invalid(std::string_view error, std::string_view detail) {
  return R"({"code":"invalid_args","detail":")" + std::string(detail) + R"(","error":")" + std::string(error) +
         R"(","ok":false})";
}
// Expected missing_arg reply for an absent required key; unlike invalid, it carries no detail key.
std::string missing(std::string_view key) {
  return R"({"code":"missing_arg","error":"command is missing argument )" + std::string(key) + R"(","ok":false})";
}
// Expected success reply for a forwarded command: result holds the command name under ran, which
// is what these rows expect back from the recording source.
std::string ran(std::string_view name) { return R"({"ok":true,"result":{"ran":")" + std::string(name) + R"("}})"; }

const std::string kSpeedInteger = "argument speed must be an integer (servo speed register value)";
// Tail of the move_joint speed error, appended after "speed = N is invalid: "; rows check 0 and
// 3401, just outside the accepted 1 and 3400.
const std::string kMoveSpeedRange =
    "0 means **top speed** (firmware semantics) and is not allowed for calibration moves; upper bound 3400";
const std::string kMoveSpeedDetail =
    "in the firmware 0 means 'use top speed', so it is refused explicitly here instead of being treated as a default";
const std::string kSetSpeedDetail =
    "the exact path converts speed into time_ms = 20000/speed; the sync path writes the speed register directly";
// Detail for counts outside 0..4095, used by both the 4096 row and the -1 row.
const std::string kCountsDetail = "servo counts are 12-bit; the full range is 4095";
// A valid counts member spliced into move_joint args so those rows vary only mode and speed.
const std::string kSix = R"("counts":[1,2,3,4,5,6])";

// Rows run in order, each against a fresh source. Command names are exact and case-sensitive, so
// Start is unknown. Args that are not objects are refused with their JSON type as detail, while
// null args and unknown extra keys are accepted. The rest checks each command's required keys and
// argument types.
std::vector<Case> cases() {
  // Among accepted inputs: a blank restore_backup counts as absent, so dry_run may go with it;
  // text may be a number; nudge_to with walk true needs neither joint nor text but still
  // type-checks them; copy_from stands in for from; and a null mode passes. An empty from is
  // reported as missing. Counts must be integers, so 12.5, 1e2 and 9223372036854775808 are all
  // refused, and counts[i] maps to axis i+1: counts[2] = 4096 reports axis 3.
  return {
      {"Start", "{}",
       R"({"code":"unknown_command","detail":"known commands: start, continue, deploy, retry_device, )"
       R"(restore_product_mode, use_device, stop, set_preview_visible, set_view_mode, set_axis, nudge_to, )"
       R"(release_torque, lock_torque, clone_movement, safe, move_joint, read_pose, add_pose, delete_pose, )"
       R"(set_move_speed","error":"unknown command \"Start\"","ok":false})",
       false},
      {"safe", "[]", invalid("args must be a JSON object (omit it when there are no arguments, or pass {})", "got array"),
       false},
      {"safe", "7", invalid("args must be a JSON object (omit it when there are no arguments, or pass {})", "got number"),
       false},
      {"safe", R"("x")",
       invalid("args must be a JSON object (omit it when there are no arguments, or pass {})", "got string"), false},
      {"safe", "null", ran("safe"), true},
      {"read_pose", R"({"extra":1})", ran("read_pose"), true},
      // Required keys, first missing in the listed order.
      {"set_view_mode", "{}", missing("mode"), false},
      {"set_axis", R"({"pose":"up","text":"1"})", missing("movement"), false},
      {"set_axis", R"({"movement":"m","pose":"up","text":"1"})", missing("joint"), false},
      {"set_axis", R"({"movement":"m","pose":"up","joint":"j1"})", missing("text"), false},
      {"nudge_to", R"({"movement":"m"})", missing("pose"), false},
      {"add_pose", R"({"pose":"p"})", missing("movement"), false},
      {"delete_pose", R"({"movement":"m"})", missing("pose"), false},
      {"clone_movement", "{}", missing("source"), false},
      {"move_joint", "{}", missing("counts"), false},
      {"set_move_speed", "{}", missing("speed"), false},
      // start / continue.
      {"start", R"({"skip_poses":["a",3]})",
       invalid("argument skip_poses must be a string array (item 2 is not a string)", "got number"), false},
      {"continue", R"({"skip_poses":"a"})",
       invalid("argument skip_poses must be a string array (e.g. [\\\"movement4.1\\\"]); omit it to skip no poses, or "
               "pass []",
               "got string"),
       false},
      {"start", R"({"skip_poses":null,"auto":1})", invalid("argument auto must be true/false", "got number"), false},
      {"start", R"({"teach":true,"auto_upload":"yes"})", invalid("argument auto_upload must be true/false", "got string"),
       false},
      {"continue", R"({"skip_poses":[],"auto":false})", ran("continue"), true},
      // deploy.
      {"deploy", R"({"board_host":5})", invalid("argument board_host must be a string", "got number"), false},
      {"deploy", R"({"dry_run":true,"restore_backup":"   "})", ran("deploy"), true},
      {"deploy", R"({"dry_run":true,"restore_backup":"b1"})",
       invalid("arguments dry_run and restore_backup cannot be given together: 'plan only' and 'really copy the backup "
               "back' are two different things",
               "dry_run is read-only (it sends no remote command at all); restore_backup really modifies the board"),
       false},
      {"deploy", R"({"dry_run":false,"restore_backup":"b1"})", ran("deploy"), true},
      // use_device, view commands.
      {"use_device", R"({"device":[]})", invalid("argument device must be a string", "got array"), false},
      {"use_device", R"({"right":"r"})", invalid("argument right must be true/false", "got string"), false},
      {"set_preview_visible", R"({"visible":{}})", invalid("argument visible must be true/false", "got object"), false},
      {"set_view_mode", R"({"mode":1})", invalid("argument mode must be a string", "got number"), false},
      {"set_view_mode", R"({"mode":"Depth"})",
       invalid("unknown view mode \\\"Depth\\\"; expected stereo or depth",
               "stationPictures in station-client only has stereo/depth"),
       false},
      {"set_view_mode", R"({"mode":"depth"})", ran("set_view_mode"), true},
      // set_axis and nudge_to.
      {"set_axis", R"({"movement":"m","pose":"up","joint":"j1","text":null})",
       invalid("argument text must be a string or a number", "got null"), false},
      {"set_axis", R"({"movement":"m","pose":"up","joint":"j1","text":[1]})",
       invalid("argument text must be a string or a number", "got array"), false},
      {"set_axis", R"({"movement":"m","pose":1,"joint":"j1","text":"1"})",
       invalid("argument pose must be a string", "got number"), false},
      {"set_axis", R"({"movement":"m","pose":"up","joint":"j1","text":12.5})", ran("set_axis"), true},
      {"nudge_to", R"({"movement":"m","pose":"up","walk":true})", ran("nudge_to"), true},
      {"nudge_to", R"({"movement":"m","pose":"up","walk":true,"joint":7})",
       invalid("argument joint must be a string", "got number"), false},
      {"nudge_to", R"({"movement":"m","pose":"up","walk":true,"text":null})",
       invalid("argument text must be a string or a number", "got null"), false},
      {"nudge_to", R"({"movement":"m","pose":"up","walk":false})", missing("joint"), false},
      {"nudge_to", R"({"movement":"m","pose":"up","joint":"j2"})", missing("text"), false},
      {"nudge_to", R"({"movement":"m","pose":"up","walk":"y"})", invalid("argument walk must be true/false", "got string"),
       false},
      // add_pose, delete_pose, clone_movement.
      {"add_pose", R"({"movement":"m","pose":"p","from":""})",
       R"({"code":"missing_arg","detail":"no invented numbers: this station will not guess a count for you, because a )"
       R"(guessed value drives real hardware","error":"missing argument from: the 6 counts of a new pose can only be )"
       R"x(copied from **another existing cell** (also spelled copy_from)","ok":false})x",
       false},
      {"add_pose", R"({"movement":1,"pose":"p","copy_from":"center"})", ran("add_pose"), true},
      {"add_pose", R"({"movement":"m","pose":"p","from":3})", invalid("argument from must be a string", "got number"),
       false},
      {"delete_pose", R"({"movement":"m","pose":false})", invalid("argument pose must be a string", "got boolean"),
       false},
      {"clone_movement", R"({"source":"m","name":2})", invalid("argument name must be a string", "got number"), false},
      // move_joint.
      {"move_joint", R"({"counts":{}})",
       invalid("argument counts must be an array of 6 joint counts (0..=4095, order = axes 1..6)", "got object"), false},
      {"move_joint", R"({"counts":[1,2,3,4,5]})",
       invalid("argument counts must be 6 joint counts (axes 1..6); got 5",
               "motion at this station is joint space only: one command must fill in all 6 axes"),
       false},
      {"move_joint", R"({"counts":[1,2,4096,4,5,6]})",
       invalid("counts[2] = 4096 is outside 0..=4095 (axis 3)", kCountsDetail), false},
      {"move_joint", R"({"counts":[1,2,3,12.5,5,6]})", invalid("counts[3] must be an integer (axis 4)", "got number"),
       false},
      {"move_joint", R"({"counts":["7",2,3,4,5,6]})", invalid("counts[0] must be an integer (axis 1)", "got string"),
       false},
      {"move_joint", R"({"counts":[1,1e2,3,4,5,6]})", invalid("counts[1] must be an integer (axis 2)", "got number"),
       false},
      {"move_joint", R"({"counts":[1,2,3,4,9223372036854775808,6]})",
       invalid("counts[4] must be an integer (axis 5)", "got number"), false},
      {"move_joint", R"({"counts":[1,2,3,4,5,-1]})", invalid("counts[5] = -1 is outside 0..=4095 (axis 6)", kCountsDetail),
       false},
      {"move_joint", "{" + kSix + R"(,"mode":"fast"})",
       invalid("unknown joint move mode \\\"fast\\\"; expected exact (per-servo 0x33) or sync (six-axis sync 0x45)",
               "exact does not quantize the claw; under sync the claw can only land on {1195} \u222a {1197+4k}, so do "
               "not expect precision"),
       false},
      {"move_joint", "{" + kSix + R"(,"mode":"sync","speed":0})", invalid("speed = 0 is invalid: " + kMoveSpeedRange, kMoveSpeedDetail),
       false},
      {"move_joint", "{" + kSix + R"(,"speed":3401})", invalid("speed = 3401 is invalid: " + kMoveSpeedRange, kMoveSpeedDetail),
       false},
      {"move_joint", "{" + kSix + R"(,"speed":null})", invalid(kSpeedInteger, "got null"), false},
      {"move_joint", "{" + kSix + R"(,"speed":1})", ran("move_joint"), true},
      {"move_joint", "{" + kSix + R"(,"mode":"exact","speed":3400})", ran("move_joint"), true},
      {"move_joint", R"({"counts":[0,4095,0,0,0,0],"mode":null})", ran("move_joint"), true},
      // set_move_speed.
      {"set_move_speed", R"({"speed":0})",
       invalid("speed = 0 is invalid: 0 means **top speed** (firmware semantics); the valid range is 1..=3400",
               kSetSpeedDetail),
       false},
      {"set_move_speed", R"({"speed":3401})",
       invalid("speed = 3401 is invalid: 0 means **top speed** (firmware semantics); the valid range is 1..=3400",
               kSetSpeedDetail),
       false},
      {"set_move_speed", R"({"speed":12.5})", invalid(kSpeedInteger, "got number"), false},
      {"set_move_speed", R"({"speed":1})", ran("set_move_speed"), true},
      {"set_move_speed", R"({"speed":3400})", ran("set_move_speed"), true},
  };
}

// Each row gets its own RecordingSource so the call count reflects that row alone. A row whose
// args are not valid JSON stops the test at the ASSERT rather than passing as a refusal.
TEST(RunStationCommand, RepliesAndWhetherTheSourceWasReached) {
  for (const Case& c : cases()) {
    testing::RecordingSource source;
    const auto args = base::json::parse_strict(c.args);
    ASSERT_TRUE(args) << c.args;
    const auto reply = run_station_command(source, c.name, *args);
    EXPECT_EQ(base::json::dump_compact(reply), c.reply) << c.name << " " << c.args;
    // Exactly one recorded call for forwarded rows and none for refused ones, so validation must
    // finish before the source is touched.
    EXPECT_EQ(source.reached.size(), c.reached ? 1u : 0u) << c.name << " " << c.args;
  }
}

// A default-constructed, null Value is forwarded rather than refused, and reaches the source as an
// empty object; the recording is the command name, a space, then the args as compact JSON.
TEST(RunStationCommand, NullArgsReachTheSourceAsAnEmptyObject) {
  testing::RecordingSource source;
  (void)run_station_command(source, "lock_torque", base::json::Value());
  EXPECT_EQ(source.reached, std::vector<std::string>{"lock_torque {}"});
}

// A coded error keeps its code and message and adds detail only when one is given, while an
// internal error gets code internal and a fixed prefix on its message.
TEST(RunStationCommand, SourceErrorsBecomeErrorReplies) {
  testing::RecordingSource source;
  const std::vector<std::pair<CameraLinkError, std::string>> rows{
      {CameraLinkError::coded("busy", "arm_busy"), R"({"code":"arm_busy","error":"busy","ok":false})"},
      {CameraLinkError::coded("busy", "arm_busy", "why"), R"({"code":"arm_busy","detail":"why","error":"busy","ok":false})"},
      {CameraLinkError::internal("boom"), R"({"code":"internal","error":"bridge internal error: boom","ok":false})"},
  };
  // Each round replaces answer, so all three error kinds go through the same command and the same
  // source.
  for (const auto& [error, text] : rows) {
    source.answer = [&](StationCommand, const base::json::Value&) { return std::unexpected(error); };
    EXPECT_EQ(base::json::dump_compact(run_station_command(source, "safe", base::json::Value::object())), text);
  }
  // A successful null answer still produces a result key holding null rather than omitting it.
  source.answer = [](StationCommand, const base::json::Value&) { return base::json::Value(); };
  EXPECT_EQ(base::json::dump_compact(run_station_command(source, "stop", base::json::Value::object())),
            R"({"ok":true,"result":null})");
}

// arg_text reads the text key: booleans and numbers become their JSON text, so 12.5 gives "12.5",
// and a string such as "+5" is kept as written rather than parsed as a number.
TEST(ArgText, NumbersAndBooleansBecomeTheirText) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {R"({"text":true})", "true"}, {R"({"text":7})", "7"}, {R"({"text":12.5})", "12.5"}, {R"({"text":"+5"})", "+5"}};
  for (const auto& [args, text] : rows) EXPECT_EQ(arg_text(*base::json::parse_strict(args)), text) << args;
  // Null is refused, and error_reply_json renders that error in the same invalid_args shape the
  // table rows expect.
  const auto null = arg_text(base::json::Value{{"text", nullptr}});
  ASSERT_FALSE(null);
  EXPECT_EQ(base::json::dump_compact(error_reply_json(null.error())),
            R"({"code":"invalid_args","detail":"got null","error":"argument text must be a string or a number","ok":false})");
}

}  // namespace
}  // namespace station
