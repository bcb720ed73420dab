#!/usr/bin/env python3
"""The handed-over window under a storm of web-process deaths.

    kill_storm.py PROGRAM [--seconds 30] [--every 0.05] [--spare-young SECONDS]

Sets up as the window benchmarks do (bench_support.py), opens the workspace, then kills
(SIGKILL) every web process of the program every EVERY seconds for SECONDS seconds. Reports
whether the program stayed up, the share of a core it used during the storm (the goal is
under half a core), and how long after the storm one of its web processes stayed up again
for 2 s (the goal is a page within 20 s).

WebKit aborts the program when a web process dies while WebKit is still starting it (before
the new process has told WebKit its process id: tens of milliseconds, longer inside the
sandbox). A storm that kills every 0.05 s hits most starts there, whatever the program does
about deaths; --spare-young SECONDS leaves processes younger than that alone, which is the
storm the program itself can answer."""
import argparse
import os
import signal
import time

from bench_support import InstalledRuntime, ensure_own_display, stop

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    return text[text.find("(") + 1:text.rfind(")")], text[text.rfind(")") + 2:].split()


def web_processes(root, spare_young):
    """The WebKit web processes below `root` (inside the sandbox they are grandchildren)."""
    parent, name, started = {}, {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            comm, fields = stat_fields(int(entry))
        except OSError:
            continue
        parent[int(entry)], name[int(entry)], started[int(entry)] = int(fields[1]), comm, int(fields[19]) / TICK
    with open("/proc/uptime") as f:
        now = float(f.read().split()[0])
    found = []
    for pid, ppid in parent.items():
        if not name[pid].startswith("WebKitWebProces") or now - started[pid] < spare_young:
            continue
        p = ppid
        while p > 1 and p in parent and p != root:
            p = parent[p]
        if p == root:
            found.append(pid)
    return found


def cpu_seconds(pid):
    fields = stat_fields(pid)[1]
    return (int(fields[11]) + int(fields[12])) / TICK


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--every", type=float, default=0.05)
    parser.add_argument("--spare-young", type=float, default=0)
    opts = parser.parse_args()
    ensure_own_display()
    with InstalledRuntime("pelk-kill-storm-") as runtime:
        proc, _ = runtime.open_program(os.path.abspath(opts.program), first_click_after=2.0, click_every=0.5)
        try:
            time.sleep(3)
            used_before, began, kills = cpu_seconds(proc.pid), time.monotonic(), 0
            while time.monotonic() - began < opts.seconds and proc.poll() is None:
                for pid in web_processes(proc.pid, opts.spare_young):
                    try:
                        os.kill(pid, signal.SIGKILL)
                        kills += 1
                    except OSError:
                        pass
                time.sleep(opts.every)
            if proc.poll() is not None:
                print("the program ended during the storm (status %s) after %d kills in %.1f s" %
                      (proc.returncode, kills, time.monotonic() - began))
                return
            share = (cpu_seconds(proc.pid) - used_before) / (time.monotonic() - began)
            ended, back, alive_since = time.monotonic(), None, None
            while back is None and time.monotonic() - ended < 60 and proc.poll() is None:
                if web_processes(proc.pid, 0):
                    alive_since = alive_since or time.monotonic()
                    if time.monotonic() - alive_since >= 2:
                        back = alive_since - ended
                else:
                    alive_since = None
                time.sleep(0.1)
            print("kills %d in %.0f s; the program stayed up: %s" % (kills, opts.seconds, proc.poll() is None))
            print("core share during the storm %.3f (goal < 0.5)" % share)
            print("a web process up again %s after the storm (goal: a page within 20 s)" %
                  ("%.1f s" % max(back, 0) if back is not None else "not within 60 s"))
        finally:
            if proc.poll() is None:
                stop(proc)


if __name__ == "__main__":
    main()
