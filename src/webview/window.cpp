#include "webview/app_core.h"
#include "webview/main_window.h"
#include "webview/sandbox.h"

#include <cstdio>
#include <utility>

namespace pelk::webview {
namespace {

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  static_cast<AppCore*>(self)->record_press(static_cast<int>(event->button), static_cast<int>(event->x_root),
                                             static_cast<int>(event->y_root), event->time);
  return FALSE;  // the page still gets the press
}

void on_destroy(GtkWidget*, gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  core->closed_ = true;
  core->gtk_window_ = nullptr;
  core->view_ = nullptr;  // destroyed with its window, or with the spare's host
  if (core->spare_.wait) g_source_remove(core->spare_.wait);
  core->spare_.wait = 0;
  core->spare_.arriving = false;
  core->spare_.landed = false;
  core->spare_.leaving = nullptr;  // destroyed with its window
  core->drop_spare_view();
  core->cancel_reload();
  if (core->looping_) gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!core->committed_uri().empty()) core->page_before_ = core->committed_uri();
    core->program_load_.clear();
    core->on_committed(uri ? uri : "");
    // A site reached by the page's own navigation did not take the spare: it never will.
    if (!core->spare_.spent && !core->shows_own_page()) {
      core->spare_.spent = true;
      core->drop_spare_view();
    }
  } else if (event == WEBKIT_LOAD_STARTED) {
    core->load_failed_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED && !core->load_failed_) {
    core->showing_again_ = false;
  }
}

void on_spare_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<AppCore*>(self)->on_spare_loaded();
}

void on_spare_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  core->spare_.ready = false;
  core->post([core] { core->drop_spare_view(); });  // not from inside the view's own signal
}

// Its host is drawn into: by the spare's view, or by the host itself.
gboolean on_spare_host_damage(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<AppCore*>(self)->on_spare_damage();
  return FALSE;
}

// Where the view paints nothing, the host shows a colour of its own (AppCore::covers_host).
gboolean paint_host_mark(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, kHostMark[0] / 255.0, kHostMark[1] / 255.0, kHostMark[2] / 255.0);
  cairo_paint(cr);
  return FALSE;  // then the view
}

gboolean spare_wait_over(gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  core->spare_.wait = 0;
  core->spare_view_landed();
  return G_SOURCE_REMOVE;
}

// The setup page is one small card. Painted by the CPU it shows at once; composited on the
// GPU, its web process first sets up GL and compiles shaders, which takes hundreds of
// milliseconds where the GPU is emulated (Mesa's llvmpipe), and a press of "Open Pelk" waits
// for that. Every other page is painted as WebKit would: the view gets WebKit's own policy
// back before another page loads in it.
void paint_own_page_on_cpu(WebKitWebView* view) {
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void paint_as_webkit_would(WebKitWebView* view) {
  static const WebKitHardwareAccelerationPolicy webkits_own = [] {
    WebKitSettings* fresh = webkit_settings_new();
    const WebKitHardwareAccelerationPolicy policy = webkit_settings_get_hardware_acceleration_policy(fresh);
    g_object_unref(fresh);
    return policy;
  }();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) != webkits_own)
    webkit_settings_set_hardware_acceleration_policy(settings, webkits_own);
}

// A response that the view cannot show would become a download, written into the user's
// folders with a name and bytes the server chose; a page never gets to save a file.
bool shown_in_place(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  char* disposition = nullptr;
  bool attachment = headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                    disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return !attachment;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Decided here in full: the default would download attachments.
    if (shown_in_place(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      static_cast<AppCore*>(self)->note_refusal("the window saves no downloads");
    }
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto* core = static_cast<AppCore*>(self);
  if (!core->navigation_refusal(uri ? uri : "").empty()) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Only the program's own loads of the setup page pass with our scheme: after a site was
    // given up, the page is shown again as at the start.
    if (g_strcmp0(uri ? g_uri_peek_scheme(uri) : nullptr, core->context().app_scheme.c_str()) == 0)
      paint_own_page_on_cpu(view);
    else
      paint_as_webkit_would(view);
  }
  return FALSE;
}

gboolean on_view_load_failed(WebKitWebView*, WebKitLoadEvent event, char* failing_uri, GError* error, gpointer self) {
  return static_cast<AppCore*>(self)->on_load_failed(event, failing_uri ? failing_uri : "", error);
}

// Downloads that start without a response decision (a link's download attribute, a blob)
// end here, before any file exists.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  webkit_download_cancel(download);
  ++static_cast<AppCore*>(self)->refused_loads_;
}

// Without this the window stays empty once the page's web process is gone.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  const char* how = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                          : "was ended";
  core->post([core, how] { core->on_web_process_died(how); });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<AppCore*>(self)->serve_asset(request);
}

}  // namespace

