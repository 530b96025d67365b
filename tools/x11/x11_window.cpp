#include "tools/x11/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <utility>
#include <vector>

namespace lq_x11 {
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

// Without a window manager, top-level windows are children of the root; with
// one, they sit inside its frames.
std::optional<Window> find_under(Display* display, Window under, std::string_view title) {
  if (auto own = window_title(display, under); own && *own == title && is_viewable(display, under)) return under;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) found = find_under(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::expected<Connection, std::string> Connection::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::unexpected(std::string("cannot open the display"));
  XSetErrorHandler(ignore_x_errors);
  return Connection(display);
}

Connection::Connection(Connection&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

Connection::~Connection() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<Window> find_window(Display* display, std::string_view title) {
  return find_under(display, DefaultRootWindow(display), title);
}

std::expected<void, std::string> save_png(Display* display, Window window, const std::string& path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return std::unexpected(std::string("the window is gone"));
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::unexpected(std::string("cannot read the window's pixels"));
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
  if (!png_image_write_to_file(&png, path.c_str(), 0, rows.data(), 0, nullptr)) {
    return std::unexpected("cannot write " + path + ": " + png.message);
  }
  return {};
}

std::expected<void, std::string> click(Display* display, Window window, int x, int y) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    return std::unexpected(std::string("the X server has no XTEST extension"));
  }
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child)) {
    return std::unexpected(std::string("the window is gone"));
  }
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  return {};
}

}  // namespace lq_x11
