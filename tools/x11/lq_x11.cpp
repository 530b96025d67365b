// lq-x11: wait for, close and photograph a top-level window by its title.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::optional<std::string> window_title(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Depth-first over the whole tree: without a window manager, top-level
// windows are children of the root; with one, they sit inside its frames.
std::optional<Window> find_window(Display* display, Window under, std::string_view title) {
  if (auto own = window_title(display, under); own && *own == title && is_viewable(display, under)) return under;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) found = find_window(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

int wait_for(Display* display, std::string_view title, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (find_window(display, DefaultRootWindow(display), title)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

int shoot(Display* display, Window window, const char* path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "lq-x11: cannot read the window's pixels\n");
    return 1;
  }
  const int width = image->width;
  const int height = image->height;
  std::vector<unsigned char> rows(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      unsigned char* out = &rows[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
      out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
      out[2] = static_cast<unsigned char>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
    }
  }
  XDestroyImage(image);

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&png, path, 0, rows.data(), 0, nullptr)) {
    std::fprintf(stderr, "lq-x11: cannot write %s: %s\n", path, png.message);
    return 1;
  }
  return 0;
}

// Windows come and go while the tree is walked (GTK maps and destroys helper
// windows during start-up); Xlib's default handler would end the program on
// the BadWindow that follows. The failing call returns its error status, and
// the walk simply skips that window.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

int usage() {
  std::fprintf(stderr,
               "usage: lq-x11 wait <title> <seconds> | close <title> | shot <title> <file.png>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view verb = argv[1];
  const std::string_view title = argv[2];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "lq-x11: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  int status = 0;
  if (verb == "wait" && argc == 4) {
    status = wait_for(display, title, std::atof(argv[3]));
  } else if ((verb == "close" && argc == 3) || (verb == "shot" && argc == 4)) {
    const auto window = find_window(display, DefaultRootWindow(display), title);
    if (!window) {
      std::fprintf(stderr, "lq-x11: no window titled \"%s\"\n", argv[2]);
      status = 1;
    } else {
      status = verb == "close" ? close_window(display, *window) : shoot(display, *window, argv[3]);
    }
  } else {
    status = usage();
  }
  XCloseDisplay(display);
  return status;
}