// A view on the window's web context with the bridge's scripts. Its page can call nothing
// until attach_view.
WebKitWebView* AppCore::new_view() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  install_bridge(ucm);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  if (context_.window.dark) {
    GdkRGBA black = {0, 0, 0, 1};
    webkit_web_view_set_background_color(view, &black);
  }
  return view;
}

void AppCore::attach_view(WebKitWebView* view) {
  connect_bridge(webkit_web_view_get_user_content_manager(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_view_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  view_ = view;
}

void AppCore::create_window() {
  const WindowConfig& cfg = context_.window;
  web_context_ = webkit_web_context_new();  // never released: it serves every view of the process
  // Pages run whatever they like in their web process; inside the sandbox that process
  // cannot read the user's files or reach the session bus. Asked before the first one.
  if (auto sandbox = sandbox_ ? sandbox_->result() : web_sandbox_available(); sandbox.ok()) {
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  } else {
    std::fprintf(stderr, "pelk: web pages run without WebKit's sandbox: %s\n", sandbox.error().text.c_str());
  }
  webkit_web_context_register_uri_scheme(web_context_, context_.app_scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, context_.app_scheme.c_str());
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
  attach_view(new_view());
  paint_own_page_on_cpu(view_);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), cfg.width, cfg.height);
  if (cfg.min_width || cfg.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = cfg.min_width.value_or(0);
    geometry.min_height = cfg.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (context_.icon_rgba) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                               kIconSide * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
  gtk_window_ = win;
}

// --- The spare view -------------------------------------------------------------------
// A page keeps its web process for the life of its view, and with it whatever an earlier
// page left there: the setup page's leftovers cost the workspace tens of MB for the rest
// of the day. So the first site the window shows gets a fresh web process, painted once off
// screen at the window's size, so that the site's first frames wait neither for a process
// nor for its renderer. It starts with the window's first view: inside WebKit's sandbox a
// web process takes about half a second to start, and "Open Pelk" pressed the moment it
// shows must find the spare ready (a site load in the setup page's process was slower still
// there). A site asked for before the spare is ready loads in the window's view as before,
// and the spare ends.
//
// The site loads in the spare while it is still off screen, at the size the window is about
// to take, and the spare moves into the window with the site's first frame: a view that
// comes in realized keeps the frame it painted, while one added afresh shows nothing (the
// window's grey background) until its web process sends another, and a view laid out at a
// new size shows its last frame at the old one until then. Meanwhile the window shows what
// it showed, and its changes wait (MainWindow), at most kFirstFrameWait.

void AppCore::prepare_spare_view() {
  if (closed_ || spare_.spent || spare_.view) return;
  spare_.view = new_view();
  g_signal_connect(spare_.view, "load-changed", G_CALLBACK(on_spare_load_changed), this);
  g_signal_connect(spare_.view, "web-process-terminated", G_CALLBACK(on_spare_terminated), this);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(gtk_window_), &width, &height);
  spare_.host = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(spare_.host), width, height);
  gtk_widget_set_app_paintable(spare_.host, TRUE);  // no theme background: paint_host_mark
  g_signal_connect(spare_.host, "draw", G_CALLBACK(paint_host_mark), nullptr);
  gtk_container_add(GTK_CONTAINER(spare_.host), GTK_WIDGET(spare_.view));
  gtk_widget_show_all(spare_.host);
  webkit_web_view_load_uri(spare_.view, kSparePage);
}

void AppCore::on_spare_loaded() { spare_.ready = true; }

void AppCore::drop_spare_view() {
  if (spare_.arriving) return;  // the window's view now: it moves in, or ends with the window
  if (spare_.host) gtk_widget_destroy(spare_.host);  // and the view in it, with its process
  spare_.host = nullptr;
  spare_.view = nullptr;
  spare_.ready = false;
}

void AppCore::size_spare_view(int width, int height) {
  if (!spare_.host) return;
  gtk_window_set_default_size(GTK_WINDOW(spare_.host), width, height);
  gtk_window_resize(GTK_WINDOW(spare_.host), width, height);
}

void AppCore::use_spare_view() {
  if (spare_.spent) return;
  spare_.spent = true;  // a spare that is not ready yet would only delay this load
  if (!spare_.ready || !view_ || !gtk_window_) return drop_spare_view();
  WebKitWebView* fresh = spare_.view;
  WebKitWebView* old = view_;
  g_signal_handlers_disconnect_by_data(fresh, this);
  g_signal_handlers_disconnect_by_data(old, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(old), this);
  spare_.ready = false;
  spare_.arriving = true;
  spare_.leaving = old;
  attach_view(fresh);
  // Nothing is committed in the new view yet; the old page's answers and listeners end here.
  on_committed("");
  g_signal_connect(spare_.host, "damage-event", G_CALLBACK(on_spare_host_damage), this);
  spare_.wait = g_timeout_add(kFirstFrameWait, spare_wait_over, this);
}

