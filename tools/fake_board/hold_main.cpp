// Holds a fake board up for process-level tests until SIGTERM or SIGINT:
//   rig_launcher.sh lq_fake_board_hold [--usb-link]
// Prints "LQ_BOARD_ROOT=…", "LQ_BOARD_TARGET=…", "PATH=…" (wrappers first) and
// with --usb-link "LQ_NIC_CLASS_DIR=…", then "ready", and sleeps.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tools/fake_board/fake_board.h"
#include "tools/fake_board/net_rig.h"
#include "tools/fake_board/rig_guard.h"

int main(int argc, char** argv) {
  const bool usb_link = argc > 1 && std::string_view(argv[1]) == "--usb-link";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto decision = fake_board::decide_rig();
  if (decision.verdict != fake_board::RigVerdict::run) {
    std::fprintf(stderr, "lq_fake_board_hold: %s\n", decision.reason.c_str());
    return decision.verdict == fake_board::RigVerdict::skip ? 77 : 1;
  }
  fake_board::UsbBoardLink link;
  fake_board::FakeBoardOptions options;
  if (usb_link) {
    if (auto ok = link.start(); !ok) {
      std::fprintf(stderr, "lq_fake_board_hold: %s\n", ok.error().c_str());
      return 1;
    }
    options.address = std::string(fake_board::kBoardLinkAddress);
    options.netns_pid = link.board_netns_pid();
  }
  fake_board::FakeBoard board;
  if (auto ok = board.start(options); !ok) {
    std::fprintf(stderr, "lq_fake_board_hold: %s\n", ok.error().c_str());
    return 1;
  }
  std::printf("LQ_BOARD_ROOT=%s\nLQ_BOARD_TARGET=%s\nPATH=%s\n", board.root().c_str(), board.target().c_str(),
              std::getenv("PATH"));
  if (usb_link) std::printf("LQ_NIC_CLASS_DIR=%s\n", link.nic_class_dir().c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  // SIGTERM or SIGINT end the hold through the destructors, which stop sshd
  // and remove the rig's files.
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
