// Discovery through the real LocalCommand against the fake ip/nmcli on PATH,
// and end to end on a real veth link to a board in another namespace.

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/station/deploy/deploy_transport.h"
#include "app/station/deploy/discovery.h"
#include "tools/fake_board/fake_board.h"
#include "tools/fake_board/net_rig.h"
#include "tools/fake_board/rig_guard.h"

namespace station::deploy {
namespace {

using Args = std::vector<std::string>;
// Runs host-address setup and board discovery against the real process runner and file reader,
// with fake ip and nmcli programs on PATH that record each argv and answer from scripted text or
// knobs. The first two tests check the exact command sequence and the failure texts when nmcli
// refuses, is absent, or hangs. The last test builds a veth link to a board in another network
// namespace, discovers it with the real clock, and reaches it over a remote shell. Each test first
// calls LQ_REQUIRE_RIG.
const std::string kNic(fake_board::kBoardNic);

// Pairs real command and file services with a manual clock, so that discovery's waits advance
// simulated time instead of sleeping.
struct Services {
  SystemLocalCommand local;
  SystemTextFileReader files;
  base::ManualClock manual;
  ClockDeployClock clock{manual};
  // The class directory defaults to the host's real /sys/class/net.
  DiscoveryServices get(std::string class_dir = "/sys/class/net") { return {local, files, clock, class_dir}; }
};

TEST(DiscoveryPrograms, ExactListsThroughTheFakes) {
  LQ_REQUIRE_RIG();
  fake_board::FakeNetTools tools;
  const auto tools_started = tools.start(true, true);
  ASSERT_TRUE(tools_started) << tools_started.error();
  // The NIC reports no addresses, so setup cannot stop early and has to go through nmcli and then
  // ip.
  tools.answer_ip("-j -d addr show dev " + kNic, R"([{"ifname":")" + kNic + R"(","addr_info":[]}])");
  tools.answer_ip("addr add 10.215.214.2/24 dev " + kNic, "", 2);
  // Makes the fake nmcli's connection add exit with 4, so the activation step is never reached.
  tools.set_nmcli_knob("add_status", "4");
  Services services;
  const auto failed = ensure_host_nic_address(services.get(), kNic, "10.215.214");
  ASSERT_FALSE(failed);
  // The number of address checks in the closing wait depends on the clock, so only that trailing
  // run is removed before the comparison.
  auto records = tools.argv_records();
  // Drop the repeated address checks of the final wait.
  while (!records.empty() && records.back() == Args{"ip", "-j", "-d", "addr", "show", "dev", kNic}) records.pop_back();
  // No connection up follows the failed add, and the direct ip addr add is tried last.
  EXPECT_EQ(records,
            (std::vector<Args>{
                {"ip", "-j", "-d", "addr", "show", "dev", kNic},
                {"nmcli", "device", "connect", kNic},
                {"ip", "-j", "-d", "addr", "show", "dev", kNic},
                {"nmcli", "-t", "-f", "NAME", "connection", "show"},
                {"nmcli", "connection", "add", "type", "ethernet", "con-name", "lumiquart-stereo-ncm", "ifname", kNic,
                 "ipv4.method", "manual", "ipv4.addresses", "10.215.214.2/24", "ipv4.never-default", "yes",
                 "ipv6.method", "disabled", "connection.autoconnect", "yes", "connection.autoconnect-priority", "100"},
                {"ip", "addr", "add", "10.215.214.2/24", "dev", kNic},
            }));
  // The nmcli failure line is built from the exit status and the fake's stderr text, and the
  // detail carries it.
  EXPECT_NE(failed.error().detail.find("returned 4: Error: Failed to add connection: Insufficient privileges."),
            std::string::npos)
      << failed.error().detail;
}

TEST(DiscoveryPrograms, MissingAndSlowNmcli) {
  LQ_REQUIRE_RIG();
  {
    fake_board::FakeNetTools tools;
    const auto tools_started = tools.start(true, false);
    ASSERT_TRUE(tools_started) << tools_started.error();
    // With an nmcli at /usr/bin, a PATH lookup could still find it, and the 127 path would not be
    // reached.
    if (::access("/usr/bin/nmcli", X_OK) == 0) GTEST_SKIP() << "nmcli is installed on this host";
    tools.answer_ip("-j -d addr show dev " + kNic, "[]");
    tools.answer_ip("addr add 10.215.214.2/24 dev " + kNic, "", 2);
    Services services;
    const auto failed = ensure_host_nic_address(services.get(), kNic, "10.215.214");
    ASSERT_FALSE(failed);
    // Exit 127 is reported with the runner's "cannot run" text in parentheses after the status.
    EXPECT_TRUE(failed.error().detail.starts_with("lease attempt: nmcli device connect " + kNic +
                                                  " returned 127 (cannot run nmcli: "))
        << failed.error().detail;
    EXPECT_NE(failed.error().detail.find("(is it not installed, or not on PATH?))"), std::string::npos);
  }
  {
    fake_board::FakeNetTools tools;
    const auto tools_started = tools.start(true, true);
    ASSERT_TRUE(tools_started) << tools_started.error();
    tools.answer_ip("-j -d addr show dev " + kNic, "[]");
    tools.answer_ip("addr add 10.215.214.2/24 dev " + kNic, "", 2);
    // The sleeping connect makes the runner stop nmcli at its 5 s limit and report status 124.
    tools.set_nmcli_knob("connect_mode", "sleep");
    tools.set_nmcli_knob("add_status", "4");
    Services services;
    const auto failed = ensure_host_nic_address(services.get(), kNic, "10.215.214");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().detail.starts_with("lease attempt: nmcli device connect " + kNic +
                                                  " returned 124 (nmcli timed out (5s))\n"))
        << failed.error().detail;
  }
}

TEST(DiscoveryKernel, AddsTheHostAddressAndFindsTheBoard) {
  LQ_REQUIRE_RIG();
  fake_board::UsbBoardLink link;
  auto linked = link.start();
  ASSERT_TRUE(linked) << linked.error();
  fake_board::FakeBoard board;
  // The board serves inside the link's other namespace, at the address the host side should find.
  auto started = board.start({.address = std::string(fake_board::kBoardLinkAddress), .netns_pid = link.board_netns_pid()});
  ASSERT_TRUE(started) << started.error();
  fake_board::FakeNetTools tools;
  const auto tools_started = tools.start(false, true);
  ASSERT_TRUE(tools_started) << tools_started.error();
  // Every nmcli call fails, so the host address has to come through the ip path.
  tools.set_nmcli_knob("fail_all");

  SystemLocalCommand local;
  SystemTextFileReader files;
  // A real clock here, since the link and the board need real time to answer the address checks.
  ClockDeployClock clock;
  const DiscoveryServices services{local, files, clock, link.nic_class_dir().string()};
  // An empty host with configuration allowed sends discovery through listing, selection and
  // host-address setup.
  const auto target = discover_board_target(services, "", true);
  ASSERT_TRUE(target) << std::get<DeployRefused>(target.error()).message << "\n"
                      << std::get<DeployRefused>(target.error()).detail;
  EXPECT_EQ(target->host, "10.215.214.1");
  EXPECT_FALSE(target->given);
  EXPECT_EQ(target->nic, kNic);
  EXPECT_EQ(target->host_address, "10.215.214.2");
  EXPECT_EQ(target->serial, fake_board::kBoardSerial);
  // A veth NIC reports the driver "veth", which stands in for a USB driver.
  EXPECT_EQ(target->driver, "veth");
  EXPECT_EQ(target->prefix_length, 24);

  SystemRemoteShell shell;
  // A successful echo shows that the derived host address reaches the board over the link.
  const auto reached = shell.run("root@" + target->host, "echo reached", 20, false);
  EXPECT_EQ(reached.status, 0) << reached.stderr_text;
  EXPECT_EQ(reached.stdout_text, "reached\n");
}

}  // namespace
}  // namespace station::deploy