void AppCore::on_spare_damage() {
  // Until the page commits, what the view shows is the spare's blank page; after it, the
  // view may still show that page's last frame at the host's earlier size (the rest of the
  // host keeps the host's own colour) until the page's first frame at the host's size.
  if (!spare_.arriving || spare_.landed || committed_uri_.empty() || !covers_host()) return;
  spare_.landed = true;
  post([this] { spare_view_landed(); });  // not from inside the host's paint
}

// The host's last pixel is the view's: its frame has the host's size.
bool AppCore::covers_host() {
  cairo_surface_t* surface = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(spare_.host));
  if (!surface) return false;
  GtkAllocation area{};
  gtk_widget_get_allocation(spare_.host, &area);
  const cairo_rectangle_int_t corner{area.width - 1, area.height - 1, 1, 1};
  cairo_surface_t* pixel = cairo_surface_map_to_image(surface, &corner);
  bool covered = false;
  if (cairo_image_surface_get_format(pixel) == CAIRO_FORMAT_RGB24 ||
      cairo_image_surface_get_format(pixel) == CAIRO_FORMAT_ARGB32) {
    const uint32_t value = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(pixel)) & 0xFFFFFF;
    covered = value != (uint32_t{kHostMark[0]} << 16 | uint32_t{kHostMark[1]} << 8 | kHostMark[2]);
  }
  cairo_surface_unmap_image(surface, pixel);
  return covered;
}

// The spare's first page has painted in its host, or the wait for it is over. A change of
// the window that waits for it moves it in as the window is shown again; otherwise it moves
// in now.
void AppCore::spare_view_landed() {
  if (!spare_.arriving) return;
  spare_.landed = true;
  if (main_window_ && main_window_->change_pending()) return main_window_->view_arrived();
  move_spare_into_window();
}

void AppCore::move_spare_into_window() {
  if (!spare_.arriving) return;
  spare_.arriving = false;
  spare_.landed = false;
  if (spare_.wait) g_source_remove(spare_.wait);
  spare_.wait = 0;
  WebKitWebView* fresh = spare_.view;
  WebKitWebView* old = spare_.leaving;
  spare_.leaving = nullptr;
  const bool had_focus = gtk_window_get_focus(GTK_WINDOW(gtk_window_)) == GTK_WIDGET(old);
  gtk_window_set_focus(GTK_WINDOW(spare_.host), nullptr);  // or it brings the focus along
  // The old view may be the one whose call asked for this load: it ends once that call's
  // signal is over.
  g_object_ref(old);
  gtk_container_remove(GTK_CONTAINER(gtk_window_), GTK_WIDGET(old));
  post([old] {
    gtk_widget_destroy(GTK_WIDGET(old));
    g_object_unref(old);
  });
  // Moved while realized, the view keeps the frame it painted off screen and shows it at
  // once; removed and added again, it would show nothing until its web process sent
  // another.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_reparent(GTK_WIDGET(fresh), gtk_window_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_destroy(spare_.host);
  spare_.host = nullptr;
  spare_.view = nullptr;
  if (had_focus) gtk_window_set_focus(GTK_WINDOW(gtk_window_), GTK_WIDGET(fresh));
}

void AppCore::close_window() {
  if (gtk_window_) gtk_window_close(GTK_WINDOW(gtk_window_));
}

void AppCore::minimize_window() {
  if (gtk_window_) gtk_window_iconify(GTK_WINDOW(gtk_window_));
}

void AppCore::record_press(int button, int root_x, int root_y, uint32_t time) {
  last_press_ = Press{button, root_x, root_y, time, true};
}

Status AppCore::start_dragging() {
  if (!gtk_window_) return make_error("the window is closed");
  // The drag continues the press that the page is answering; without one there is
  // nothing to drag with.
  if (!last_press_.valid) return make_error("no pointer press to start a drag from");
  gtk_window_begin_move_drag(GTK_WINDOW(gtk_window_), last_press_.button, last_press_.root_x, last_press_.root_y,
                             last_press_.time);
  return {};
}

// --- MainWindow -----------------------------------------------------------------------

MainWindow::MainWindow(AppCore* core, GtkWindow* window) : core_(core), window_(window) {
  // GDK's own handlers of the clock are connected when its window is made, so these run
  // after them: after GDK has held the events back, and after it has let them go.
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                           static_cast<MainWindow*>(self)->watch_frame_clock(gtk_widget_get_frame_clock(widget));
                         }), this);
  g_signal_connect(window, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<MainWindow*>(self)->watch_frame_clock(nullptr);
                   }), this);
  if (gtk_widget_get_realized(GTK_WIDGET(window))) watch_frame_clock(gtk_widget_get_frame_clock(GTK_WIDGET(window)));
}

