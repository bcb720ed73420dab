#!/usr/bin/env python3
"""Memory of the handed-over window: the program against a bare WebKit window and Chromium.

    memory_bench.py PELK_DESKTOP HANDOVER_BASELINE [RUNS] [--settle SECONDS] [--first-click SECONDS]

All run on a display of their own (Xvfb) against the substitute release's local server,
which the bench starts once and keeps running (bench_support.py). In each run:
- the program is opened through "Open Pelk", pressed at a user's pace (the first press
  --first-click seconds after the start), and measured once its first usable window is
  recorded and the settle time has passed;
- the hand-over baseline (a bare GTK/WebKit window of the workspace's size, left open with
  --stay) on the same page, once the page has reported its first usable window and the
  settle time has passed;
- when `chromium` is on PATH, `chromium --app` on the same page, once a window shows the
  page's title and the settle time has passed (it has no bridge to report through).
Each figure is the proportional set size of the process tree, the local services left out,
in MiB, with a page shared only among the tree's own processes (tree_pss: as if the tree
ran alone, which the kernel's machine-wide Pss is not on a shared machine; those sums are
printed beside it). The median of the runs is printed with its split by process, then the
ratios. The goal is program / baseline at most 1.05.
"""
import argparse
import array
import collections
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

from bench_support import SERVER_URL, InstalledRuntime, baseline_sandbox_args, ensure_own_display, stop

SETTLE = 5.0
# A user's pace (see InstalledRuntime.open_program): the setup page shows about a second
# after the start, and a user reads it before pressing "Open Pelk".
FIRST_CLICK_AFTER = 2.0
CLICK_EVERY = 0.5
PAGE_TITLE = "Pelk"
PAGE = os.sysconf("SC_PAGE_SIZE")
FRAME_MASK = (1 << 55) - 1
Figure = collections.namedtuple("Figure", "by_role kernel_pss how")


def _read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None  # the process has gone


def _cmdline(pid):
    raw = _read("/proc/%d/cmdline" % pid, "rb") or b""
    return [a.decode("utf-8", "replace") for a in raw.split(b"\0") if a]


def _children():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = _read("/proc/%s/stat" % name)
        if not stat:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def _role(pid, root):
    if pid == root:
        return "main"
    args = _cmdline(pid)
    # Chromium rewrites its helpers' command lines into one text: split it again.
    for a in " ".join(args).split():
        if a.startswith("--type="):
            return a[len("--type="):]
    if args and " " not in args[0]:
        return os.path.basename(args[0])
    return (_read("/proc/%d/comm" % pid) or "?").strip()


def _kernel_pss_mib(pid):
    for line in (_read("/proc/%d/smaps_rollup" % pid) or "").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1]) / 1024
    return 0.0


