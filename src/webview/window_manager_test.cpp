// The window under a real window manager (openbox, on a display of its own, through
// tests/gui/under_window_manager.sh): the hand-over to the workspace form, and moving the
// window by dragging from the page. Without a window manager neither can go wrong, so the
// plain window tests cannot see these.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "webview/gui_fixture.h"

// Xlib last: it defines macros (Status, None, Bool) that would clash with our own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace pelk::webview {
namespace {

using namespace gui_testing;

const char* kWorkspacePage = "<!doctype html><title>workspace</title><p>workspace</p>";

// The client area as the X server sees it, in root coordinates.
struct Geometry {
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// What openbox says its frame adds on each side.
struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const Extents&) const = default;
};

std::string describe(const Geometry& g, const std::optional<Extents>& e) {
  std::ostringstream out;
  out << (g.viewable ? "viewable " : "not viewable ") << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
  if (e) out << " frame " << e->left << "," << e->right << "," << e->top << "," << e->bottom;
  else out << " unmanaged";
  return out.str();
}

class UnderWindowManager : public GuiFixture {
 protected:
  void SetUp() override {
    // The wrapper script's display, never the shared one of the other window tests.
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run through tests/gui/under_window_manager.sh";
    server_ = std::make_unique<LoopbackServer>(LoopbackServer::Pages{{"/", kWorkspacePage}});
    Builder builder;
    ASSERT_NO_FATAL_FAILURE(start_app(builder, setup_form_context()));
    // The pointer's own connection, so that probing the pointer grab never touches GDK's.
    input_ = XOpenDisplay(nullptr);
    ASSERT_NE(input_, nullptr);
    int event_base, error_base, major, minor;
    ASSERT_TRUE(XTestQueryExtension(input_, &event_base, &error_base, &major, &minor)) << "no XTest on this display";
    ASSERT_TRUE(XGetSelectionOwner(input_, XInternAtom(input_, "WM_S0", False)) != 0) << "no window manager";
    // Openbox frames the window before the tests change it: the setup form, as it maps.
    ASSERT_TRUE(wait_until([&] {
      auto g = geometry();
      return g.viewable && g.width == 560 && g.height == 640 && extents().has_value();
    })) << describe(geometry(), extents());
  }

  // The display and openbox outlive a test: leave no button held and no move going.
  void TearDown() override {
    if (!input_) return;
    XTestFakeButtonEvent(input_, 1, False, CurrentTime);
    if (!pointer_free()) {
      KeyCode escape = XKeysymToKeycode(input_, XK_Escape);
      XTestFakeKeyEvent(input_, escape, True, CurrentTime);
      XTestFakeKeyEvent(input_, escape, False, CurrentTime);
      XSync(input_, False);
    }
    XCloseDisplay(input_);
  }

