// lq-x11: wait for, close, photograph and click a top-level window by its title.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tools/x11/x11_window.h"

namespace {

int wait_for(Display* display, std::string_view title, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (lq_x11::find_window(display, title)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "lq-x11: no window titled \"%.*s\" within %.1f s\n", static_cast<int>(title.size()),
               title.data(), seconds);
  return 1;
}

int close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  return 0;
}

int report(const std::expected<void, std::string>& done) {
  if (done) return 0;
  std::fprintf(stderr, "lq-x11: %s\n", done.error().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: lq-x11 wait <title> <seconds> | close <title> | shot <title> <file.png> | "
               "click <title> <x> <y>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view verb = argv[1];
  const std::string_view title = argv[2];
  auto connection = lq_x11::Connection::open();
  if (!connection) {
    std::fprintf(stderr, "lq-x11: %s\n", connection.error().c_str());
    return 1;
  }
  Display* display = connection->display();
  if (verb == "wait" && argc == 4) return wait_for(display, title, std::atof(argv[3]));
  if (!((verb == "close" && argc == 3) || (verb == "shot" && argc == 4) || (verb == "click" && argc == 5))) {
    return usage();
  }
  const auto window = lq_x11::find_window(display, title);
  if (!window) {
    std::fprintf(stderr, "lq-x11: no window titled \"%s\"\n", argv[2]);
    return 1;
  }
  if (verb == "close") return close_window(display, *window);
  if (verb == "shot") return report(lq_x11::save_png(display, *window, argv[3]));
  return report(lq_x11::click(display, *window, std::atoi(argv[3]), std::atoi(argv[4])));
}
