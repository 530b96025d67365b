// The snapshot JSON: the stub's idle object with and without a camera link,
// the readout replacement, and the "poses" object.

#include "app/station/ipc/snapshot_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/station/source/stub_source.h"
#include "app/station/source/tests/fake_sources.h"
#include "tests/support/source_path.h"

namespace station {
namespace {

// Reads in binary mode so line endings are not translated, then strips trailing newlines, so a
// golden file may end with a newline and still match the compact dump.
std::string golden(const std::string& name) {
  std::ifstream in(lq::testing::source_path("app/station/ipc/tests/golden/" + name), std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A failed snapshot records the failure and returns an empty string, so the comparison that
// follows fails too instead of dereferencing an empty result.
std::string snapshot_text(StationSource& source) {
  auto json = station_snapshot_json(source);
  EXPECT_TRUE(json);
  return json ? base::json::dump_compact(*json) : std::string();
}

TEST(StationSnapshotJson, StubWithoutALink) {
  StubSource stub(nullptr);
  EXPECT_EQ(snapshot_text(stub), golden("stub_idle.json"));
}

TEST(StationSnapshotJson, StubWithALinkWhosePairIsLive) {
  auto link = std::make_shared<testing::FakeLink>();
  link->left = true;
  link->right = true;
  StubSource stub(link);
  // Depth mode must be set before the snapshot so the linked golden captures it along with both
  // live eyes.
  ASSERT_TRUE(stub.command(command::set_view_mode, base::json::Value{{"mode", "depth"}}));
  EXPECT_EQ(snapshot_text(stub), golden("stub_linked.json"));
}

class RowsSource final : public testing::RecordingSource {
 public:
  StationSnapshot snapshot() override {
    StationSnapshot out = idle_snapshot();
    out.readout = "read nothing";
    // Rows include a cell of -1, an empty status and a pose with no cells, edge cases the poses
    // golden pins down.
    out.poses = {
        {.movement = "near", .pose = "center", .cells = {2048, 2048, 2048, 2048, 2048, 1200}, .status = "", .running = false},
        {.movement = "near", .pose = "tilt", .cells = {-1, 0, 4095, 1, 2, 3}, .status = "captured", .running = true},
        {.movement = "far", .pose = "up", .cells = {}, .status = "", .running = false},
    };
    return out;
  }
  Capability capability() const override { return {.available = available, .simulated = true, .evidence = "E"}; }
  bool available = false;
};

TEST(StationSnapshotJson, PosesObjectAndTheReadout) {
  RowsSource source;
  auto json = station_snapshot_json(source);
  ASSERT_TRUE(json);
  // While the capability is unavailable, the readout is replaced by a text built from its
  // evidence; once available, the source's own readout passes through unchanged.
  EXPECT_EQ((*json)["readout"], "(Arm readout unavailable: E)");
  EXPECT_EQ(base::json::dump_compact((*json)["poses"]), golden("poses.json"));
  source.available = true;
  EXPECT_EQ((*station_snapshot_json(source))["readout"], "read nothing");
}

}  // namespace
}  // namespace station
