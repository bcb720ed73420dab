// Cases for the setup page, run in a real web view by setup_page_test.cpp. Each case gives
// the scripted answers of window.pelk (`config`, applied before the page's script runs) and
// the steps that drive the page and check it (`run`, given the harness of page_harness.js).
// An answer is {ok: value}, {err: "text"} or "hold"; a command with no answers left
// answers null.

const READY = { ready: true, launchable: true, installedVersion: "1.4.2", runtimeRoot: "/home/u/.pelk/runtime",
  channel: "stable", repairable: false,
  browsers: { schema: 1, version: "1.4.2", state: "preparing", message: "Preparing browser features",
    attempts: 0, updatedAtMs: 0 } };
const REPAIRABLE = Object.assign({}, READY, { ready: false, launchable: false, repairable: true });
const FRESH = Object.assign({}, READY, { ready: false, launchable: false, installedVersion: null,
  repairable: false });

const T = {
  statusFailed: "Pelk could not read setup status. Restart Pelk and try again.",
  refreshFailed: "Pelk could not refresh access. It will retry automatically.",
  openFailed: "Pelk could not open. Try again.",
  firstRetry: "Connection interrupted — reconnecting securely",
  laterRetry: "Still getting access ready",
};

// Program texts that must never reach the screen, or only as plain text.
const HOSTILE = "secret cause <img id=\"injected\" src=\"x\"> at /home/u/.pelk";

const startInstall = ["bootstrap_status", "bootstrap_install"];
const launchAndOpen = ["runtime_launch", "bootstrap_open_pelk"];

function browserEvents() {
  return [
    { phase: "downloading", kind: "browsers", receivedBytes: 5, totalBytes: 10, attempt: 1, message: "" },
    { phase: "retrying", kind: "browsers", receivedBytes: 5, totalBytes: 10, attempt: 2, message: "Retrying" },
    { phase: "browsers-ready", kind: "runtime", receivedBytes: 0, totalBytes: 0, attempt: 0, message: "" },
    { phase: "manifest", kind: "browsers", receivedBytes: 0, totalBytes: 0, attempt: 0, message: "" },
  ];
}

async function expectBrowserEventsChangeNothing(h, label) {
  const before = h.snap();
  for (const e of browserEvents()) await h.emit(e);
  h.expect(h.snap(), before, label + ": browser events");
}

function expectNotShown(h, text, label) {
  if (document.body.innerText.includes(text) || document.body.innerHTML.includes(text)) {
    h.fail(label + ": the page shows " + JSON.stringify(text));
  }
  if (document.getElementById("injected")) h.fail(label + ": program text became markup");
}

function rect(id) {
  const r = document.getElementById(id).getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

// Everything visible sits inside the 560 x 640 window and inside the card; nothing scrolls.
function checkLayout(h, label) {
  h.expect([innerWidth, innerHeight], [560, 640], label + ": viewport");
  const root = document.scrollingElement;
  h.expect(root.scrollHeight <= innerHeight && root.scrollWidth <= innerWidth, true, label + ": page scrolls");
  const card = document.getElementById("setup").getBoundingClientRect();
  h.expect(card.width, 520, label + ": card width");
  h.expect(card.height >= 590, true, label + ": card height");
  h.expect(card.left >= 0 && card.top >= 0 && card.right <= innerWidth && card.bottom <= innerHeight, true,
    label + ": card inside the window");
  for (const node of document.querySelectorAll("#setup *")) {
    for (const r of node.getClientRects()) {
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < card.left - 0.5 || r.right > card.right + 0.5 || r.top < card.top - 0.5 ||
          r.bottom > card.bottom + 0.5) {
        h.fail(`${label}: ${node.id || node.className || node.tagName} sticks out of the card`);
      }
    }
    if (node.scrollWidth > node.clientWidth + 1 && getComputedStyle(node).overflow !== "visible") {
      h.fail(`${label}: ${node.id || node.className} clips its content`);
    }
  }
}

