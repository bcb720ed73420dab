"""What the window benchmarks share: a display of their own, an installed runtime with its
local services running, and the program opened through its "Open Pelk" button.

The program starts on an installed runtime (the substitute release) whose local server the
bench has already started, as a first launch would have left it; the setup page then shows
"Open Pelk", which the bench clicks the moment it is there (it clicks the button's place
every few milliseconds from the spawn on, through XTest, so no user's hesitation is
counted, until the window takes the workspace form). The program has reached its first usable window when its "first-usable-window"
record in install-metrics.json has settled "ok".
"""
import ctypes
import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RELEASE = os.path.join(REPO, "tests", "fixtures", "runtime-release")
SERVER_URL = "http://127.0.0.1:3000"
CLICK_EVERY = 0.01
# The setup window is 560 x 640 and centred; "Open Pelk" sits 35 px below its centre.
BUTTON_BELOW_CENTRE = 35
# Wider than the setup window: the hand-over has begun (the workspace form is 1440 wide).
HANDED_OVER_WIDTH = 800


@functools.lru_cache(maxsize=None)
def baseline_sandbox_args():
    """("--sandbox",) where WebKit's sandbox can run, as the program decides it (its quick check
    of bubblewrap), so that the baseline's web process runs as confined as the program's."""
    if os.environ.get("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"):
        return ()
    if not (os.access("/usr/bin/bwrap", os.X_OK) and os.access("/usr/bin/xdg-dbus-proxy", os.X_OK)):
        return ()
    check = subprocess.run(["/usr/bin/bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                            "--unshare-all", "--die-with-parent", "true"], capture_output=True, timeout=10)
    return ("--sandbox",) if check.returncode == 0 else ()


def ensure_own_display():
    """Re-executes the bench under xvfb-run unless it already runs there.

    Always a display of its own: the bench clicks blindly where the button will be, which
    must never land on someone's desktop, and window placement must not depend on a window
    manager."""
    if os.environ.get("DISPLAY") and os.environ.get("PELK_BENCH_DISPLAY") == os.environ["DISPLAY"]:
        return
    os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "sh", "-c",
                           'PELK_BENCH_DISPLAY="$DISPLAY" exec "$0" "$@"', sys.executable] + sys.argv)


class Pointer:
    """Clicks through XTest in this process: no helper process per click steals the CPU."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XFlush", "XDefaultScreen", "XCloseDisplay"):
            getattr(self.x11, name).argtypes = [ctypes.c_void_p]
        self.x11.XDisplayWidth.argtypes = self.x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XRootWindow.restype = ctypes.c_ulong
        self.x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 3 + [
            ctypes.POINTER(ctypes.c_uint)]
        self.x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p] + [ctypes.c_void_p] * 6
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        # A window may go away between listing and asking for its size; Xlib's default
        # handler would end the bench for that.
        self._ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        self.x11.XSetErrorHandler(self._ignore_errors)
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")
        screen = self.x11.XDefaultScreen(self.display)
        self.root = self.x11.XRootWindow(self.display, screen)
        self.x = self.x11.XDisplayWidth(self.display, screen) // 2
        self.y = self.x11.XDisplayHeight(self.display, screen) // 2 + BUTTON_BELOW_CENTRE

    def click_button(self):
        self.xtst.XTestFakeMotionEvent(self.display, -1, self.x, self.y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)

    def widest_window(self):
        """The width of the widest top-level window; without a window manager the program's
        window is a child of the root with the size the program gave it."""
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), \
            ctypes.c_uint()
        if not self.x11.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return 0
        widest = 0
        for i in range(count.value):
            x, y, w, h, border, depth = (ctypes.c_int(), ctypes.c_int(), ctypes.c_uint(), ctypes.c_uint(),
                                         ctypes.c_uint(), ctypes.c_uint())
            if self.x11.XGetGeometry(self.display, children[i], ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                     ctypes.byref(w), ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
                widest = max(widest, w.value)
        if children:
            self.x11.XFree(children)
        return widest


def window_ready(metrics, pid):
    """True once the program's own "first-usable-window" record has settled "ok"."""
    try:
        with open(metrics) as f:
            records = json.load(f).get("records", [])
    except (OSError, ValueError):
        return False  # not written yet; each write replaces the file whole
    return any(r.get("pid") == pid and r.get("phase") == "first-usable-window" and r.get("outcome") == "ok"
               for r in records)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait()


class InstalledRuntime:
    """A home with the substitute release installed and its local services running.

    Use as a context manager; everything it made is removed on the way out. A bench that
    fails with SystemExit inside it gets the tail of the programs' output on stderr."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.work, "home")
        self.root = os.path.join(self.home, ".pelk", "runtime")
        self.metrics = os.path.join(self.root, "install-metrics.json")
        self.log_path = os.path.join(self.work, "bench.log")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PELK_")}
        self.env["HOME"] = self.home
        self.env["PELK_UPDATE_MANIFEST_ORIGIN"] = "https://127.0.0.1:9/node"
        self.services = []
        self.log = None
        self.pointer = None

    def __enter__(self):
        os.makedirs(self.root)
        shutil.copytree(RELEASE, os.path.join(self.root, "current"), symlinks=True)
        self.log = open(self.log_path, "wb")
        self.pointer = Pointer()
        node = os.path.join(self.root, "current", "host", "node", "bin", "node")
        app = os.path.join(self.root, "current", "host", "app")
        svc_env = dict(self.env, PORT="3000", HOST="127.0.0.1", PTY_PORT="3001",
                       PELK_DATA_ROOT=os.path.join(self.home, ".pelk"))
        for script in ("pty.mjs", "server.mjs"):
            self.services.append(subprocess.Popen([node, script], cwd=app, env=svc_env, stdout=self.log,
                                                  stderr=self.log))
        time.sleep(1)
        return self

    def __exit__(self, kind, value, tb):
        if kind is SystemExit and self.log:
            self.log.flush()
            with open(self.log_path, "rb") as f:
                sys.stderr.write(f.read()[-4000:].decode("utf-8", "replace"))
        for s in self.services:
            s.kill()
            s.wait()
        if self.log:
            self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def open_program(self, program, timeout=60, click_every=CLICK_EVERY, first_click_after=0.0):
        """Starts the program and clicks "Open Pelk" until its first usable window.

        Returns the running process and the ms from spawn to that window; the caller stops
        the process (stop()). A bench that does not time the start clicks as a user would:
        not before `first_click_after` seconds, and then rarely, since every click runs the
        page's handlers, and a hundred a second get them compiled by the script engine's
        optimising tiers, which costs memory."""
        began = time.monotonic()
        proc = subprocess.Popen([program], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        handed_over, next_click = False, began + first_click_after
        try:
            deadline = began + timeout
            while time.monotonic() < deadline:
                if window_ready(self.metrics, proc.pid):
                    return proc, (time.monotonic() - began) * 1000
                # A click before the button shows, or on the disabled button, does nothing.
                # Once the window takes the workspace form the clicks stop: they would land
                # on the workspace page and run its handlers as no user does.
                if not handed_over and time.monotonic() >= next_click:
                    self.pointer.click_button()
                    next_click = time.monotonic() + click_every
                handed_over = handed_over or self.pointer.widest_window() > HANDED_OVER_WIDTH
                time.sleep(CLICK_EVERY)
        except BaseException:
            stop(proc)
            raise
        stop(proc)
        raise SystemExit("the program did not reach its first usable window")
