#!/usr/bin/env python3
"""Flat first frames at the hand-over: how often the window's first frame at the workspace
size is one flat colour instead of a page.

    flat_frame_bench.py PELK_DESKTOP [RUNS] [--load K] [--save DIR]

The program runs on a display of its own (Xvfb, no window manager) on an installed runtime
whose local server the bench has started (bench_support.py), and is opened through "Open
Pelk" as handover_bench.py does. The bench watches the display's top-level windows through
the X DAMAGE extension: the first damage of the window once it is mapped at the workspace
size (1440 x 940) is the program's first frame there, which the bench reads back from the X
server at once (XGetImage). A frame is flat when one colour covers at least 99.9 % of it (its
colour is printed). The bench then follows the frames until one is not flat, or until the
first usable window is recorded plus a second, and prints how long the window stayed flat.

--load K runs K busy loops beside the program (one core each), as on a loaded machine.
--save DIR writes each run's first frame at the workspace size as a PNG.
"""
import argparse
import array
import collections
import ctypes
import os
import select
import struct
import subprocess
import sys
import time
import zlib

from bench_support import CLICK_EVERY, HANDED_OVER_WIDTH, InstalledRuntime, ensure_own_display, stop, window_ready

WIDTH, HEIGHT = 1440, 940
# A page's text covers more than this: the substitute workspace page's three short lines
# cover 0.3 % of the window.
FLAT_SHARE = 0.999
# Frames are followed this long after the first usable window is recorded.
FOLLOW_AFTER_READY = 1.0

# Xlib event types and masks (X.h), and the DAMAGE extension's constants (Xdamage.h).
CREATE_NOTIFY, DESTROY_NOTIFY, UNMAP_NOTIFY, MAP_NOTIFY, CONFIGURE_NOTIFY = 16, 17, 18, 19, 22
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
DAMAGE_REPORT_NON_EMPTY = 3
DAMAGE_NOTIFY = 0
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Frame:
    """One frame read back from the window: its colours, sampled, and the raw pixels."""

    def __init__(self, at, width, height, stride, pixels):
        self.at, self.width, self.height, self.stride, self.pixels = at, width, height, stride, pixels
        values = array.array("I")
        for y in range(height):
            values.frombytes(pixels[y * stride:y * stride + width * 4])
        common, _ = collections.Counter(values[::97]).most_common(1)[0]
        self.colour = "#%06x" % (common & 0xFFFFFF)
        self.share = values.count(common) / len(values)
        self.flat = self.share >= FLAT_SHARE

    def save_png(self, path):
        raw = bytearray()
        for y in range(self.height):
            raw.append(0)
            row = self.pixels[y * self.stride:y * self.stride + self.width * 4]
            rgb = bytearray(self.width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
            raw += rgb
        chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + chunk(b"IEND", b""))


