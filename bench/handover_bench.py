#!/usr/bin/env python3
"""Start-up to the first usable window: the program against a minimal GTK/WebKit program.

    handover_bench.py PELK_DESKTOP HANDOVER_BASELINE [RUNS]

Both run on the same display against the substitute release's local server, which the
bench starts once and keeps running (as after a first launch). The program starts on an
installed runtime: its setup page shows "Open Pelk", pressed from the keyboard as soon as
the window is there; it is done when "first-usable-window" lands in install-metrics.json.
The baseline opens a window of the same size on the same page and is done when the page
reports its first usable window. Each figure is the median wall time from spawn, in ms.
Prints the ratio program / baseline; the goal is at most 1.15.
"""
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
# The user's moment between the button showing and the press; reported apart.
PRESS_DELAY = 0.7


def first_window_count(metrics):
    try:
        with open(metrics) as f:
            return f.read().count('"first-usable-window"')
    except OSError:
        return 0


def run_program(program, env, metrics, log):
    before = first_window_count(metrics)
    began = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    window = None
    pressed_at = None
    try:
        deadline = began + 60
        while time.monotonic() < deadline:
            if first_window_count(metrics) > before:
                return (time.monotonic() - began) * 1000
            if window is None:
                ids = subprocess.run(["xdotool", "search", "--name", "^Pelk$"], capture_output=True,
                                     text=True).stdout.split()
                if ids:
                    window, seen_at = ids[0], time.monotonic()
            # Press once the setup page has had a moment to show its button; again only if
            # nothing happened, since a second press would move the focus on.
            elif (pressed_at is None and time.monotonic() - seen_at >= PRESS_DELAY) or \
                    (pressed_at is not None and time.monotonic() - pressed_at > 5):
                subprocess.run(["xdotool", "windowfocus", window], capture_output=True)
                subprocess.run(["xdotool", "key", "--window", window, "shift+Tab", "Return"], capture_output=True)
                pressed_at = time.monotonic()
            time.sleep(0.01)
        raise SystemExit("the program did not reach its first usable window")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


def run_baseline(baseline):
    began = time.monotonic()
    out = subprocess.run([baseline], capture_output=True, text=True, timeout=60).stdout
    if "ready" not in out:
        raise SystemExit("the baseline did not reach its first usable window")
    return (time.monotonic() - began) * 1000


def main():
    program, baseline = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", sys.executable] + sys.argv)
    work = tempfile.mkdtemp(prefix="pelk-handover-bench-")
    home = os.path.join(work, "home")
    root = os.path.join(home, ".pelk", "runtime")
    os.makedirs(root)
    shutil.copytree(RELEASE, os.path.join(root, "current"), symlinks=True)
    metrics = os.path.join(root, "install-metrics.json")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELK_")}
    env["HOME"] = home
    env["PELK_UPDATE_MANIFEST_ORIGIN"] = "https://127.0.0.1:9/node"
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    log = open(os.path.join(work, "bench.log"), "wb")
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
        run_program(program, env, metrics, log)  # warm caches once, for both
        run_baseline(baseline)
        program_ms, baseline_ms = [], []
        for _ in range(runs):
            program_ms.append(run_program(program, env, metrics, log))
            baseline_ms.append(run_baseline(baseline))
        p, b = statistics.median(program_ms), statistics.median(baseline_ms)
        print("program  median %.0f ms  %s" % (p, [round(x) for x in program_ms]))
        print("baseline median %.0f ms  %s" % (b, [round(x) for x in baseline_ms]))
        print("ratio program/baseline %.2f (goal <= 1.15); the program's own share %.0f ms" % (p / b, p - b))
        q = p - PRESS_DELAY * 1000
        print("without the %.0f ms before the press: ratio %.2f" % (PRESS_DELAY * 1000, q / b))
    finally:
        for s in services:
            s.kill()
            s.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