def _resident_pages(pid):
    """The page frames a process maps (one entry per mapped page), and its swapped pages."""
    ranges = []
    start = end = None
    for line in (_read("/proc/%d/smaps" % pid) or "").splitlines():
        head = line.split(None, 1)[0]
        if "-" in head and not head.endswith(":"):
            start, end = (int(x, 16) for x in head.split("-"))
        elif head == "Rss:" and int(line.split()[1]) > 0:
            ranges.append((start, end))
    frames, swapped = array.array("Q"), 0
    try:
        with open("/proc/%d/pagemap" % pid, "rb") as pagemap:
            for start, end in ranges:
                pagemap.seek(start // PAGE * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((end - start) // PAGE * 8))
                for e in entries:
                    if e >> 63:
                        frames.append(e & FRAME_MASK)
                    elif (e >> 62) & 1:
                        swapped += 1
    except OSError:
        return None, 0  # the process has gone
    return frames, swapped


def tree_pss(pids):
    """MiB per process: the proportional set size as if the tree ran alone.

    The kernel's Pss shares a page among every process on the machine that maps it, so a
    tree's figure falls whenever someone else starts a WebKit program (by tens of MB on a
    machine where others run GUI tests). Here a page is shared only among the processes
    of the tree, which is what the tree costs on a machine where it runs alone. Reading
    page frame numbers needs root; otherwise the kernel's figure is used."""
    pages = {pid: _resident_pages(pid) for pid in pids}
    if not any(f and any(f) for f, _ in pages.values()):
        return {pid: _kernel_pss_mib(pid) for pid in pids}, "kernel Pss (page frames unreadable)"
    counts = collections.Counter()
    for frames, _ in pages.values():
        if frames:
            counts.update(frames)
    result = {}
    for pid, (frames, swapped) in pages.items():
        shares = sum(1 / counts[f] for f in frames) if frames else 0
        result[pid] = (shares + swapped) * PAGE / (1 << 20)
    return result, "Pss counted within the tree"


def measure_tree(root, leave_out):
    """MiB by role over the tree under `root`, and the kernel's Pss sum for reference;
    subtrees whose command line mentions `leave_out` (the local services) are left out."""
    kids = _children()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        if any(leave_out in a for a in _cmdline(pid)):
            continue
        pids.append(pid)
        todo.extend(kids.get(pid, []))
    roles = {pid: _role(pid, root) for pid in pids}
    kernel = sum(_kernel_pss_mib(pid) for pid in pids)
    alone, how = tree_pss(pids)
    by_role = {}
    for pid, mib in alone.items():
        by_role[roles[pid]] = by_role.get(roles[pid], 0) + mib
    return Figure(by_role, kernel, how)


def measure_program(program, runtime, settle, first_click):
    proc, _ = runtime.open_program(program, click_every=CLICK_EVERY, first_click_after=first_click)
    try:
        time.sleep(settle)
        return measure_tree(proc.pid, runtime.root)
    finally:
        stop(proc)


def measure_baseline(baseline, runtime, settle):
    proc = subprocess.Popen([baseline, "--stay", *baseline_sandbox_args(), SERVER_URL], env=runtime.env,
                            stdout=subprocess.PIPE, stderr=runtime.log, text=True)
    try:
        if not proc.stdout.readline().startswith("ready"):
            raise SystemExit("the baseline did not reach its first usable window")
        time.sleep(settle)
        return measure_tree(proc.pid, runtime.root)
    finally:
        stop(proc)


def _window_titled(title):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return ('"%s"' % title) in tree


def measure_chromium(chromium, runtime, settle):
    profile = tempfile.mkdtemp(prefix="profile-", dir=runtime.work)
    args = [chromium, "--app=" + SERVER_URL, "--user-data-dir=" + profile, "--window-size=1440,940",
            "--no-first-run", "--no-default-browser-check"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to run as root otherwise
    proc = subprocess.Popen(args, env=runtime.env, stdout=runtime.log, stderr=runtime.log, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not _window_titled(PAGE_TITLE):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("chromium did not show the page")
            time.sleep(0.05)
        time.sleep(settle)
        return measure_tree(proc.pid, runtime.root)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()


def report(name, runs):
    """Prints the run whose total is the median (so its split adds up to the figure shown)."""
    total = lambda r: sum(r.by_role.values())
    med = sorted(runs, key=total)[(len(runs) - 1) // 2]
    split = ", ".join("%s %.1f" % kv for kv in sorted(med.by_role.items(), key=lambda kv: -kv[1]))
    print("%-9s %6.1f MiB  (%s)  runs %s  kernel Pss %s" % (
        name, total(med), split, [round(total(r), 1) for r in runs], [round(r.kernel_pss, 1) for r in runs]))
    return total(med)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program")
    parser.add_argument("baseline")
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--settle", type=float, default=SETTLE, help="seconds after the first usable window")
    parser.add_argument("--first-click", type=float, default=FIRST_CLICK_AFTER,
                        help="seconds from the start to the first press of Open Pelk")
    opts = parser.parse_args()
    program, baseline = os.path.abspath(opts.program), os.path.abspath(opts.baseline)
    ensure_own_display()
    chromium = shutil.which("chromium")
    with InstalledRuntime("pelk-memory-bench-") as runtime:
        figures = {"program": [], "baseline": [], "chromium": []}
        for _ in range(opts.runs):
            figures["program"].append(measure_program(program, runtime, opts.settle, opts.first_click))
            figures["baseline"].append(measure_baseline(baseline, runtime, opts.settle))
            if chromium:
                figures["chromium"].append(measure_chromium(chromium, runtime, opts.settle))
        print("figures: %s, MiB; the kernel's Pss sums vary with what else runs" % figures["program"][0].how)
        p = report("program", figures["program"])
        b = report("baseline", figures["baseline"])
        print("ratio program/baseline %.3f (goal <= 1.05); the program's own share %.1f MiB" % (p / b, p - b))
        if chromium:
            c = report("chromium", figures["chromium"])
            print("ratio program/chromium %.3f, baseline/chromium %.3f" % (p / c, b / c))
        else:
            print("chromium: not installed, not measured")


if __name__ == "__main__":
    main()
