/*
 * Reports whether GDK's default display runs on X11 or Wayland, leaving the result as first built
 * when it finds neither.
 */
#include "platform/shell/session_display.hpp"

#include <string>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace norvi::shell {

machine::SessionDisplay gdk_session_display() {
  machine::SessionDisplay out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int monitors = gdk_display_get_n_monitors(display);
  std::string backend;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) backend = "x11";
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) backend = "wayland";
#endif
  // A display counts only with a known backend and 1 to 1024 monitors; with 0, `out` goes back
  // unfilled.
  if (backend.empty() || monitors < 1 || monitors > 1024) return out;
  out.available = true;
  out.backend = backend;
  return out;
}

}  // namespace norvi::shell
