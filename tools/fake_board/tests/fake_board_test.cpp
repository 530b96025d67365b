// The rigs themselves, driven through the product's real RemoteShell and
// RemoteCopy: a file lands on the board with its digest, restarts detach,
// host keys stay strict, and the discovery rig answers only what it knows.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/station/deploy/deploy_transport.h"
#include "app/station/deploy/remote_shell.h"
#include "tools/fake_board/fake_board.h"
#include "tools/fake_board/net_rig.h"
#include "tools/fake_board/rig_guard.h"

namespace fake_board {
namespace {

namespace fs = std::filesystem;
using station::deploy::CommandOutput;
using station::deploy::SystemRemoteCopy;
using station::deploy::SystemRemoteShell;

class FakeBoardTest : public testing::Test {
 protected:
  void SetUp() override {
    LQ_REQUIRE_RIG();
    auto started = board_.start();
    ASSERT_TRUE(started) << started.error();
  }

  CommandOutput ssh(std::string_view command, bool background = false, double timeout = 20) {
    return shell_.run(board_.target(), command, timeout, background);
  }

  // Polls the pid query until it differs from `old` (the restart is async).
  std::string wait_for_new_pids(const std::string& old) {
    for (int i = 0; i < 100; ++i) {
      const auto now = ssh(station::deploy::pid_query_text()).stdout_text;
      if (!now.empty() && now != old) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return old;
  }

  FakeBoard board_;
  SystemRemoteShell shell_;
  SystemRemoteCopy copy_;
};

TEST_F(FakeBoardTest, CopyLandsInTheBoardTreeWithItsDigest) {
  const fs::path local = board_.root() / "upload.bin";
  ASSERT_TRUE(write_text(local, "calibration bytes\n"));
  const std::string staging = "/opt/lumiquart-r7x2/staging";
  ASSERT_EQ(ssh("mkdir -p " + staging).status, 0);
  const auto copied = copy_.copy(board_.target(), local.string(), staging + "/upload.bin", 20);
  ASSERT_EQ(copied.status, 0) << copied.stderr_text;
  EXPECT_EQ(read_text(board_.board_path(staging + "/upload.bin")), "calibration bytes\n");
  const auto remote = ssh("cd " + staging + " && sha256sum upload.bin");
  ASSERT_EQ(remote.status, 0) << remote.stderr_text;
  const auto here = run_checked({"sha256sum", local.string()});
  ASSERT_TRUE(here);
  EXPECT_EQ(remote.stdout_text.substr(0, 64), here->substr(0, 64));

  // The wrappers logged exactly the lists the product built.
  const auto records = board_.argv_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], station::deploy::ssh_arguments(board_.target(), "mkdir -p " + staging, false));
  EXPECT_EQ(records[1], station::deploy::scp_arguments(board_.target(), local.string(), staging + "/upload.bin"));
}

TEST_F(FakeBoardTest, HeldBackgroundRestartReturnsAtOnceThenReplacesTheApp) {
  const auto before = ssh(station::deploy::pid_query_text());
  ASSERT_EQ(before.status, 0);
  ASSERT_TRUE(before.stdout_text.ends_with(",")) << before.stdout_text;
  ASSERT_TRUE(board_.hold_restarts());
  const auto started = ssh("systemctl restart stereo-pipeline.service", true);
  EXPECT_EQ(started.status, 0) << started.stderr_text;
  EXPECT_EQ(ssh(station::deploy::pid_query_text()).stdout_text, before.stdout_text);
  board_.release_restart();
  const auto after = wait_for_new_pids(before.stdout_text);
  EXPECT_NE(after, before.stdout_text);
  EXPECT_TRUE(after.ends_with(","));
  EXPECT_EQ(board_.restarted_units(), std::vector<std::string>{"stereo-pipeline.service"});
}

TEST_F(FakeBoardTest, ForegroundRestartDoesNotHoldTheSession) {
  const auto before = ssh(station::deploy::pid_query_text()).stdout_text;
  const auto restarted = ssh("systemctl restart lumiquart-r7x2", false, 10);
  EXPECT_EQ(restarted.status, 0) << restarted.stderr_text;
  EXPECT_NE(wait_for_new_pids(before), before);
  board_.set_knob("restart_fail");
  EXPECT_EQ(ssh("systemctl restart lumiquart-r7x2").status, 1);
  board_.set_knob("unit_state", "failed");
  const auto unit = ssh(station::deploy::unit_query_text("stereo-pipeline.service"));
  EXPECT_EQ(unit.status, 3);
  EXPECT_EQ(unit.stdout_text, "failed\n");
}

TEST_F(FakeBoardTest, HostKeysStayStrict) {
  const auto foreign = board_.foreign_known_hosts_line();
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(write_text(board_.known_hosts(), *foreign));
  const auto changed = ssh("true");
  EXPECT_EQ(changed.status, 255);
  EXPECT_EQ(station::deploy::output_summary(changed),
            "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @");

  ASSERT_TRUE(write_text(board_.known_hosts(), ""));
  const auto unknown = ssh("true");
  EXPECT_EQ(unknown.status, 255);
  EXPECT_TRUE(station::deploy::output_summary(unknown).starts_with("No ED25519 host key is known for"))
      << unknown.stderr_text;

  board_.stop();
  EXPECT_EQ(ssh("true").status, 255);
}

TEST_F(FakeBoardTest, ShimKnobs) {
  const std::string data(kBoardDataDir);
  board_.set_knob("sha256_spoil", "manifest.json");
  const auto sums = ssh("cd " + data + " && sha256sum stereo_calib.ini manifest.json");
  EXPECT_EQ(sums.status, 0);
  EXPECT_NE(sums.stdout_text.find(std::string(64, '0') + "  manifest.json"), std::string::npos) << sums.stdout_text;
  EXPECT_EQ(sums.stdout_text.find(std::string(64, '0') + "  stereo_calib.ini"), std::string::npos);

  board_.set_knob("cp_fail", "manifest.json");
  board_.set_knob("mv_fail", "stereo_calib.ini");
  EXPECT_EQ(ssh("cp " + data + "/manifest.json /tmp/").status, 1);
  EXPECT_EQ(ssh("cp " + data + "/stereo_calib.ini /tmp/").status, 0);
  EXPECT_EQ(ssh("mv /tmp/stereo_calib.ini /tmp/x").status, 1);
  EXPECT_TRUE(fs::exists(board_.board_path("/tmp/stereo_calib.ini")));

  board_.set_knob("is_active_fail");
  EXPECT_EQ(ssh(station::deploy::unit_query_text("stereo-pipeline.service")).status, 1);

  const auto before = ssh(station::deploy::pid_query_text()).stdout_text;
  board_.set_knob("restart_keep_pids");
  board_.set_knob("restart_delay", "0.2");
  EXPECT_EQ(ssh("systemctl restart stereo-pipeline.service").status, 0);
  EXPECT_EQ(ssh(station::deploy::pid_query_text()).stdout_text, before);
  EXPECT_EQ(ssh("systemctl restart other.service").status, 5);
}

// Covers a folder, in this mount namespace only, with a tmpfs that shows
// every entry of the real one (as the launcher does for /root): what a test
// makes at its top level lives and dies with the namespace, however the test
// ends, and never lands in the host's folder.
class FolderShadow {
 public:
  explicit FolderShadow(fs::path folder) : folder_(std::move(folder)) {}
  FolderShadow(const FolderShadow&) = delete;
  FolderShadow& operator=(const FolderShadow&) = delete;
  ~FolderShadow() {
    if (covered_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  std::expected<void, std::string> cover() {
    struct stat folder_stat {};
    if (::stat(folder_.c_str(), &folder_stat) != 0) return std::unexpected("cannot stat " + folder_.string());
    // The launcher's own /run: the real folder stays reachable there while
    // its entries are bound in.
    std::string holding = "/run/lq-shadow-XXXXXX";
    if (::mkdtemp(holding.data()) == nullptr) return std::unexpected(std::string("cannot make ") + holding);
    const auto release = [&] {
      ::umount2(holding.c_str(), MNT_DETACH);
      ::rmdir(holding.c_str());
    };
    if (::mount(folder_.c_str(), holding.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      release();
      return std::unexpected("cannot bind " + folder_.string());
    }
    const std::string data = fmt::format("mode={:o},uid={},gid={}", folder_stat.st_mode & 07777, folder_stat.st_uid,
                                         folder_stat.st_gid);
    if (::mount("lq-shadow", folder_.c_str(), "tmpfs", 0, data.c_str()) != 0) {
      release();
      return std::unexpected("cannot cover " + folder_.string());
    }
    covered_ = true;
    std::error_code error;
    for (fs::directory_iterator it(holding, error), end; !error && it != end; it.increment(error)) {
      const fs::path source = it->path();
      const fs::path target = folder_ / source.filename();
      std::error_code step;
      const auto kind = fs::symlink_status(source, step).type();
      bool shown = !step;
      if (shown && kind == fs::file_type::symlink) {
        fs::copy_symlink(source, target, step);
        shown = !step;
      } else if (shown) {
        if (kind == fs::file_type::directory) {
          fs::create_directory(target, step);
        } else {
          const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
        }
        shown = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
      }
      // Others' entries come and go in a shared folder: one that went away
      // meanwhile is simply not shown.
      if (!shown && fs::exists(fs::symlink_status(source, step))) {
        release();
        return std::unexpected("cannot show " + source.string() + " in the covered " + folder_.string());
      }
      if (!shown) fs::remove(target, step);
    }
    release();
    if (error) return std::unexpected("cannot list " + folder_.string() + ": " + error.message());
    return {};
  }

 private:
  fs::path folder_;
  bool covered_ = false;
};

// A clone under /tmp, /root or /opt puts the scratch tree where the board
// mounts its own /tmp, /root and /opt, and a clone's folder may hold spaces,
// apostrophes and what a shell or ssh would read otherwise: the board still
// finds its sshd configuration, keys and shims. The places live only in this
// test's mount namespace.
TEST(FakeBoardPlaces, ScratchTreeUnderTheBoardsOwnFoldersAndAwkwardNames) {
  LQ_REQUIRE_RIG();
  for (const char* parent : {"/tmp", "/root", "/opt"}) {
    if (!fs::is_directory(parent)) continue;
    FolderShadow shadow(parent);
    const auto covered = shadow.cover();
    ASSERT_TRUE(covered) << covered.error();
    for (const char* name : {"lq-rig-place-", "lq rig place's #=&;(x)! "}) {
      std::string place = std::string(parent) + "/" + name + "XXXXXX";
      SCOPED_TRACE(place);
      ASSERT_NE(::mkdtemp(place.data()), nullptr);
      FakeBoard board;
      auto started = board.start({.scratch_parent = fs::path(place)});
      ASSERT_TRUE(started) << started.error();
      const auto out = SystemRemoteShell().run(
          board.target(), "cat /opt/lumiquart-r7x2/current/data/manifest.json && systemctl is-active x", 20, false);
      EXPECT_EQ(out.status, 0) << out.stderr_text;
      EXPECT_EQ(out.stdout_text, "old manifest.json\nactive\n");
    }
  }
}

// What the rig's ssh configuration or PATH cannot carry is refused before
// anything is made, naming the folder; the discovery rig, which writes no ssh
// configuration, refuses only what PATH cannot carry.
TEST(FakeBoardPlaces, FoldersTheRigCannotCarryAreRefusedAtOnce) {
  LQ_REQUIRE_RIG();
  const auto base = make_rig_dir("refused");
  ASSERT_TRUE(base) << base.error();
  struct Case {
    std::string name, what;
    bool splits_path;
  };
  const std::vector<Case> cases = {
      {"a\"b", "\"\"\"", false},    {"a\\b", "\"\\\"", false}, {"100%", "\"%\"", false},
      {"a${HOME}", "\"$\"", false}, {"a:b", "\":\"", true},    {"a\nb", "a control character", false},
  };
  const std::string path_before = std::getenv("PATH");
  for (const auto& [name, what, splits_path] : cases) {
    SCOPED_TRACE(name);
    const fs::path folder = *base / name;
    std::string shown = folder.string();
    if (const auto at = shown.find('\n'); at != std::string::npos) shown.replace(at, 1, "\\x0a");
    const auto refusal = [&](std::string_view rig) {
      return fmt::format(
          "{} cannot start under {}: the path holds {}, which {} cannot carry; make the clone (or its build folder) "
          "in a folder whose path has none",
          rig, shown, what, splits_path ? "PATH" : "the rig's ssh configuration");
    };
    FakeBoard board;
    const auto started = board.start({.scratch_parent = folder});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), refusal("the board rig"));
    EXPECT_FALSE(fs::exists(folder));

    FakeNetTools tools;
    const auto tools_started = tools.start(true, true, folder);
    if (splits_path) {
      ASSERT_FALSE(tools_started);
      EXPECT_EQ(tools_started.error(), refusal("the discovery rig"));
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(std::getenv("PATH"), path_before);
    } else {
      EXPECT_TRUE(tools_started) << tools_started.error();
    }
  }
  remove_rig_dir(*base);
}

// The rigs put back what they changed in this process's environment, in
// whichever order they end: the cases of one program (as the sanitizer build
// runs a suite) each start from the environment the last one found. Meanwhile
// LQ_FAKE_NET names the latest discovery rig still running.
TEST(RigEnvironment, RigsLeaveTheEnvironmentAsTheyFoundIt) {
  LQ_REQUIRE_RIG();
  const auto environment = [] {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
    std::sort(variables.begin(), variables.end());
    return variables;
  };
  const std::vector<std::string> before = environment();
  // The variables as they were and as they are, of those that differ.
  const auto changes = [&] {
    const std::vector<std::string> now = environment();
    std::vector<std::string> differing;
    std::set_symmetric_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(differing));
    return differing;
  };
  const auto fake_net = [] {
    const char* value = std::getenv("LQ_FAKE_NET");
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> fake_net_before = fake_net();
  // The board, then two discovery rigs, start; they end in each order.
  const std::vector<std::string> names = {"the board", "the first discovery rig", "the second discovery rig"};
  const std::vector<std::vector<int>> endings = {{2, 1, 0}, {0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}};
  for (const auto& ending : endings) {
    std::string order;
    for (const int rig : ending) order += (order.empty() ? "" : ", then ") + names[rig];
    SCOPED_TRACE("ending: " + order);
    {
      std::optional<FakeBoard> board(std::in_place);
      const auto board_started = board->start();
      ASSERT_TRUE(board_started) << board_started.error();
      std::vector<std::optional<FakeNetTools>> tools(2);
      for (auto& rig : tools) {
        const auto started = rig.emplace().start(true, true);
        ASSERT_TRUE(started) << started.error();
      }
      EXPECT_FALSE(changes().empty());
      for (const int rig : ending) {
        if (rig == 0) board.reset();
        else tools[rig - 1].reset();
        std::optional<std::string> latest = fake_net_before;
        for (const auto& running : tools) {
          if (running) latest = running->root().string();
        }
        EXPECT_EQ(fake_net(), latest) << "after " << names[rig] << " ended";
      }
    }
    EXPECT_EQ(changes(), std::vector<std::string>{});
  }
}

TEST(RigGuard, RefusesTheRecordedNamespace) {
  char link[128] = {};
  ASSERT_GT(::readlink("/proc/self/ns/net", link, sizeof link - 1), 0);
  EXPECT_FALSE(check_rig_namespace(link));
  EXPECT_FALSE(check_rig_namespace(""));
  EXPECT_TRUE(check_rig_namespace("net:[1]"));
}

TEST(DiscoveryRig, FakeIpAnswersItsFixtureOnly) {
  LQ_REQUIRE_RIG();
  FakeNetTools tools;
  const auto tools_started = tools.start(true, true);
  ASSERT_TRUE(tools_started) << tools_started.error();
  tools.answer_ip("-j -d addr show", "[]\n");
  station::deploy::SystemLocalCommand local;
  const auto known = local.run({"ip", "-j", "-d", "addr", "show"}, 10);
  EXPECT_EQ(known.status, 0);
  EXPECT_EQ(known.stdout_text, "[]\n");
  const auto unknown = local.run({"ip", "-j", "addr", "show"}, 10);
  EXPECT_EQ(unknown.status, 99);
  EXPECT_EQ(unknown.stderr_text, "fake ip: no fixture for: ip -j addr show\n");
  const auto nmcli = local.run({"nmcli", "device", "connect", "eth9"}, 10);
  EXPECT_NE(nmcli.status, 0);
  const auto records = tools.argv_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2], (std::vector<std::string>{"nmcli", "device", "connect", "eth9"}));
}

