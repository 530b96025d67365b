/*
 * Builds the two discovery rigs. FakeNetTools makes a rig folder holding an empty argv log and a
 * bin folder of links to the fake ip and nmcli from the source tree's host_bin. It then exports
 * LQ_FAKE_NET and puts that bin folder first on PATH, and answer_ip adds rows to ip.table, each
 * naming its own output file. UsbBoardLink starts a child in a new network namespace and waits
 * until that namespace differs from ours. It then makes a veth pair across the two, addresses the
 * far end, and builds a fake NIC class tree beside it.
 */
#include "tools/fake_board/net_rig.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/result.h"
#include "tests/support/source_path.h"
#include "tools/fake_board/scratch_root.h"

namespace fake_board {
namespace {

namespace fs = std::filesystem;
const fs::path kHostBinDir = lq::testing::source_path("tools/fake_board/host_bin");

}  // namespace

std::expected<void, std::string> FakeNetTools::start(bool fake_ip, bool fake_nmcli,
                                                     const std::optional<fs::path>& scratch_parent) {
  // The fakes go on PATH through links in the rig's own folder, so that
  // folder is the only one PATH has to carry.
  const fs::path parent = scratch_parent ? *scratch_parent : rig_scratch_root();
  // With `false` only a ":" is refused, since this folder goes on PATH but into no ssh
  // configuration.
  TRY(check_rig_folder("the discovery rig", parent, false));
  root_ = TRY(make_rig_dir("net", parent));
  TRY(write_text(root_ / "argv.log", ""));
  std::error_code error;
  fs::create_directory(root_ / "bin", error);
  // The fakes share one error code: once creating bin or a link fails, later links are not tried.
  // Each fake lives at host_bin/<name>/<name>.
  for (const auto& [wanted, name] : {std::pair{fake_ip, "ip"}, std::pair{fake_nmcli, "nmcli"}}) {
    if (wanted && !error) fs::create_symlink(kHostBinDir / name / name, root_ / "bin" / name, error);
  }
  if (error) return std::unexpected("cannot link the fake tools into " + root_.string() + ": " + error.message());
  state_ = EnvironmentChange::set("LQ_FAKE_NET", root_.string());
  on_path_ = EnvironmentChange::prepend_path(root_ / "bin");
  return {};
}

void FakeNetTools::answer_ip(std::string_view arguments, std::string_view output, int status, double pause_seconds) {
  // The counter gives every answer its own file: ip-output-0, ip-output-1, and so on.
  const fs::path file = root_ / fmt::format("ip-output-{}", fixtures_++);
  (void)write_text(file, output);
  // One tab-separated row: answer_ip("link show", "x", 1, 0.5) appends
  // "1\t0.5\t<root>/ip-output-0\tlink show".
  const std::string line = fmt::format("{}\t{}\t{}\t{}\n", status, pause_seconds, file.string(), arguments);
  // Before the first answer ip.table does not exist and reads as empty, so the table starts with
  // this row.
  std::string table = read_text(root_ / "ip.table");
  (void)write_text(root_ / "ip.table", table + line);
}

void FakeNetTools::set_nmcli_knob(std::string_view name, std::string_view content) const {
  (void)write_text(root_ / "nmcli" / name, content);
}

UsbBoardLink::~UsbBoardLink() {
  // Killing the holder ends the board's namespace and with it the veth pair, so the host end may
  // already be gone; the result of the delete is discarded.
  holder_.stop();
  (void)run_checked({"ip", "link", "del", std::string(kBoardNic)});
  remove_rig_dir(root_);
}

std::expected<void, std::string> UsbBoardLink::start() {
  root_ = TRY(make_rig_dir("link"));
  // The second network namespace lives as long as this child.
  holder_ = TRY(RigProcess::start({"unshare", "--net", "sleep", "infinity"}, root_ / "holder.log"));
  // Compare a link such as /proc/<pid>/ns/net with the link of this process's own namespace.
  const std::string netns = fmt::format("/proc/{}/ns/net", holder_.pid());
  // unshare enters the new namespace only before it execs sleep, so poll up to 200 times, 10 ms
  // apart (about 2 s), until the child's namespace link differs from ours.
  for (int i = 0; i < 200; ++i) {
    if (run_checked({"sh", "-c", fmt::format("[ \"$(readlink {})\" != \"$(readlink /proc/self/ns/net)\" ]", netns)}))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The peer end, board0, is created straight inside the holder's namespace, chosen by its pid.
  TRY(run_checked({"ip", "link", "add", std::string(kBoardNic), "type", "veth", "peer", "name", "board0", "netns",
                   std::to_string(holder_.pid())}));
  TRY(run_checked({"ip", "link", "set", std::string(kBoardNic), "up"}));
  const std::string enter = "--net=" + netns;
  TRY(run_checked({"nsenter", enter, "ip", "link", "set", "lo", "up"}));
  // Inside the board's namespace, with the board address on a /24.
  TRY(run_checked({"nsenter", enter, "ip", "addr", "add", std::string(kBoardLinkAddress) + "/24", "dev", "board0"}));
  TRY(run_checked({"nsenter", enter, "ip", "link", "set", "board0", "up"}));

  // <class>/<nic>/device -> usb/1-1/1-1:1.0, and usb/1-1/serial.
  const fs::path usb_device = root_ / "usb" / "1-1";
  // write_text also creates usb/1-1.
  TRY(write_text(usb_device / "serial", std::string(kBoardSerial) + "\n"));
  std::error_code error;
  fs::create_directories(usb_device / "1-1:1.0", error);
  fs::create_directories(nic_class_dir() / kBoardNic, error);
  fs::create_directory_symlink(usb_device / "1-1:1.0", nic_class_dir() / kBoardNic / "device", error);
  if (error) return std::unexpected("cannot build the fake NIC class directory: " + error.message());
  return {};
}

}  // namespace fake_board
