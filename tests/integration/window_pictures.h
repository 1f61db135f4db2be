// Pictures of the windows of an X display, and the page's one wide button found in them: how the
// tests of whole programs see the page and click in it. Apart from display_support.h, whose tests
// need no GTK; included after every header of our own (Xlib's macros must not meet our names).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/linux/glib_owner.h"

#include <gdk/gdkx.h>

namespace ordovane::display_test {

// Pictures of the windows of one X display, through a connection of this process's own, which is
// kept for the process's life (GDK closes it with the server).
class WindowPictures {
 public:
  explicit WindowPictures(std::string display) : display_(std::move(display)) {}

  // The window's picture, or null when the window or the display cannot be read.
  platform::glib::Owned<GdkPixbuf> picture(const std::string& window) {
    if (connection_ == nullptr) {
      gdk_set_allowed_backends("x11");
      connection_ = gdk_display_open(display_.c_str());
      if (connection_ == nullptr) return nullptr;
    }
    auto foreign = platform::glib::adopt(gdk_x11_window_foreign_new_for_display(connection_, std::stoul(window)));
    if (!foreign) return nullptr;
    return platform::glib::adopt(gdk_pixbuf_get_from_window(foreign.get(), 0, 0, gdk_window_get_width(foreign.get()),
                                                            gdk_window_get_height(foreign.get())));
  }

 private:
  std::string display_;
  GdkDisplay* connection_ = nullptr;
};

// The page's one full-width button (its background is the page's ink colour), as a point in the
// picture: the middle of the tallest band of rows whose pixels at both ends of the button's width
// agree with each other and differ from the page's background beside them.
inline std::optional<std::pair<int, int>> wide_button(GdkPixbuf* shot) {
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  auto at = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  const int left = width * 15 / 100;
  const int right = width * 85 / 100;
  const int margin = 3;  // the page's background, left of the button
  int best_top = -1, best_rows = 0, top = -1;
  for (int y = 0; y <= height; ++y) {
    const bool inside = y < height && at(left, y) == at(right, y) && at(left, y) != at(margin, y);
    if (inside && top < 0) top = y;
    if (!inside && top >= 0) {
      if (y - top > best_rows) best_rows = y - top, best_top = top;
      top = -1;
    }
  }
  if (best_rows < 24 || best_rows > 60) return std::nullopt;
  return std::pair{width / 2, best_top + best_rows / 2};
}

}  // namespace ordovane::display_test