void MainWindow::watch_frame_clock(GdkFrameClock* clock) {
  if (clock == clock_) return;
  if (clock_) {
    g_signal_handlers_disconnect_by_data(clock_, this);
    g_object_unref(clock_);
  }
  clock_ = clock ? GDK_FRAME_CLOCK(g_object_ref(clock)) : nullptr;
  events_released();  // a clock that goes away lets its events go without saying so
  if (!clock_) return;
  g_signal_connect(clock_, "flush-events", G_CALLBACK(&MainWindow::on_flush_events), this);
  g_signal_connect(clock_, "resume-events", G_CALLBACK(&MainWindow::on_resume_events), this);
}

void MainWindow::on_flush_events(GdkFrameClock*, gpointer self) {
  static_cast<MainWindow*>(self)->clock_holds_events_ = true;
}

void MainWindow::on_resume_events(GdkFrameClock*, gpointer self) { static_cast<MainWindow*>(self)->events_released(); }

void MainWindow::events_released() {
  clock_holds_events_ = false;
  if (!finish_when_released_) return;
  finish_when_released_ = false;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &MainWindow::finish_change, this, nullptr);
}

void MainWindow::change(std::function<void()> apply) {
  changes_.push_back(std::move(apply));
  if (change_pending_) return;
  change_pending_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &MainWindow::start_change, this, nullptr);
}

void MainWindow::view_arrived() {
  if (!waiting_for_view_) return;
  waiting_for_view_ = false;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &MainWindow::start_change, this, nullptr);
}

gboolean MainWindow::start_change(gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (w->core_->closed_) return G_SOURCE_REMOVE;
  // The page that the change goes with still paints off screen: the window keeps what it
  // shows until then.
  if (w->core_->view_arriving()) {
    w->waiting_for_view_ = true;
    return G_SOURCE_REMOVE;
  }
  GtkWidget* widget = GTK_WIDGET(w->window_);
  if (gtk_widget_get_visible(widget)) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    w->minimized_ = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    w->focused_ = gtk_window_is_active(w->window_);
    gtk_widget_hide(widget);
  }
  w->apply_changes();
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &MainWindow::finish_change, w, nullptr);
  return G_SOURCE_REMOVE;
}

void MainWindow::apply_changes() {
  auto changes = std::move(changes_);
  changes_.clear();
  for (auto& apply : changes) apply();
}

gboolean MainWindow::finish_change(gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (w->clock_holds_events_ && !w->core_->closed_) {
    w->finish_when_released_ = true;  // once the clock's paint phase has let them go
    return G_SOURCE_REMOVE;
  }
  w->change_pending_ = false;
  if (w->core_->closed_) return G_SOURCE_REMOVE;
  w->apply_changes();  // asked for since the window was hidden
  // In the same pass as the showing: the view is first laid out at the window's new size,
  // the size of the frame it brings along.
  w->core_->move_spare_into_window();
  if (w->centre_pending_) {
    w->centre_pending_ = false;
    w->move_to_centre();
  }
  // Shown again as the user left it: a minimised window maps minimised, and the window
  // takes the focus only when it had it. GTK would otherwise map it as it last asked
  // itself, whatever the user did through the window manager since.
  if (w->minimized_) gtk_window_iconify(w->window_);
  else gtk_window_deiconify(w->window_);
  gtk_window_set_focus_on_map(w->window_, w->focused_);
  gtk_widget_show(GTK_WIDGET(w->window_));
  gtk_window_set_focus_on_map(w->window_, TRUE);
  return G_SOURCE_REMOVE;
}

void MainWindow::move_to_centre() {
  int width = width_, height = height_;
  if (width <= 0 || height <= 0) gtk_window_get_size(window_, &width, &height);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(window_, area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2));
}

Status MainWindow::set_decorations(bool on) {
  change([this, on] { gtk_window_set_decorated(window_, on); });
  return {};
}

Status MainWindow::set_resizable(bool on) {
  change([this, on] { gtk_window_set_resizable(window_, on); });
  return {};
}

Status MainWindow::set_min_size(int width, int height) {
  change([this, width, height] {
    GdkGeometry geometry{};
    geometry.min_width = width;
    geometry.min_height = height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  });
  return {};
}

Status MainWindow::set_size(int width, int height) {
  width_ = width;
  height_ = height;
  core_->size_spare_view(width, height);  // a page asked for next paints at this size
  change([this, width, height] { gtk_window_resize(window_, width, height); });
  return {};
}

Status MainWindow::center() {
  change([this] { centre_pending_ = true; });
  return {};
}

Status MainWindow::navigate(const std::string& url) {
  core_->load(url);
  return {};
}

}  // namespace pelk::webview
