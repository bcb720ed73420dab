#!/usr/bin/env python3
"""Start-up to the first usable window: the program against a minimal GTK/WebKit program.

    handover_bench.py PELK_DESKTOP HANDOVER_BASELINE [RUNS]

Both run on a display of their own (Xvfb) against the substitute release's local server,
which the bench starts once and keeps running (as after a first launch). The program
starts on an installed runtime: its setup page shows "Open Pelk", which the bench clicks
the moment it is there (it clicks the button's place every few milliseconds from the spawn
on, through XTest, so no user's hesitation is counted); it is done when its
"first-usable-window" record in install-metrics.json has settled "ok". The baseline opens a window of
the workspace's size on the same page and is done when the page reports its first usable
window. Each figure is the median wall time from spawn, in ms. Prints the ratio program /
baseline; the goal is at most 1.15.
"""
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RELEASE = os.path.join(REPO, "tests", "fixtures", "runtime-release")
CLICK_EVERY = 0.01
SETTLE = 0.5
# The setup window is 560 x 640 and centred; "Open Pelk" sits 35 px below its centre.
BUTTON_BELOW_CENTRE = 35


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
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")
        screen = self.x11.XDefaultScreen(self.display)
        self.x = self.x11.XDisplayWidth(self.display, screen) // 2
        self.y = self.x11.XDisplayHeight(self.display, screen) // 2 + BUTTON_BELOW_CENTRE

    def click_button(self):
        self.xtst.XTestFakeMotionEvent(self.display, -1, self.x, self.y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)


def window_ready(metrics, pid):
    """True once the program's own "first-usable-window" record has settled "ok"."""
    try:
        with open(metrics) as f:
            records = json.load(f).get("records", [])
    except (OSError, ValueError):
        return False  # not written yet; each write replaces the file whole
    return any(r.get("pid") == pid and r.get("phase") == "first-usable-window" and r.get("outcome") == "ok"
               for r in records)


def run_program(program, env, metrics, log, pointer):
    began = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = began + 60
        while time.monotonic() < deadline:
            if window_ready(metrics, proc.pid):
                elapsed = (time.monotonic() - began) * 1000
                # Let the program finish what it writes after the record (its lock files
                # among them) before it is stopped, so the next run starts from a tidy root.
                time.sleep(SETTLE)
                return elapsed
            # A click before the button shows, or on the disabled button, does nothing.
            pointer.click_button()
            time.sleep(CLICK_EVERY)
        raise SystemExit("the program did not reach its first usable window")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


def run_baseline(baseline, env):
    began = time.monotonic()
    out = subprocess.run([baseline], env=env, capture_output=True, text=True, timeout=60).stdout
    if "ready" not in out:
        raise SystemExit("the baseline did not reach its first usable window")
    return (time.monotonic() - began) * 1000


def main():
    program, baseline = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    # Always a display of its own: the bench clicks blindly where the button will be, which
    # must never land on someone's desktop, and window placement must not depend on a
    # window manager.
    if not os.environ.get("DISPLAY") or os.environ.get("PELK_BENCH_DISPLAY") != os.environ["DISPLAY"]:
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "sh", "-c",
                               'PELK_BENCH_DISPLAY="$DISPLAY" exec "$0" "$@"', sys.executable] + sys.argv)
    work = tempfile.mkdtemp(prefix="pelk-handover-bench-")
    home = os.path.join(work, "home")
    root = os.path.join(home, ".pelk", "runtime")
    os.makedirs(root)
    shutil.copytree(RELEASE, os.path.join(root, "current"), symlinks=True)
    metrics = os.path.join(root, "install-metrics.json")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELK_")}
    env["HOME"] = home
    env["PELK_UPDATE_MANIFEST_ORIGIN"] = "https://127.0.0.1:9/node"
    log = open(os.path.join(work, "bench.log"), "wb")
    pointer = Pointer()
    services = []
    try:
        # The local services, started once as a first launch would have left them.
        node = os.path.join(root, "current", "host", "node", "bin", "node")
        app = os.path.join(root, "current", "host", "app")
        svc_env = dict(env, PORT="3000", HOST="127.0.0.1", PTY_PORT="3001",
                       PELK_DATA_ROOT=os.path.join(home, ".pelk"))
        services.append(subprocess.Popen([node, "pty.mjs"], cwd=app, env=svc_env, stdout=log, stderr=log))
        services.append(subprocess.Popen([node, "server.mjs"], cwd=app, env=svc_env, stdout=log, stderr=log))
        time.sleep(1)
        run_program(program, env, metrics, log, pointer)  # warm caches once, for both
        run_baseline(baseline, env)
        program_ms, baseline_ms = [], []
        for _ in range(runs):
            program_ms.append(run_program(program, env, metrics, log, pointer))
            baseline_ms.append(run_baseline(baseline, env))
        p, b = statistics.median(program_ms), statistics.median(baseline_ms)
        print("program  median %.0f ms  %s" % (p, [round(x) for x in program_ms]))
        print("baseline median %.0f ms  %s" % (b, [round(x) for x in baseline_ms]))
        print("ratio program/baseline %.2f (goal <= 1.15); the program's own share %.0f ms" % (p / b, p - b))
    except SystemExit:
        log.flush()
        with open(os.path.join(work, "bench.log"), "rb") as f:
            sys.stderr.write(f.read()[-4000:].decode("utf-8", "replace"))
        raise
    finally:
        for s in services:
            s.kill()
            s.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