  ::Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  ::Window xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(app_->gtk_window())); }

  Geometry geometry() {
    Geometry g;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(input_, xid(), &attrs)) return g;
    ::Window child;
    XTranslateCoordinates(input_, xid(), DefaultRootWindow(input_), 0, 0, &g.x, &g.y, &child);
    g.viewable = attrs.map_state == IsViewable;
    g.width = attrs.width;
    g.height = attrs.height;
    return g;
  }

  // _NET_FRAME_EXTENTS, which openbox sets on every window it manages (zeros when it draws
  // no frame); nothing while the window is unmanaged.
  std::optional<Extents> extents() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom name = XInternAtom(input_, "_NET_FRAME_EXTENTS", False);
    if (XGetWindowProperty(input_, xid(), name, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
      return std::nullopt;
    std::optional<Extents> out;
    if (type == XA_CARDINAL && format == 32 && count == 4) {
      auto* v = reinterpret_cast<long*>(data);
      out = Extents{v[0], v[1], v[2], v[3]};
    }
    XFree(data);
    return out;
  }

  std::vector<std::string> allowed_actions() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    Atom name = XInternAtom(input_, "_NET_WM_ALLOWED_ACTIONS", False);
    if (XGetWindowProperty(input_, xid(), name, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
      return out;
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* text = XGetAtomName(input_, atoms[i]);
      out.emplace_back(text ? text : "");
      if (text) XFree(text);
    }
    XFree(data);
    return out;
  }

  // A round trip through the window manager: asked to drop a state the window never has,
  // openbox still writes the window's state again, after handling everything sent to it
  // before (input included).
  bool window_manager_round_trip() {
    Atom property = XInternAtom(input_, "_NET_WM_STATE", False);
    ::Window window = xid();
    XSelectInput(input_, window, PropertyChangeMask);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = property;
    request.xclient.format = 32;
    request.xclient.data.l[0] = 0;  // remove
    request.xclient.data.l[1] = static_cast<long>(XInternAtom(input_, "_NET_WM_STATE_SKIP_PAGER", False));
    request.xclient.data.l[3] = 1;  // from an application
    XSendEvent(input_, DefaultRootWindow(input_), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(input_);
    bool answered = false;
    wait_until([&] {
      XEvent e;
      while (XCheckTypedWindowEvent(input_, window, PropertyNotify, &e))
        if (e.xproperty.atom == property) answered = true;
      return answered;
    });
    XSelectInput(input_, window, NoEventMask);
    return answered;
  }

  // WM_STATE as openbox keeps it: 1 normal, 3 minimised; 0 while unmanaged.
  long wm_state() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom name = XInternAtom(input_, "WM_STATE", False);
    long state = 0;
    if (XGetWindowProperty(input_, xid(), name, 0, 2, False, name, &type, &format, &count, &after, &data) == Success &&
        data) {
      if (format == 32 && count >= 1) state = reinterpret_cast<long*>(data)[0];
      XFree(data);
    }
    return state;
  }

  ::Window active_window() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    ::Window active = 0;
    Atom name = XInternAtom(input_, "_NET_ACTIVE_WINDOW", False);
    if (XGetWindowProperty(input_, DefaultRootWindow(input_), name, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      if (format == 32 && count == 1) active = reinterpret_cast<::Window*>(data)[0];
      XFree(data);
    }
    return active;
  }

  // Asks openbox, as a pager would (the user's own request), to show and focus `window`.
  void activate(::Window window) {
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = XInternAtom(input_, "_NET_ACTIVE_WINDOW", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = 2;  // from a pager
    request.xclient.data.l[1] = CurrentTime;
    XSendEvent(input_, DefaultRootWindow(input_), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(input_);
  }

  // Once the hand-over has shown the window again: managed, in its workspace frame, and
  // everything queued at the window manager handled.
  bool handed_over() {
    if (!wait_for_load(server_->origin() + "/")) return false;
    bool shown = wait_until([&] {
      auto frame = extents();
      return gtk_widget_get_visible(app_->gtk_window()) && wm_state() != 0 && frame && frame->top > 0;
    });
    return shown && window_manager_round_trip();
  }

  // Waits until the window shows at the workspace size.
  ::testing::AssertionResult shown_in_workspace_form() {
    Geometry g;
    if (wait_until([&] {
          g = geometry();
          return g.viewable && g.width == 1440 && g.height == 940;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(g, extents());
  }

  // True when nobody holds the pointer: no window manager drag, no button held on a window.
  bool pointer_free() {
    int grabbed = XGrabPointer(input_, DefaultRootWindow(input_), False, 0, GrabModeAsync, GrabModeAsync, 0, 0,
                               CurrentTime);
    if (grabbed == GrabSuccess) XUngrabPointer(input_, CurrentTime);
    XSync(input_, False);
    return grabbed == GrabSuccess;
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(input_, -1, x, y, CurrentTime);
    XFlush(input_);
  }
  void main_button(bool down) {
    XTestFakeButtonEvent(input_, 1, down ? True : False, CurrentTime);
    XFlush(input_);
  }

  std::unique_ptr<LoopbackServer> server_;
  ::Display* input_ = nullptr;
};

TEST_F(UnderWindowManager, HandOverEndsInTheWorkspaceFormNotAtTheMinimumSize) {
  ASSERT_EQ(extents(), Extents{}) << "the setup form has no frame";
  WindowControl* w = app_->handle().window("main");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(hand_over(*w, server_->origin() + "/"));
  ASSERT_TRUE(wait_for_load(server_->origin() + "/"));

  Geometry g;
  std::optional<Extents> frame;
  ASSERT_TRUE(wait_until([&] {
    g = geometry();
    frame = extents();
    return g.viewable && frame && frame->top > 0 && g.width == 1440 && g.height == 940;
  })) << describe(g, frame);
  // Whatever the window manager still had queued has been handled: the size has held.
  ASSERT_TRUE(window_manager_round_trip());
  while (gtk_events_pending()) gtk_main_iteration();
  g = geometry();
  frame = extents();
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.width, 1440) << describe(g, frame);
  EXPECT_EQ(g.height, 940) << describe(g, frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(app_->gtk_window()), &width, &height);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 940);

  // Decorated and resizable as the window manager sees it, with the new minimum.
  EXPECT_GT(frame->top, 0) << describe(g, frame);
  EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(app_->gtk_window())));
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(app_->gtk_window())));
  auto actions = allowed_actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "_NET_WM_ACTION_RESIZE"), actions.end());
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(input_, xid(), &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 860);
  EXPECT_EQ(hints.min_height, 600);
  if (hints.flags & PMaxSize) {
    EXPECT_GT(hints.max_width, 1440);
    EXPECT_GT(hints.max_height, 940);
  }

  // Centred on the work area; the frame may shift the client by at most its own size.
  GdkRectangle area = monitor_workarea();
  int centred_x = area.x + (area.width - 1440) / 2;
  int centred_y = area.y + (area.height - 940) / 2;
  EXPECT_LE(std::abs(g.x - centred_x), frame->left + frame->right) << describe(g, frame);
  EXPECT_LE(std::abs(g.y - centred_y), frame->top + frame->bottom) << describe(g, frame);
  EXPECT_GE(g.x - frame->left, area.x);
  EXPECT_GE(g.y - frame->top, area.y);
}

