#!/usr/bin/env python3
"""A first install over a connection that stalls, then the workspace for a while.

    slow_install_test.py PROGRAM RELEASE_KEY [HOLD_SECONDS] [ALIVE_SECONDS]

PROGRAM trusts the release key whose private half is RELEASE_KEY (a test build's
PELK_TRUSTED_UPDATE_KEYS_FILE). A fresh home directory; a loopback HTTPS release server
that holds its answer for the runtime archive HOLD_SECONDS (default 45), so the setup
page's install call stays unanswered that long (WebKit lets the JavaScript context of page
messages go after 10 s without one). The install then completes, the local
services start and the window is handed over; the program must still be running
ALIVE_SECONDS (default 60) after the first usable window.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from road_support import FIXTURES, clear_up, fail, first_windows, local_server_listening, start_program, wait_for

VERSION = "1.0.0"


def start_release_server(work, hold):
    site = os.path.join(work, "site")
    artifacts = os.path.join(site, "artifacts")
    os.makedirs(artifacts)
    subprocess.run(["bash", os.path.join(FIXTURES, "test_ca.sh"), os.path.join(work, "tls")], check=True)
    subprocess.run([sys.executable, os.path.join(FIXTURES, "make_runtime_release.py"), "--version", VERSION,
                    "--out", artifacts], check=True, stdout=subprocess.DEVNULL)
    archive = "pelk-%s-runtime.tar.gz" % VERSION
    rules = os.path.join(work, "rules.json")
    with open(rules, "w") as f:
        json.dump({"/artifacts/" + archive: {"delay": hold}}, f)
    out = open(os.path.join(work, "https.out"), "w+")
    server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "https_server.py"), "--root", site,
                               "--cert", os.path.join(work, "tls", "server.pem"),
                               "--key", os.path.join(work, "tls", "server.key"), "--rules", rules],
                              stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def port():
        out.seek(0)
        for line in out.read().splitlines():
            if line.startswith("PORT "):
                return int(line.split()[1])
        return None

    port = wait_for("the release server", port, 20)
    return server, port, site, archive


def sign_manifest(key, site, archive, port):
    command = [sys.executable, os.path.join(FIXTURES, "sign_release.py"), "manifest", "--version", VERSION,
               "--url", "https://127.0.0.1:%d/artifacts/%s" % (port, archive),
               "--file", os.path.join(site, "artifacts", archive)]
    browsers = "pelk-%s-browsers.tar.gz" % VERSION
    if os.path.exists(os.path.join(site, "artifacts", browsers)):
        command += ["--browsers-url", "https://127.0.0.1:%d/artifacts/%s" % (port, browsers),
                    "--browsers-file", os.path.join(site, "artifacts", browsers)]
    manifest = subprocess.run(command, check=True, capture_output=True).stdout
    path = os.path.join(site, "manifest.json")
    with open(path, "wb") as f:
        f.write(manifest)
    os.makedirs(os.path.join(site, "node", "stable"))
    subprocess.run([sys.executable, os.path.join(FIXTURES, "sign_release.py"), "sign", "--key", key,
                    "--manifest", path, "--out", os.path.join(site, "node", "stable", "manifest.json")],
                   check=True)


def stop(proc):
    """The program or the server, with whatever it started in its session."""
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    program = os.path.abspath(sys.argv[1])
    key = os.path.abspath(sys.argv[2])
    hold = float(sys.argv[3]) if len(sys.argv) > 3 else 45
    alive = float(sys.argv[4]) if len(sys.argv) > 4 else 60
    if not os.environ.get("DISPLAY"):
        fail("needs a display (scripts/test.sh runs the tests under Xvfb)")
    if local_server_listening():
        fail("something already listens on 127.0.0.1:3000")
    work = tempfile.mkdtemp(prefix="pelk-slow-install-")
    home = os.path.join(work, "home")
    data = os.path.join(home, ".pelk")
    metrics = os.path.join(data, "runtime", "install-metrics.json")
    os.makedirs(home)
    server = program_proc = None
    log_path = os.path.join(work, "program.log")
    log = open(log_path, "wb")
    try:
        server, port, site, archive = start_release_server(work, hold)
        sign_manifest(key, site, archive, port)
        env = {k: v for k, v in os.environ.items() if k not in ("PELK_RUNTIME_ROOT", "PELK_UPDATE_CHANNEL")}
        env.update(HOME=home, PELK_UPDATE_MANIFEST_ORIGIN="https://127.0.0.1:%d/node" % port,
                   SSL_CERT_FILE=os.path.join(work, "tls", "ca.pem"))
        started = time.monotonic()
        program_proc = start_program(program, env, log)
        wait_for("the first usable window",
                 lambda: first_windows(metrics) or program_proc.poll() is not None, hold + 120)
        if program_proc.poll() is not None:
            fail("the program ended before the hand-over with status %s" % program_proc.returncode)
        shown = time.monotonic()
        if shown - started < hold:
            fail("the window was handed over after %.1f s, before the hold of %.0f s ended" % (shown - started, hold))
        deadline = shown + alive
        while time.monotonic() < deadline:
            if program_proc.poll() is not None:
                fail("the program ended %.1f s after the hand-over with status %s" %
                     (time.monotonic() - shown, program_proc.returncode))
            time.sleep(0.5)
        print("ok: setup page up %.1f s, then %.0f s alive after the hand-over" % (shown - started, alive))
    except AssertionError:
        log.flush()
        with open(log_path, "rb") as f:
            sys.stderr.write(f.read()[-4000:].decode(errors="replace"))
        raise
    finally:
        stop(program_proc)
        stop(server)
        log.close()
        clear_up(work, data)


if __name__ == "__main__":
    main()
