// Internal: the window `main` as the program's modules change it (the hand-over).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "common/app_handle.h"

namespace pelk::webview {

class AppCore;

// Changing decorations, resizability and sizes of a mapped window in one pass sometimes
// ends at the minimum size under a window manager. So the changes asked for in one pass are
// kept, the window is hidden once that pass is over, every change applies to the hidden
// window, and the window is centred and shown again a pass later: minimised if it was,
// focused only if it was.
//
// A site asked for with the changes paints off screen first (AppCore::view_arriving): the
// window keeps showing the page it showed until the site's first frame is there, and is
// shown again with the site's view in it, so that its first frame at the new size is the
// site's own.
//
// GDK stops reading X events at the flush phase of the window's frame clock and reads them
// again at that clock's paint phase, up to a frame interval later. Showing the window at a
// new size in between freezes that clock until the X server's answer, which GDK then never
// reads: the window would stay unpainted for good. So it is shown again only once its clock
// holds no events back.
class MainWindow final : public WindowControl {
 public:
  MainWindow(AppCore* core, GtkWindow* window);

  Status set_decorations(bool on) override;
  Status set_resizable(bool on) override;
  Status set_min_size(int width, int height) override;
  Status set_size(int width, int height) override;
  Status center() override;
  Status navigate(const std::string& url) override;
  // The window's new view has moved in (AppCore::view_arriving): a change that waited for
  // it goes ahead.
  void view_arrived();
  bool change_pending() const { return change_pending_; }

 private:
  void change(std::function<void()> apply);
  static gboolean start_change(gpointer self);
  void apply_changes();
  static gboolean finish_change(gpointer self);
  void move_to_centre();
  void watch_frame_clock(GdkFrameClock* clock);
  static void on_flush_events(GdkFrameClock*, gpointer self);
  static void on_resume_events(GdkFrameClock*, gpointer self);
  void events_released();

  AppCore* core_;
  GtkWindow* window_;
  bool change_pending_ = false;  // from the first change asked for until the window is shown
  std::vector<std::function<void()>> changes_;  // applied once the window is hidden
  bool waiting_for_view_ = false;  // start_change waits for view_arrived
  GdkFrameClock* clock_ = nullptr;  // the window's, while it is realized
  bool clock_holds_events_ = false;
  bool finish_when_released_ = false;
  bool centre_pending_ = false;
  bool minimized_ = false;  // as the window was when the change began
  bool focused_ = true;
  int width_ = -1;
  int height_ = -1;
};

}  // namespace pelk::webview