TEST(DiscoveryRig, BoardAcrossTheUsbLink) {
  LQ_REQUIRE_RIG();
  UsbBoardLink link;
  auto linked = link.start();
  ASSERT_TRUE(linked) << linked.error();
  FakeBoard board;
  auto started = board.start({.address = std::string(kBoardLinkAddress), .netns_pid = link.board_netns_pid()});
  ASSERT_TRUE(started) << started.error();

  // The serial is reached through the device link; a lexical ".." misses it.
  station::deploy::SystemTextFileReader reader;
  const auto nic_dir = link.nic_class_dir() / kBoardNic;
  EXPECT_EQ(reader.read_or_empty(nic_dir.string() + "/device/../serial"), std::string(kBoardSerial) + "\n");
  EXPECT_EQ(reader.read_or_empty((nic_dir / "device/../serial").lexically_normal().string()), "");

  ASSERT_TRUE(run_checked({"ip", "addr", "add", "10.215.214.2/24", "dev", std::string(kBoardNic)}));
  SystemRemoteShell shell;
  const auto reached = shell.run(board.target(), "echo reached", 20, false);
  EXPECT_EQ(reached.status, 0) << reached.stderr_text;
  EXPECT_EQ(reached.stdout_text, "reached\n");
}

}  // namespace
}  // namespace fake_board
