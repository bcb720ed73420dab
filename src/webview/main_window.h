// Internal: the window `main` as the program's modules change it (the hand-over).
#pragma once

#include <gtk/gtk.h>

#include "common/app_handle.h"

namespace pelk::webview {

class AppCore;

// Changing decorations, resizability and sizes of a mapped window in one pass sometimes
// ends at the minimum size under a window manager. So the first change hides the window,
// every change applies to the hidden window, and the window is centred and shown again
// once the current main-loop pass is over: minimised if it was, focused only if it was.
class MainWindow final : public WindowControl {
 public:
  MainWindow(AppCore* core, GtkWindow* window) : core_(core), window_(window) {}

  Status set_decorations(bool on) override;
  Status set_resizable(bool on) override;
  Status set_min_size(int width, int height) override;
  Status set_size(int width, int height) override;
  Status center() override;
  Status navigate(const std::string& url) override;

 private:
  void begin_change();
  static gboolean finish_change(gpointer self);
  void move_to_centre();

  AppCore* core_;
  GtkWindow* window_;
  bool change_pending_ = false;
  bool centre_pending_ = false;
  bool minimized_ = false;  // as the window was when the change began
  bool focused_ = true;
  int width_ = -1;
  int height_ = -1;
};

}  // namespace pelk::webview
