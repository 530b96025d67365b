#pragma once
// The discovery rigs. FakeNetTools puts a fake ip and/or nmcli first on PATH
// (answers per exact argv, an argv log, knobs); UsbBoardLink builds the real
// thing in the test's namespaces: a veth pair whose host end is named like a
// USB NIC, its peer in a second network namespace at the board's address, and
// a fake NIC class directory that leads to the board's USB serial.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fake_board/rig_files.h"

namespace fake_board {

inline constexpr std::string_view kBoardNic = "enx02aabbccddee";
inline constexpr std::string_view kBoardSerial = "KVZ0011223344556677";
inline constexpr std::string_view kBoardLinkAddress = "10.215.214.1";

class FakeNetTools {
 public:
  FakeNetTools() = default;
  FakeNetTools(const FakeNetTools&) = delete;
  FakeNetTools& operator=(const FakeNetTools&) = delete;
  ~FakeNetTools() { remove_rig_dir(root_); }
  // Which fakes go first on PATH; the others stay the real ones. The rig's
  // folder is made under `scratch_parent` instead of the build tree's
  // scratch root when given.
  std::expected<void, std::string> start(bool fake_ip, bool fake_nmcli,
                                         const std::optional<std::filesystem::path>& scratch_parent = std::nullopt);
  const std::filesystem::path& root() const { return root_; }

  // The fake ip answers `arguments` (without "ip") with `output` and `status`
  // after `pause_seconds`.
  void answer_ip(std::string_view arguments, std::string_view output, int status = 0, double pause_seconds = 0);
  // A knob of the fake nmcli (see host_bin/nmcli/nmcli).
  void set_nmcli_knob(std::string_view name, std::string_view content = {}) const;
  std::vector<std::vector<std::string>> argv_records() const { return read_argv_log(root_ / "argv.log"); }

 private:
  std::filesystem::path root_;
  int fixtures_ = 0;
  std::optional<EnvironmentChange> state_, on_path_;  // LQ_FAKE_NET, the fakes
};

class UsbBoardLink {
 public:
  UsbBoardLink() = default;
  UsbBoardLink(const UsbBoardLink&) = delete;
  UsbBoardLink& operator=(const UsbBoardLink&) = delete;
  ~UsbBoardLink();

  std::expected<void, std::string> start();
  // A process in the board's network namespace (for FakeBoardOptions::netns_pid).
  pid_t board_netns_pid() const { return holder_.pid(); }
  // The fake /sys/class/net: <nic>/device links to a USB interface directory
  // whose parent holds "serial".
  std::filesystem::path nic_class_dir() const { return root_ / "class_net"; }

 private:
  std::filesystem::path root_;
  RigProcess holder_;
};

}  // namespace fake_board
