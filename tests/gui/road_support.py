"""What the tests of the real program share: waits, the telemetry file, the local services
a run started, and stopping and clearing up after a run."""
import json
import os
import shutil
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(REPO, "tests", "fixtures")


def fail(message):
    raise AssertionError(message)


def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def records(metrics):
    try:
        with open(metrics) as f:
            return json.load(f).get("records", [])
    except (OSError, ValueError):
        return []


def first_windows(metrics):
    """The settled "first-usable-window" records: one is written "in_progress" first."""
    return [r for r in records(metrics)
            if r.get("phase") == "first-usable-window" and r.get("outcome") != "in_progress"]


def environ_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            items = f.read().split(b"\0")
    except OSError:
        return None
    env = {}
    for item in items:
        if b"=" in item:
            k, v = item.split(b"=", 1)
            env[k.decode(errors="replace")] = v.decode(errors="replace")
    return env


def services_of(data_dir):
    """Processes started as local services for this data directory: pid -> environment."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        env = environ_of(int(name))
        if env and env.get("PELK_DATA_ROOT") == data_dir:
            found[int(name)] = env
    return found


def local_server_listening():
    return subprocess.run(["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/3000"], capture_output=True).returncode == 0


def start_program(program, env, log):
    return subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def clear_up(work, data, pids=()):
    """Kills the services a run left (the program leaves them running) and removes its
    directory, unless PELK_KEEP_TEST_DIR asks to keep it."""
    for pid in set(pids) | set(services_of(data)):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if os.environ.get("PELK_KEEP_TEST_DIR"):
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)
