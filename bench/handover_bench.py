#!/usr/bin/env python3
"""Start-up to the first usable window: the program against a minimal GTK/WebKit program.

    handover_bench.py PELK_DESKTOP HANDOVER_BASELINE [RUNS]

Both run on a display of their own (Xvfb) against the substitute release's local server,
which the bench starts once and keeps running (as after a first launch). The program is
opened through "Open Pelk" (bench_support.py) and is done when its first usable window is
recorded. The baseline opens a window of the workspace's size on the same page and is done
when the page reports its first usable window. Each figure is the median wall time from
spawn, in ms. Prints the ratio program / baseline; the goal is at most 1.15.
"""
import os
import statistics
import subprocess
import sys
import time

from bench_support import InstalledRuntime, baseline_sandbox_args, ensure_own_display, stop

# Let the program finish what it writes after the record (its lock files among them) before
# it is stopped, so the next run starts from a tidy root.
SETTLE = 0.5


def run_program(program, runtime):
    proc, elapsed = runtime.open_program(program)
    time.sleep(SETTLE)
    stop(proc)
    return elapsed


def run_baseline(baseline, env):
    began = time.monotonic()
    out = subprocess.run([baseline, *baseline_sandbox_args()], env=env, capture_output=True, text=True,
                         timeout=60).stdout
    if "ready" not in out:
        raise SystemExit("the baseline did not reach its first usable window")
    return (time.monotonic() - began) * 1000


def main():
    program, baseline = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    ensure_own_display()
    with InstalledRuntime("pelk-handover-bench-") as runtime:
        run_program(program, runtime)  # warm caches once, for both
        run_baseline(baseline, runtime.env)
        program_ms, baseline_ms = [], []
        for _ in range(runs):
            program_ms.append(run_program(program, runtime))
            baseline_ms.append(run_baseline(baseline, runtime.env))
        p, b = statistics.median(program_ms), statistics.median(baseline_ms)
        print("program  median %.0f ms  %s" % (p, [round(x) for x in program_ms]))
        print("baseline median %.0f ms  %s" % (b, [round(x) for x in baseline_ms]))
        print("ratio program/baseline %.2f (goal <= 1.15); the program's own share %.0f ms" % (p / b, p - b))


if __name__ == "__main__":
    main()
