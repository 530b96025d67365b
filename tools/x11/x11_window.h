#pragma once
// Finding, photographing and clicking a top-level window by its title on an
// X server, for whole-program tests under Xvfb (lq-x11, and test programs
// that take their own screenshots). Never linked into the product.

#include <X11/Xlib.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lq_x11 {

// An own connection to the display named by DISPLAY, closed when destroyed.
// X errors on it are ignored: windows come and go while the tree is walked
// (GTK maps and destroys helper windows during start-up), and Xlib's default
// handler would end the program on the BadWindow that follows.
class Connection {
 public:
  static std::expected<Connection, std::string> open();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();
  Display* display() const { return display_; }

 private:
  explicit Connection(Display* display) : display_(display) {}
  Display* display_;
};

// The first viewable window with that title, depth first from the root.
std::optional<Window> find_window(Display* display, std::string_view title);

// What the window shows, as an 8-bit RGB PNG.
std::expected<void, std::string> save_png(Display* display, Window window, const std::string& path);

// A left click at (x, y) of the window through the XTEST extension: the
// server delivers it as a user's click, which pages treat as a gesture.
std::expected<void, std::string> click(Display* display, Window window, int x, int y);

}  // namespace lq_x11