// However the user minimised the window, the hand-over leaves it minimised; restored, it
// has the workspace form.
struct MinimiseCase {
  const char* name;
  bool by_page;  // the page's own control (pelk.window.minimize), else the window manager
};

void PrintTo(const MinimiseCase& c, std::ostream* out) { *out << c.name; }

class MinimisedUnderWindowManager : public UnderWindowManager, public ::testing::WithParamInterface<MinimiseCase> {};

TEST_P(MinimisedUnderWindowManager, HandOverKeepsAMinimisedWindowMinimised) {
  if (GetParam().by_page) {
    ASSERT_EQ(eval("return await pelk.window.minimize();"), nullptr);
  } else {
    ASSERT_TRUE(XIconifyWindow(input_, xid(), DefaultScreen(input_)));
    XFlush(input_);
  }
  // Minimised as openbox and as GTK (which learns it from openbox) see it.
  ASSERT_TRUE(wait_until([&] {
    GdkWindow* gdk = gtk_widget_get_window(app_->gtk_window());
    return wm_state() == IconicState && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  })) << wm_state();
  ASSERT_TRUE(hand_over(*app_->handle().window("main"), server_->origin() + "/"));
  ASSERT_TRUE(handed_over());
  EXPECT_EQ(wm_state(), IconicState);
  EXPECT_FALSE(geometry().viewable);

  activate(xid());
  ASSERT_TRUE(shown_in_workspace_form());
  EXPECT_EQ(wm_state(), NormalState);
}

INSTANTIATE_TEST_SUITE_P(Minimised, MinimisedUnderWindowManager,
                         ::testing::Values(MinimiseCase{"ByThePage", true}, MinimiseCase{"ByTheWindowManager", false}),
                         [](const ::testing::TestParamInfo<MinimiseCase>& info) { return std::string(info.param.name); });

TEST_F(UnderWindowManager, HandOverLeavesTheFocusWhereTheUserPutIt) {
  ::Window other = XCreateSimpleWindow(input_, DefaultRootWindow(input_), 0, 0, 300, 200, 0, 0, 0);
  XMapWindow(input_, other);
  XFlush(input_);
  // Until the program has seen its window lose the focus, not just the window manager.
  ASSERT_TRUE(wait_until([&] {
    activate(other);
    return active_window() == other && !gtk_window_is_active(GTK_WINDOW(app_->gtk_window()));
  }));
  ASSERT_TRUE(hand_over(*app_->handle().window("main"), server_->origin() + "/"));
  ASSERT_TRUE(handed_over());
  ASSERT_TRUE(shown_in_workspace_form());
  ASSERT_TRUE(window_manager_round_trip());
  EXPECT_EQ(active_window(), other);
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(app_->gtk_window())));
  XDestroyWindow(input_, other);
  XFlush(input_);
}

// A press with the main button on an element, and the pointer moved while held: the
// window follows the pointer exactly when the press starts the window manager's move.
struct DragCase {
  const char* name;
  const char* element;  // the id pressed on
  bool moves;
};

