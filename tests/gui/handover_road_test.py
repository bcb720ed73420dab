#!/usr/bin/env python3
"""The program from a fresh runtime root to its first usable window, for real.

    handover_road_test.py PROGRAM

A home directory whose runtime root holds nothing but a cached substitute runtime archive:
the setup page repairs (installs) from it, launches the local services and hands the
window over to the local server, whose page reports the first usable window. Checked: the
"first-usable-window" record, both services with their working directory and environment
(the certificate variables that the program sets included), their logs, the managed
extension file's bytes and modes, the window's size. Then a second
start while the services still run: nothing is spawned and the window is handed over again
(the setup page waits for its "Open Pelk" button, pressed here from the keyboard).
Every process the test started is stopped by its id at the end.
"""
import os
import stat
import subprocess
import sys
import tempfile
import time

from road_support import (FIXTURES, REPO, clear_up, fail, first_windows, local_server_listening, services_of,
                          start_program, stop, wait_for)

WAIT_SECONDS = 150


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def window_geometry(display):
    """(width, height) of the top-level window titled Pelk, from xwininfo."""
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if '"Pelk"' in line:
            for part in line.split():
                if "x" in part and "+" in part:
                    size = part.split("+")[0]
                    w, h = size.split("x")
                    if w.isdigit() and h.isdigit() and int(w) > 100:
                        return int(w), int(h)
    return None


def main():
    program = os.path.abspath(sys.argv[1])
    display = os.environ.get("DISPLAY")
    if not display:
        fail("needs a display (scripts/test.sh runs the tests under Xvfb)")
    work = tempfile.mkdtemp(prefix="pelk-road-")
    home = os.path.join(work, "home")
    data = os.path.join(home, ".pelk")
    root = os.path.join(data, "runtime")
    metrics = os.path.join(root, "install-metrics.json")
    os.makedirs(os.path.join(root, "artifacts"))
    subprocess.run([sys.executable, os.path.join(FIXTURES, "make_runtime_release.py"), "--version", "1.0.0",
                    "--out", os.path.join(root, "artifacts"), "--browsers", "none"],
                   check=True, stdout=subprocess.DEVNULL)

    # Neither certificate variable set, as on most desktops: the program sets both.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PELK_RUNTIME_ROOT", "PELK_UPDATE_CHANNEL", "PELK_UPDATE_MANIFEST_ORIGIN",
                        "SSL_CERT_FILE", "SSL_CERT_DIR")}
    env["HOME"] = home
    # Nothing outside the machine: the release origin points at a closed loopback port.
    env["PELK_UPDATE_MANIFEST_ORIGIN"] = "https://127.0.0.1:9/node"
    log = open(os.path.join(work, "program.log"), "wb")
    first = second = None
    services = {}
    try:
        if local_server_listening():
            fail("something already listens on 127.0.0.1:3000")

        # First start: repair from the cache, launch, hand over.
        first = start_program(program, env, log)
        wait_for("the first usable window", lambda: first_windows(metrics) or first.poll() is not None, WAIT_SECONDS)
        if first.poll() is not None:
            fail("the program ended early with %s" % first.returncode)
        record = first_windows(metrics)[0]
        assert record["outcome"] == "ok" and record["version"] == "1.0.0", record

        services = services_of(data)
        names = sorted("pelk-server" if e.get("PORT") == "3000" else "pelk-pty" for e in services.values())
        assert names == ["pelk-pty", "pelk-server"], services
        app_dir = os.path.join(root, "current", "host", "app")
        for pid, e in services.items():
            assert os.path.realpath(os.readlink("/proc/%d/cwd" % pid)) == os.path.realpath(app_dir), pid
            assert e["NODE_ENV"] == "production" and e["PELK_RELEASE_VERSION"] == "1.0.0", e
            assert e["PLAYWRIGHT_BROWSERS_PATH"] == os.path.join(root, "browsers", "pelk-1.0.0"), e
            assert e["NODE_OPTIONS"].startswith("--max-old-space-size="), e
            assert e.get("SSL_CERT_FILE") == "/etc/ssl/certs/ca-certificates.crt", e
            assert e.get("SSL_CERT_DIR") == "/etc/ssl/certs", e
            if e.get("PORT") == "3000":
                assert e["HOST"] == "0.0.0.0" and e["PTY_SERVICE_URL"] == "http://127.0.0.1:3001", e
            else:
                assert e["PTY_PORT"] == "3001" and e["PTY_HOST"] == "127.0.0.1", e

        logs = os.path.join(data, "logs")
        assert mode(logs) == 0o700, oct(mode(logs))
        for name in ("pelk-server", "pelk-pty"):
            for stream in ("out", "err"):
                assert mode(os.path.join(logs, "%s.%s.log" % (name, stream))) == 0o600
        with open(os.path.join(logs, "pelk-server.out.log")) as f:
            assert "listening on http://0.0.0.0:3000" in f.read()

        ext_dir = os.path.join(data, "runtime", "config", "extensions")
        ext = os.path.join(ext_dir, "pelk-core-managed--pelk-prompt-inbox.ts")
        with open(ext, "rb") as f, open(os.path.join(REPO, "config", "pelk-prompt-inbox.ts"), "rb") as g:
            assert f.read() == g.read(), "extension bytes differ"
        assert mode(ext_dir) == 0o700 and mode(ext) == 0o600

        assert wait_for("the workspace window size", lambda: window_geometry(display) == (1440, 940), 20)

        # Closing the program leaves the services running.
        stop(first)
        first = None
        time.sleep(0.5)
        assert all(os.path.exists("/proc/%d" % pid) for pid in services), "services stopped with the program"

        # Second start: the runtime is ready, so the page waits for "Open Pelk"; the probe
        # then finds the running server and nothing new is started.
        second = start_program(program, env, log)
        window = wait_for("the setup window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Pelk$"], capture_output=True, text=True).stdout.split(), 60)[0]

        # The button appears once the status has been answered. A press that worked disables
        # it, and a second press would move the focus on to the window's own buttons, so
        # press again only when a press changed nothing for a while.
        time.sleep(2)
        for _ in range(6):
            subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
            subprocess.run(["xdotool", "key", "--window", window, "shift+Tab", "Return"], capture_output=True)
            try:
                wait_for("the second hand-over", lambda: len(first_windows(metrics)) >= 2, 15)
                break
            except AssertionError:
                if second.poll() is not None:
                    fail("the program ended during the second start")
        else:
            fail("the second start was never handed over")
        assert set(services_of(data)) == set(services), "a second set of services was started"
        assert wait_for("the workspace window size", lambda: window_geometry(display) == (1440, 940), 20)
        print("ok: first usable window, services, logs, extension, window size; second start handed over")
    finally:
        stop(first)
        stop(second)
        log.close()
        clear_up(work, data, services)


if __name__ == "__main__":
    main()
