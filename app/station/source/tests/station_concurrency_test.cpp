// Cell edits, add_pose and delete_pose in one group, walks, and readers of
// the shared record and the pose table, all at once on one station: the file
// always reads as a valid configuration, every reported edit is in it, and
// no deleted pose comes back. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "app/station/source/tests/toml_reread.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::toml_document;

using StationConcurrency = testing::SimStation;

TEST_F(StationConcurrency, EditsWalksAndReadersAtOnce) {
  constexpr int kRounds = 25;
  auto station = open();
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  std::atomic<bool> done{false};
  std::atomic<int> invalid_reads{0};
  std::vector<int> reported_j1;          // the editor's reported values, in order
  std::vector<std::string> added, deleted;

  std::thread editor([&] {
    for (int i = 0; i < kRounds; ++i) {
      const int value = 1000 + i;
      auto reply = station->command(command::set_axis, Value{{"movement", "near"},
                                                             {"pose", "center"},
                                                             {"joint", "j1"},
                                                             {"text", std::to_string(value)}});
      if (reply && (*reply)["changed"] == true) reported_j1.push_back((*reply)["after"].get<int>());
    }
  });
  // Structural edits are refused while a cell walk holds the arm: retried
  // until the walk is over.
  const auto until_free = [&](StationCommand command, const Value& args) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto reply = station->command(command, args);
      if (reply || reply.error().code() != "arm_busy") return reply.has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  std::thread structure([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string pose = fmt::format("extra{}", i);
      if (until_free(command::add_pose, Value{{"movement", "near"}, {"pose", pose}, {"from", "up"}})) {
        added.push_back(pose);
      }
      if (i % 2 == 0 && until_free(command::delete_pose, Value{{"movement", "near"}, {"pose", pose}})) {
        deleted.push_back(pose);
      }
    }
  });
  std::thread walker([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)station->command(command::nudge_to, Value{{"movement", "near"}, {"pose", i % 2 ? "up" : "center"},
                                                     {"walk", true}});
      std::this_thread::yield();
    }
  });
  std::thread readers([&] {
    while (!done) {
      {
        const auto read = station->read_pose_table();
        for (const PoseRow& row : read.table.rows) EXPECT_EQ(row.movement, "near");
      }
      (void)station->activity();
      (void)station->snapshot();
      (void)station->log_lines();
      if (!read_station_config(config)) ++invalid_reads;
    }
  });
  editor.join();
  structure.join();
  walker.join();
  done = true;
  readers.join();

  EXPECT_EQ(invalid_reads.load(), 0);
  const Value document = toml_document(config);
  ASSERT_TRUE(document.is_object()) << "tomllib refused the file";
  const Value& near = document["movements"][0];
  ASSERT_FALSE(reported_j1.empty());
  EXPECT_EQ(near["center"][0], reported_j1.back());
  for (const std::string& pose : added) {
    const bool gone = std::find(deleted.begin(), deleted.end(), pose) != deleted.end();
    EXPECT_EQ(near.contains(pose), !gone) << pose;
  }
  EXPECT_EQ(added.size(), static_cast<std::size_t>(kRounds));
  // The pose table agrees with the file.
  const auto read = station->read_pose_table();
  for (const std::string& pose : deleted) {
    EXPECT_TRUE(std::none_of(read.table.rows.begin(), read.table.rows.end(),
                             [&](const PoseRow& row) { return row.pose == pose; }))
        << pose;
  }
}

}  // namespace
}  // namespace station