globalThis.setupPageCases = {
  launchable_status_opens_the_ready_view_and_prepares_browsers: {
    config: { commands: { bootstrap_status: [{ ok: READY }], bootstrap_prepare_browsers: ["hold"] } },
    async run(h) {
      h.expectSnap({ view: "ready", title: "Pelk is ready", titleShown: true, action: "Open Pelk",
        actionShown: true, actionDisabled: false, installShown: false, errorShown: false }, "ready view");
      h.expect(h.calls(), ["bootstrap_status", "bootstrap_prepare_browsers"], "calls");
      h.expect(h.listenCalls(), ["pelk://bootstrap-progress"], "listens");
      await expectBrowserEventsChangeNothing(h, "ready view");
      await h.release("bootstrap_prepare_browsers", { err: HOSTILE });
      h.expectSnap({ view: "ready", actionShown: true, actionDisabled: false, errorShown: false },
        "after failed browser preparation");
      expectNotShown(h, "secret cause", "browser preparation failure");
      h.expect(h.pendingTimers(), [], "timers");
      checkLayout(h, "ready view");
    },
  },

  status_answered_as_json_text_is_understood: {
    config: { commands: { bootstrap_status: [{ ok: JSON.stringify(READY) }] } },
    async run(h) {
      h.expectSnap({ view: "ready", actionShown: true }, "ready view");
    },
  },

  repairable_status_restores_with_repairs: {
    config: { commands: { bootstrap_status: [{ ok: REPAIRABLE }], bootstrap_repair: ["hold"] } },
    async run(h) {
      h.expectSnap({ view: "install", installShown: true, busy: "true", phase: "Restoring Pelk securely…",
        phaseShown: true, actionShown: false, titleShown: false, errorShown: false }, "restoring");
      h.expect(h.calls(), ["bootstrap_status", "bootstrap_repair"], "calls");
      await h.release("bootstrap_repair", { err: HOSTILE });
      h.expectSnap({ phase: T.firstRetry, error: T.refreshFailed, errorShown: true }, "repair failed");
      expectNotShown(h, "secret cause", "repair failure");
      h.expect(await h.fireTimer(), 1800, "first delay");
      h.expect(h.calls(), ["bootstrap_status", "bootstrap_repair", "bootstrap_repair", ...launchAndOpen],
        "the retry repairs again, then launches");
      h.expectSnap({ block: "hidden", phaseShown: false, busy: "false", errorShown: false }, "handed over");
    },
  },

  fresh_status_resets_the_progress_and_installs: {
    config: { commands: { bootstrap_status: [{ ok: FRESH }], bootstrap_install: ["hold"] } },
    async run(h) {
      h.expectSnap({ view: "install", installShown: true, busy: "true", phase: "Checking your access package",
        phaseShown: true, block: "unmeasured", barShown: false, amount: "", amountShown: false,
        valuenow: null, fill: "0%", actionShown: false, titleShown: false, errorShown: false }, "checking");
      h.expect(h.calls(), startInstall, "calls");
      await h.release("bootstrap_install", { ok: READY });
      h.expect(h.calls(), [...startInstall, ...launchAndOpen], "install, then launch and open");
      h.expectSnap({ view: "install", phase: "Access ready", block: "hidden", phaseShown: false,
        busy: "false", errorShown: false }, "ready phase hides the block");
      h.expect(h.pendingTimers(), [], "timers");
    },
  },

  page_waits_on_the_status_in_the_install_view: {
    config: { commands: { bootstrap_status: ["hold"] } },
    async run(h) {
      h.expectSnap({ view: "install", installShown: true, phase: "Preparing secure download", phaseShown: true,
        block: "unmeasured", barShown: false, amountShown: false, actionShown: false, titleShown: false,
        errorShown: false }, "loading");
      await h.release("bootstrap_status", { ok: FRESH });
      h.expect(h.calls(), [...startInstall, ...launchAndOpen], "then installs");
    },
  },

  failed_status_shows_its_error_and_retries_nothing: {
    config: { commands: { bootstrap_status: [{ err: HOSTILE }] } },
    async run(h) {
      h.expectSnap({ view: "install", installShown: true, phase: "Preparing secure download",
        error: T.statusFailed, errorShown: true, actionShown: false }, "status error");
      expectNotShown(h, "secret cause", "status failure");
      h.expect(h.pendingTimers(), [], "no retry scheduled");
      h.advance(3_600_000);
      await h.settle();
      h.expect(h.calls(), ["bootstrap_status"], "nothing but the status was called");
      checkLayout(h, "status error");
    },
  },

  missing_bridge_reads_as_a_failed_status: {
    config: { noBridge: true },
    async run(h) {
      h.expectSnap({ view: "install", error: T.statusFailed, errorShown: true }, "no bridge");
      h.expect(h.pendingTimers(), [], "no retry scheduled");
    },
  },

  install_failures_retry_without_limit_with_growing_delays: {
    config: { commands: { bootstrap_status: [{ ok: FRESH }],
      bootstrap_install: Array.from({ length: 8 }, () => ({ err: HOSTILE })) } },
    async run(h) {
      h.expectSnap({ phase: T.firstRetry, amount: "Automatic retry", error: T.refreshFailed, errorShown: true,
        view: "install", busy: "true" }, "first failure");
      expectNotShown(h, "secret cause", "install failure");
      const expected = [1800, 3600, 5400, 7200, 9000, 10800, 12000, 12000];
      for (let i = 1; i < expected.length; i += 1) {
        h.expect(h.pendingTimers(), [expected[i - 1]], `one pending retry before attempt ${i + 1}`);
        await h.fireTimer();
        h.expectSnap({ phase: T.laterRetry, amount: "Automatic retry", error: T.refreshFailed, errorShown: true },
          `failure ${i + 1}`);
      }
      h.expect(h.delays(), expected, "delays");
      await h.fireTimer();
      h.expect(h.calls(), ["bootstrap_status", ...Array(9).fill("bootstrap_install"), ...launchAndOpen],
        "ninth attempt installs and launches");
      h.expectSnap({ errorShown: false, block: "hidden", busy: "false" }, "after success");
      h.expect(h.pendingTimers(), [], "no retry left");
    },
  },

  failed_launch_installs_again_and_a_success_restarts_the_count: {
    config: { commands: { bootstrap_status: [{ ok: FRESH }], runtime_launch: [{ err: HOSTILE }],
      bootstrap_open_pelk: [{ err: HOSTILE }] } },
    async run(h) {
      h.expect(h.calls(), [...startInstall, "runtime_launch"], "open is not called after a failed launch");
      h.expectSnap({ phase: T.firstRetry, block: "hidden", phaseShown: false, amountShown: false,
        error: T.refreshFailed, errorShown: true }, "hidden block stays hidden");
      await h.emit({ phase: "manifest", kind: "runtime", receivedBytes: 0, totalBytes: 0, attempt: 0, message: "" });
      h.expectSnap({ phase: "Checking your access package", block: "unmeasured", phaseShown: true,
        errorShown: false }, "the next event shows the block again");
      await h.fireTimer();
      h.expect(h.calls(), [...startInstall, "runtime_launch", "bootstrap_install", ...launchAndOpen],
        "the retry installs before it launches");
      h.expectSnap({ phase: T.firstRetry, errorShown: true }, "failed open after a successful install");
      await h.fireTimer();
      h.expect(h.delays(), [1800, 1800], "each success restarts the retry count");
      h.expect(h.calls().slice(-3), ["bootstrap_install", ...launchAndOpen], "third start");
      h.expect(h.pendingTimers(), [], "no retry left");
    },
  },

  progress_events_drive_the_phase_line_bar_and_amount: {
    config: { commands: { bootstrap_status: [{ ok: FRESH }], bootstrap_install: ["hold"] } },
    async run(h) {
      const t0 = h.now;
      const MB = 1_000_000;
      const ev = (phase, received, total, extra) => Object.assign(
        { phase, kind: "runtime", receivedBytes: received, totalBytes: total, attempt: 1, message: "" }, extra || {});
      const measured = (amount, percent) => ({ block: "measured", barShown: true, amountShown: true, amount,
        valuenow: String(percent), fill: percent + "%" });
      const unmeasured = { block: "unmeasured", barShown: false, amountShown: false, amount: "", valuenow: null,
        phaseShown: true };
      const steps = [
        [0, ev("manifest", 0, 0), Object.assign({ phase: "Checking your access package" }, unmeasured)],
        [0, ev("release", 0, 0), Object.assign({ phase: "Latest access package verified" }, unmeasured)],
        [0, ev("downloading", 0, 100 * MB, { kind: "release" }),
          Object.assign({ phase: "Fetching the latest access package" }, measured("0%", 0))],
        [1999, ev("downloading", 50 * MB, 100 * MB), measured("50%", 50)],
        [10000, ev("downloading", 25 * MB, 100 * MB), measured("25% · ~30s left", 25)],
        [10000, ev("downloading", 100, 694), measured("14% · ~59s left", 14)],
        [10000, ev("downloading", 100, 695), measured("14% · ~1m left", 14)],
        [10000, ev("downloading", 100, 710), measured("14% · ~2m left", 14)],
        [10000, ev("downloading", 1, 200), measured("1% · ~34m left", 1)],
        [10000, ev("downloading", 999, 1000), measured("100% · ~1s left", 100)],
        [10000, ev("downloading", 150, 100), measured("100%", 100)],
        [10000, ev("downloading", 100, 100), measured("100%", 100)],
        [10000, ev("downloading", 40, 0), Object.assign({ phase: "Fetching the latest access package" }, unmeasured)],
        [10000, ev("retrying", 40, 100, { attempt: 2, message: "Retrying download" }),
          Object.assign({ phase: "Reconnecting securely" }, measured("40%", 40))],
        [10000, ev("unpacking", 0, 0, { message: "Unpacking" }), Object.assign({ phase: "Installing access" }, unmeasured)],
        [10000, ev("activating", 0, 0), Object.assign({ phase: "Finishing access setup" }, unmeasured)],
        [10000, ev("verifying", 0, 0), Object.assign({ phase: "Getting access ready" }, unmeasured)],
        [10000, { message: "" }, Object.assign({ phase: "Getting access ready" }, unmeasured)],
        [10000, ev("verifying", 3, 9, { message: HOSTILE }), Object.assign({ phase: HOSTILE }, unmeasured)],
        [10000, ev("ready", 1, 1), { phase: "Access ready", block: "hidden", phaseShown: false, amountShown: false,
          barShown: false, valuenow: null, busy: "false" }],
        [10000, ev("manifest", 0, 0), Object.assign({ phase: "Checking your access package", busy: "true" },
          unmeasured)],
      ];
      for (const [at, event, expected] of steps) {
        h.setNow(t0 + at);
        await h.emit(event);
        h.expectSnap(Object.assign({ view: "install", installShown: true }, expected),
          `${event.phase} ${event.receivedBytes}/${event.totalBytes} at ${at} ms`);
      }
      if (document.querySelector("#phase img")) h.fail("an event message became markup");
      h.setNow(t0 + 10000);
      await h.download(30, 100);
      await expectBrowserEventsChangeNothing(h, "install view");
      h.expect(h.calls(), startInstall, "events call nothing");
    },
  },

  time_left_counts_from_the_start_of_the_transfer: {
    config: { commands: { bootstrap_status: [{ ok: FRESH }], bootstrap_install: ["hold"] } },
    async run(h) {
      const t0 = h.now;
      const steps = [
        // A retrying event does not start the clock; the next downloading event does.
        [0, "retrying", 10, 100, "10%"],
        [5000, "downloading", 20, 100, "20%"],
        [15000, "downloading", 20, 100, "20% · ~40s left"],
        // A resumed download: the rate counts the bytes that came before the clock started.
        [15000, "downloading", 75, 100, "75% · ~3s left"],
        // Exactly 0 bytes starts a new transfer.
        [40000, "downloading", 0, 100, "0%"],
        [41000, "downloading", 50, 100, "50%"],
        [50000, "downloading", 50, 100, "50% · ~10s left"],
      ];
      for (const [at, phase, received, total, amount] of steps) {
        h.setNow(t0 + at);
        await h.emit({ phase, kind: "runtime", receivedBytes: received, totalBytes: total, attempt: 1, message: "" });
        h.expectSnap({ amount }, `${phase} ${received}/${total} at ${at} ms`);
      }
    },
  },

  retry_keeps_the_measured_block_and_fits_the_window: {
    config: { commands: { bootstrap_status: [{ ok: FRESH }], bootstrap_install: ["hold"] } },
    async run(h) {
      await h.download(0, 1000);
      h.advance(4000);
      await h.download(300, 1000);
      await h.release("bootstrap_install", { err: HOSTILE });
      h.expectSnap({ block: "measured", barShown: true, valuenow: "30", fill: "30%", phase: T.firstRetry,
        amount: "Automatic retry", amountShown: true, error: T.refreshFailed, errorShown: true }, "waiting to retry");
      checkLayout(h, "install view with an error");
    },
  },

  open_button_launches_and_reports_its_failures: {
    config: { commands: { bootstrap_status: [{ ok: READY }], runtime_launch: ["hold", "hold"],
      bootstrap_open_pelk: [{ err: HOSTILE }] } },
    async run(h) {
      const action = document.getElementById("action");
      action.click();
      await h.settle();
      h.expectSnap({ actionDisabled: true, actionShown: true }, "disabled while launching");
      h.expect(getComputedStyle(action).cursor, "wait", "waiting cursor");
      h.expect(getComputedStyle(action).opacity, "0.6", "dimmed");
      await h.release("runtime_launch", { err: HOSTILE });
      h.expect(h.calls(), ["bootstrap_status", "bootstrap_prepare_browsers", "runtime_launch"], "no open");
      h.expectSnap({ view: "ready", error: T.openFailed, errorShown: true, actionDisabled: false, actionShown: true },
        "failed launch");
      expectNotShown(h, "secret cause", "launch failure");
      checkLayout(h, "ready view with an error");
      action.click();
      await h.settle();
      await h.release("runtime_launch", { ok: null });
      h.expectSnap({ error: T.openFailed, errorShown: true, actionDisabled: false }, "failed open");
      action.click();
      await h.settle();
      h.expect(h.calls().slice(2), ["runtime_launch", "runtime_launch", "bootstrap_open_pelk", ...launchAndOpen],
        "launch order");
      h.expect(h.pendingTimers(), [], "no automatic retry");
    },
  },

  window_controls_and_drag_strip_reach_the_window: {
    config: { commands: { bootstrap_status: [{ ok: READY }] } },
    async run(h) {
      const press = (id, button) => document.getElementById(id).dispatchEvent(
        new MouseEvent("mousedown", { button, bubbles: true, cancelable: true }));
      let seenByDocument = 0;
      document.addEventListener("mousedown", () => { seenByDocument += 1; });
      document.getElementById("window-close").click();
      document.getElementById("window-minimize").click();
      press("drag-strip", 0);
      press("drag-strip", 2);
      press("drag-strip", 1);
      await h.settle();
      h.expect(h.windowCalls(), ["close", "minimize", "startDragging"], "window calls");
      h.expect(seenByDocument, 2, "a primary press on the strip starts one drag and goes no further");
      h.expect(rect("drag-strip"), { left: 0, top: 0, width: 560, height: 38 }, "drag strip");
      h.expect(rect("window-close"), { left: 13, top: 13, width: 12, height: 12 }, "close control");
      h.expect(rect("window-minimize"), { left: 33, top: 13, width: 12, height: 12 }, "minimise control");
      h.expect(document.elementFromPoint(19, 19).id, "window-close", "controls lie above the strip");
      h.expect(document.elementFromPoint(280, 30).id, "drag-strip", "the strip lies above the card");
      h.expect(getComputedStyle(document.getElementById("window-close")).backgroundColor, "rgb(255, 95, 87)", "red");
      h.expect(getComputedStyle(document.getElementById("window-minimize")).backgroundColor, "rgb(254, 188, 46)",
        "amber");
    },
  },

  page_works_without_events_and_window_control: {
    config: { noEvent: true, noWindow: true, commands: { bootstrap_status: [{ ok: FRESH }] } },
    async run(h) {
      document.getElementById("window-close").click();
      document.getElementById("window-minimize").click();
      document.getElementById("drag-strip").dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true }));
      await h.settle();
      h.expect(h.calls(), [...startInstall, ...launchAndOpen], "commands still work");
      h.expect(h.windowCalls(), [], "no window calls");
      h.expectSnap({ block: "hidden", errorShown: false }, "installed");
    },
  },

  texts_landmarks_and_fonts: {
    config: { commands: { bootstrap_status: ["hold"] } },
    async run(h) {
      const q = (s) => document.querySelector(s);
      h.expect(document.title, "Set up Pelk", "title");
      h.expect(document.documentElement.lang, "en", "language");
      h.expect(q('meta[name="color-scheme"]').content, "dark", "colour scheme");
      h.expect(q("#install h1").textContent, "Getting Pelk ready", "heading");
      h.expect(q("#install .lead").textContent, "Setting up the private runtime on this computer.", "lead");
      h.expect(q("#install .note").textContent,
        "⌁You can minimize this window. We’ll notify you when Pelk is ready.", "note");
      h.expect(getComputedStyle(q(".note-mark")).borderTopLeftRadius, "50%", "round mark");
      const progress = q("#progress");
      h.expect(["role", "aria-label", "aria-valuemin", "aria-valuemax"].map((a) => progress.getAttribute(a)),
        ["progressbar", "Pelk access setup progress", "0", "100"], "progress bar semantics");
      h.expect([q("#install").getAttribute("aria-live"), q("#error").getAttribute("role")], ["polite", "alert"],
        "announcements");
      h.expect(q(".window-controls").getAttribute("aria-label"), "Window controls", "controls label");
      h.expect([q("#window-close").getAttribute("aria-label"), q("#window-minimize").getAttribute("aria-label")],
        ["Close Pelk", "Minimize Pelk"], "control labels");
      h.expect(q("#drag-strip").getAttribute("aria-hidden"), "true", "strip hidden from assistive technology");
      h.expect(getComputedStyle(q("#fill").parentElement).height, "5px", "bar height");
      const fill = getComputedStyle(q("#fill"));
      h.expect([fill.transitionProperty, fill.transitionDuration], ["width", "0.25s"], "fill transition");
      h.expect(getComputedStyle(document.body).overflow, "hidden", "the page never scrolls");
      h.expect(getComputedStyle(q("#error")).whiteSpace, "pre-wrap", "error keeps line breaks");

      let reducedMotion = false;
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          if (rule.media && rule.media.mediaText.includes("prefers-reduced-motion") &&
              rule.cssText.includes(".progress-fill") && rule.cssText.includes("transition: none")) reducedMotion = true;
        }
      }
      h.expect(reducedMotion, true, "reduced motion drops the width transition");

      // Nothing external: one inline script, inline styles, fonts from beside the page.
      h.expect(document.querySelectorAll("script[src], link, img, iframe").length, 0, "no external resources");
      const faces = [["400", "DM Sans"], ["500", "DM Sans"], ["600", "DM Sans"], ["700", "DM Sans"],
        ["350", "Mazzard Soft M"]];
      for (const [weight, family] of faces) {
        const loaded = await document.fonts.load(`${weight} 16px "${family}"`);
        h.expect(loaded.map((f) => [f.family.replace(/"/g, ""), f.weight, f.status, f.display]),
          [[family, weight, "loaded", "swap"]], `font ${family} ${weight}`);
      }
      const heading = getComputedStyle(q("#install h1"));
      h.expect([heading.fontFamily.split(",")[0].replace(/"/g, "").trim(), heading.fontWeight, heading.fontSize,
        heading.textAlign], ["Mazzard Soft M", "350", "31px", "center"], "heading font");
      h.expect(getComputedStyle(document.body).fontFamily.split(",")[0].replace(/"/g, "").trim(), "DM Sans",
        "text font");
      for (const entry of performance.getEntriesByType("resource")) {
        if (!/^file:\/\/.*\/bootstrap-ui\/fonts\/[A-Za-z-]+\.woff2$/.test(entry.name)) {
          h.fail("unexpected resource " + entry.name);
        }
      }
      checkLayout(h, "loading view");
    },
  },
};