class FrameWatcher:
    """The display's top-level windows, their sizes and their damage, on a connection of its own."""

    def __init__(self):
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        damage = self.damage = ctypes.CDLL("libXdamage.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultScreen.argtypes = x11.XConnectionNumber.argtypes = x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XRootWindow.restype = ctypes.c_ulong
        x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                 ctypes.POINTER(ctypes.c_int)]
        damage.XDamageCreate.restype = ctypes.c_ulong
        damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        damage.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        # Windows come and go between an event and a request about them.
        self._ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x11.XSetErrorHandler(self._ignore_errors)
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")
        base, error_base = ctypes.c_int(), ctypes.c_int()
        if not damage.XDamageQueryExtension(self.display, ctypes.byref(base), ctypes.byref(error_base)):
            raise SystemExit("the X server has no DAMAGE extension")
        self.damage_notify = base.value + DAMAGE_NOTIFY
        self.root = x11.XRootWindow(self.display, x11.XDefaultScreen(self.display))
        x11.XSelectInput(self.display, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self.display, 0)
        self.fd = x11.XConnectionNumber(self.display)
        self.event = ctypes.create_string_buffer(192)
        self.reset()

    def reset(self):
        self.windows = {}  # window -> [mapped, width, height, damage]

    def wait(self, seconds):
        if not self.x11.XPending(self.display):
            select.select([self.fd], [], [], max(0.0, seconds))

    def events(self):
        """Yields ("damage", window) for each window drawn into since the last call."""
        while self.x11.XPending(self.display):
            self.x11.XNextEvent(self.display, self.event)
            kind = struct.unpack_from("i", self.event, 0)[0]
            if kind == self.damage_notify:
                window, damage = struct.unpack_from("LL", self.event, 32)
                self.damage.XDamageSubtract(self.display, damage, 0, 0)
                yield window
            elif kind == CREATE_NOTIFY:
                window = struct.unpack_from("L", self.event, 40)[0]
                width, height = struct.unpack_from("ii", self.event, 56)
                self.windows[window] = [False, width, height,
                                        self.damage.XDamageCreate(self.display, window, DAMAGE_REPORT_NON_EMPTY)]
            elif kind in (MAP_NOTIFY, UNMAP_NOTIFY, DESTROY_NOTIFY, CONFIGURE_NOTIFY):
                window = struct.unpack_from("L", self.event, 40)[0]
                if window not in self.windows:
                    continue
                if kind == CONFIGURE_NOTIFY:
                    self.windows[window][1:3] = struct.unpack_from("ii", self.event, 56)
                elif kind == DESTROY_NOTIFY:
                    del self.windows[window]
                else:
                    self.windows[window][0] = kind == MAP_NOTIFY

    def at_workspace_size(self, window):
        state = self.windows.get(window)
        return bool(state) and state[0] and state[1] == WIDTH and state[2] == HEIGHT

    def grab(self, window):
        at = time.monotonic()
        image = self.x11.XGetImage(self.display, window, 0, 0, WIDTH, HEIGHT, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        img = image.contents
        if img.bits_per_pixel != 32:
            self.x11.XDestroyImage(image)
            raise SystemExit("the bench reads 32-bit pixels; the display has %d" % img.bits_per_pixel)
        pixels = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        frame = Frame(at, img.width, img.height, img.bytes_per_line, pixels)
        self.x11.XDestroyImage(image)
        return frame


Run = collections.namedtuple("Run", "first flat_for_ms first_ms after")


def one_hand_over(program, runtime, watcher, timeout=60):
    """Opens the program, clicks "Open Pelk" until the hand-over, and follows the window's
    frames at the workspace size. Returns a Run: the first frame there, how long the window
    showed flat frames from it, and when that frame came (ms from the spawn)."""
    watcher.reset()
    began = time.monotonic()
    proc = subprocess.Popen([program], env=runtime.env, stdout=runtime.log, stderr=subprocess.STDOUT)
    handed_over, next_click, ready_at = False, began, None
    first, flat_end, after = None, None, None
    try:
        while True:
            now = time.monotonic()
            if now > began + timeout:
                raise SystemExit("the program did not reach its first usable window")
            for window in watcher.events():
                if not watcher.at_workspace_size(window):
                    continue
                if first is None:
                    first = watcher.grab(window)
                elif first.flat and flat_end is None:
                    after = watcher.grab(window)
                    if after and not after.flat:
                        flat_end = after.at
            if ready_at is None and window_ready(runtime.metrics, proc.pid):
                ready_at = now
            if ready_at is not None and first is not None:
                if not first.flat:
                    return Run(first, 0.0, (first.at - began) * 1000, None)
                if flat_end is not None or now > ready_at + FOLLOW_AFTER_READY:
                    return Run(first, ((flat_end or now) - first.at) * 1000, (first.at - began) * 1000, after)
            if not handed_over and now >= next_click:
                runtime.pointer.click_button()
                next_click = now + CLICK_EVERY
            handed_over = handed_over or any(w[0] and w[1] > HANDED_OVER_WIDTH for w in watcher.windows.values())
            watcher.wait(0.05 if handed_over else next_click - time.monotonic())
    finally:
        stop(proc)


def start_load(k):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(k)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program")
    parser.add_argument("runs", nargs="?", type=int, default=20)
    parser.add_argument("--load", type=int, default=0, help="busy loops to run beside the program")
    parser.add_argument("--save", help="a directory for each run's first frame at the workspace size (PNG)")
    opts = parser.parse_args()
    program = os.path.abspath(opts.program)
    ensure_own_display()
    if opts.save:
        os.makedirs(opts.save, exist_ok=True)
    watcher = FrameWatcher()
    load = start_load(opts.load)
    try:
        with InstalledRuntime("pelk-flat-frame-bench-") as runtime:
            one_hand_over(program, runtime, watcher)  # warm caches once
            runs = []
            for i in range(opts.runs):
                run = one_hand_over(program, runtime, watcher)
                runs.append(run)
                what = ("flat %s, for %.0f ms" % (run.first.colour, run.flat_for_ms) if run.first.flat else
                        "not flat (%s covers %.1f %%)" % (run.first.colour, 100 * run.first.share))
                print("run %2d: first frame at the workspace size %.0f ms after the start: %s" % (i + 1, run.first_ms, what))
                sys.stdout.flush()
                if opts.save:
                    run.first.save_png(os.path.join(opts.save, "run-%02d.png" % (i + 1)))
                    if run.after:
                        run.after.save_png(os.path.join(opts.save, "run-%02d-after-flat.png" % (i + 1)))
    finally:
        for p in load:
            p.kill()
            p.wait()
    flat = [r for r in runs if r.first.flat]
    colours = collections.Counter(r.first.colour for r in flat)
    print("flat first frames: %d of %d hand-overs (load %d)%s" % (
        len(flat), len(runs), opts.load,
        "; colours " + ", ".join("%s x%d" % kv for kv in colours.most_common()) if flat else ""))
    if flat:
        print("flat for at most %.0f ms" % max(r.flat_for_ms for r in flat))


if __name__ == "__main__":
    main()