void PrintTo(const DragCase& c, std::ostream* out) { *out << c.name; }

class DragUnderWindowManager : public UnderWindowManager, public ::testing::WithParamInterface<DragCase> {};

TEST_P(DragUnderWindowManager, WindowFollowsThePointerOnlyFromADragStart) {
  const DragCase& c = GetParam();
  // A handle of the page's own that starts the drag itself, and a record of what the page
  // got from the pointer.
  auto rect = eval(std::string(R"(
    const handle = document.createElement('div');
    handle.id = 'own-handle';
    handle.style.height = '40px';
    handle.addEventListener('mousedown', () => { pelk.window.startDragging().catch(() => {}); });
    document.body.appendChild(handle);
    window.pointer = [];
    document.addEventListener('mousedown', (e) => window.pointer.push('down:' + e.target.id));
    document.addEventListener('mouseup', (e) => window.pointer.push('up:' + e.target.id));
    const r = document.getElementById(')") + c.element + R"(').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];)");
  ASSERT_TRUE(rect.is_array()) << rect.dump();
  ASSERT_GT(rect[2].get<double>(), 20);
  ASSERT_GT(rect[3].get<double>(), 10);

  Geometry start = geometry();
  int px = start.x + static_cast<int>(rect[0].get<double>() + rect[2].get<double>() / 2);
  int py = start.y + static_cast<int>(rect[1].get<double>() + rect[3].get<double>() / 2);
  const int dx = -170, dy = 110;
  uint64_t messages = app_->bridge_messages();
  move_pointer(px, py);
  main_button(true);
  ASSERT_TRUE(wait_until([&] { return eval("return window.pointer;") == json::Json::array({std::string("down:") + c.element}); }))
      << eval("return window.pointer;").dump();

  Geometry g;
  if (c.moves) {
    // The drag call reached the application, which hands the press on to openbox.
    ASSERT_TRUE(wait_until([&] { return app_->bridge_messages() > messages; }));
    // Motion reaches openbox only once it has taken the pointer, so keep moving (by a
    // pixel, and back) until the window arrives.
    bool nudge = false, arrived = false;
    ASSERT_TRUE(wait_until([&] {
      if (arrived) return true;
      nudge = !nudge;
      move_pointer(px + dx + (nudge ? 1 : 0), py + dy);
      g = geometry();
      arrived = std::abs(g.x - (start.x + dx)) <= 1 && std::abs(g.y - (start.y + dy)) <= 1;
      return arrived;
    })) << describe(g, extents()) << " from " << describe(start, extents());
    move_pointer(px + dx, py + dy);
    main_button(false);
    // The release ends the drag: openbox lets the pointer go, and later moves leave the
    // window where it is.
    ASSERT_TRUE(wait_until([&] { return pointer_free(); }));
    move_pointer(px + dx + 90, py + dy - 60);
    ASSERT_TRUE(window_manager_round_trip());
    g = geometry();
    EXPECT_NEAR(g.x, start.x + dx, 3) << describe(g, extents());
    EXPECT_NEAR(g.y, start.y + dy, 3) << describe(g, extents());
    EXPECT_EQ(g.width, 560);
    EXPECT_EQ(g.height, 640);
  } else {
    move_pointer(px + dx / 2, py + dy / 2);
    move_pointer(px + dx, py + dy);
    main_button(false);
    // The page itself got the release: nothing took the pointer from it.
    ASSERT_TRUE(wait_until([&] { return eval("return window.pointer.length;") == 2; }))
        << eval("return window.pointer;").dump();
    ASSERT_TRUE(window_manager_round_trip());
    while (gtk_events_pending()) gtk_main_iteration();
    g = geometry();
    EXPECT_EQ(g.x, start.x) << describe(g, extents());
    EXPECT_EQ(g.y, start.y) << describe(g, extents());
    EXPECT_EQ(app_->bridge_messages(), messages) << "a drag was asked for";
  }
}

INSTANTIATE_TEST_SUITE_P(Presses, DragUnderWindowManager,
                         ::testing::Values(DragCase{"MarkedDragRegion", "strip", true},
                                           DragCase{"PageCallsStartDragging", "own-handle", true},
                                           DragCase{"OutsideTheDragRegion", "text", false}),
                         [](const ::testing::TestParamInfo<DragCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelk::webview
