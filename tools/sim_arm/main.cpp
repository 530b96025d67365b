// sim-arm: a simulated Kelmor arm on a pseudo-terminal, to run by hand.
//   sim-arm [--cache-follows] [--failing-servo N] [--silent] [--link PATH]
// Prints the port path to give the station, then one line per request and
// the port's terminal settings each time they change.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/sim_arm/sim_arm.h"

namespace {

// The port's terminal settings as one line, printed whenever they change,
// so a whole-program test can see what the product set.
std::string settings_line(const termios& t) {
  const auto speed = [](speed_t code) -> std::string {
    return code == B1000000 ? "1000000" : fmt::format("code {}", static_cast<unsigned>(code));
  };
  return fmt::format("port settings: ispeed {} ospeed {} cs8 {} parenb {} cstopb {} crtscts {} clocal {} icanon {} "
                     "echo {} opost {} vmin {} vtime {}",
                     speed(cfgetispeed(&t)), speed(cfgetospeed(&t)), (t.c_cflag & CSIZE) == CS8 ? 1 : 0,
                     (t.c_cflag & PARENB) ? 1 : 0, (t.c_cflag & CSTOPB) ? 1 : 0, (t.c_cflag & CRTSCTS) ? 1 : 0,
                     (t.c_cflag & CLOCAL) ? 1 : 0, (t.c_lflag & ICANON) ? 1 : 0, (t.c_lflag & ECHO) ? 1 : 0,
                     (t.c_oflag & OPOST) ? 1 : 0, static_cast<int>(t.c_cc[VMIN]), static_cast<int>(t.c_cc[VTIME]));
}

int usage() {
  std::fputs("usage: sim-arm [--cache-follows] [--failing-servo N] [--silent] [--link PATH]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim_arm::Knobs knobs;
  std::string link;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cache-follows") {
      knobs.cache_follows_servos = true;
    } else if (arg == "--silent") {
      knobs.silent = true;
    } else if (arg == "--failing-servo" && i + 1 < argc) {
      knobs.failing_servo = std::atoi(argv[++i]);
    } else if (arg == "--link" && i + 1 < argc) {
      link = argv[++i];
    } else {
      return usage();
    }
  }

  // Block the stop signals first so sigwait gets them, not the threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto arm = sim_arm::SimArm::start();
  if (!arm) {
    fmt::print(stderr, "sim-arm: {}\n", arm.error());
    return 1;
  }
  (*arm)->set_knobs(knobs);
  if (!link.empty()) {
    std::error_code error;
    std::filesystem::remove(link, error);
    std::filesystem::create_symlink((*arm)->port_path(), link, error);
    if (error) fmt::print(stderr, "sim-arm: cannot link {}: {}\n", link, error.message());
  }
  fmt::print("simulated arm on {}\n", (*arm)->port_path());
  std::fflush(stdout);

  // Report requests as they come, until asked to stop.
  std::size_t shown = 0;
  std::string settings_shown;
  for (;;) {
    timespec tick{0, 100'000'000};
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
    if (const auto settings = (*arm)->port_settings()) {
      if (std::string line = settings_line(*settings); line != settings_shown) {
        fmt::print("{}\n", line);
        settings_shown = std::move(line);
      }
    }
    const auto requests = (*arm)->requests();
    for (; shown < requests.size(); ++shown) fmt::print("{}\n", sim_arm::describe_request(requests[shown]));
    std::fflush(stdout);
  }
  if (!link.empty()) {
    std::error_code error;
    std::filesystem::remove(link, error);
  }
  return 0;
}
