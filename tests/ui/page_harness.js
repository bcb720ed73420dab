// Injected at document start, before the setup page's own script: a scripted window.pelk,
// a clock and timers that only move when a case says so, and helpers for the cases in
// setup_page_cases.js. Runs in the page's main world.
(() => {
  "use strict";
  const realSetTimeout = window.setTimeout.bind(window);
  const PROGRESS_EVENT = "pelk://bootstrap-progress";

  const state = {
    now: 1_765_000_000_000,
    nextTimer: 1,
    timers: [],        // pending {id, fn, ms, due}
    delays: [],        // every delay ever scheduled, in order
    calls: [],         // command names, in order
    args: [],          // command arguments, in order
    queues: {},        // command -> scripted answers, first first
    held: [],          // {command, resolve, reject} of answers a case releases by hand
    listeners: [],     // {event, handler}
    listenCalls: [],
    windowCalls: [],
    failures: [],
  };

  window.__pelkTestClock = {
    now: () => state.now,
    setTimeout(fn, ms) {
      const id = state.nextTimer++;
      state.timers.push({ id, fn, ms, due: state.now + ms });
      state.delays.push(ms);
      return id;
    },
    clearTimeout(id) {
      state.timers = state.timers.filter((t) => t.id !== id);
    },
  };

  // An answer is {ok: value}, {err: "text"} or "hold" (the case settles it with release()).
  function answer(command) {
    const queue = state.queues[command];
    const next = queue && queue.length ? queue.shift() : { ok: null };
    if (next === "hold") {
      return new Promise((resolve, reject) => state.held.push({ command, resolve, reject }));
    }
    if (Object.prototype.hasOwnProperty.call(next, "err")) return Promise.reject(new Error(next.err));
    // Answers cross the bridge as JSON.
    return Promise.resolve(JSON.parse(JSON.stringify(next.ok)));
  }

  function install(config) {
    const cfg = config || {};
    for (const [command, answers] of Object.entries(cfg.commands || {})) {
      state.queues[command] = answers.slice();
    }
    if (cfg.noBridge) return;
    const pelk = {
      invoke(command, args) {
        state.calls.push(command);
        state.args.push(args === undefined ? null : args);
        return answer(command);
      },
    };
    if (!cfg.noEvent) {
      pelk.event = {
        listen(event, handler) {
          state.listenCalls.push(event);
          const entry = { event, handler };
          state.listeners.push(entry);
          return Promise.resolve(() => {
            state.listeners = state.listeners.filter((l) => l !== entry);
          });
        },
      };
    }
    if (!cfg.noWindow) {
      pelk.window = {
        close: () => state.windowCalls.push("close"),
        minimize: () => state.windowCalls.push("minimize"),
        startDragging: () => state.windowCalls.push("startDragging"),
      };
    }
    window.pelk = pelk;
  }

  const $ = (id) => document.getElementById(id);

  function shown(node) {
    if (!node || node.getClientRects().length === 0) return false;
    for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
      if (getComputedStyle(n).visibility === "hidden") return false;
    }
    return true;
  }

  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  const h = {
    install,
    state,

    // Lets every promise chain that is ready to run finish.
    async settle() {
      for (let i = 0; i < 4; i += 1) await new Promise((r) => realSetTimeout(r, 0));
    },
    setNow(ms) { state.now = ms; },
    advance(ms) { state.now += ms; },
    get now() { return state.now; },
    calls: () => state.calls.slice(),
    delays: () => state.delays.slice(),
    pendingTimers: () => state.timers.map((t) => t.ms),
    windowCalls: () => state.windowCalls.slice(),
    listenCalls: () => state.listenCalls.slice(),
    queue(command, answers) { state.queues[command] = answers.slice(); },

    // Runs the earliest pending timer at its due time.
    async fireTimer() {
      if (state.timers.length === 0) { h.fail("no timer is pending"); return null; }
      state.timers.sort((a, b) => a.due - b.due);
      const t = state.timers.shift();
      state.now = Math.max(state.now, t.due);
      t.fn();
      await h.settle();
      return t.ms;
    },

    async release(command, result) {
      const i = state.held.findIndex((x) => x.command === command);
      if (i < 0) { h.fail("no held answer for " + command); return; }
      const [held] = state.held.splice(i, 1);
      if (result && Object.prototype.hasOwnProperty.call(result, "err")) held.reject(new Error(result.err));
      else held.resolve(result ? result.ok : null);
      await h.settle();
    },

    async emit(payload) {
      for (const l of state.listeners.slice()) {
        if (l.event === PROGRESS_EVENT) l.handler({ event: PROGRESS_EVENT, id: 1, payload });
      }
      await h.settle();
    },

    // Emits a downloading event at a given time after a start instant.
    async download(received, total, extra) {
      await h.emit(Object.assign({ phase: "downloading", kind: "runtime", receivedBytes: received,
        totalBytes: total, attempt: 1, message: "" }, extra || {}));
    },

    snap() {
      const setup = $("setup");
      const progress = $("progress");
      const error = $("error");
      const action = $("action");
      return {
        view: setup.dataset.view,
        installShown: shown($("install")),
        busy: $("install").getAttribute("aria-busy"),
        phase: $("phase").textContent,
        phaseShown: shown($("phase")),
        amount: $("amount").textContent,
        amountShown: shown($("amount")),
        barShown: shown($("fill").parentElement),
        block: progress.dataset.state,
        valuenow: progress.getAttribute("aria-valuenow"),
        fill: $("fill").style.width,
        error: error.textContent,
        errorShown: shown(error),
        title: $("title").textContent,
        titleShown: shown($("title")),
        action: action.textContent,
        actionShown: shown(action),
        actionDisabled: action.disabled,
      };
    },

    fail(text) { state.failures.push(text); },

    expect(actual, expected, label) {
      if (!same(actual, expected)) {
        h.fail(`${label}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
      }
    },

    // Compares the listed keys of a snapshot only.
    expectSnap(expected, label) {
      const s = h.snap();
      for (const [key, value] of Object.entries(expected)) {
        if (!same(s[key], value)) {
          h.fail(`${label}: ${key} expected ${JSON.stringify(value)}, got ${JSON.stringify(s[key])}`);
        }
      }
    },

    async runCase(name) {
      const c = globalThis.setupPageCases[name];
      try {
        await h.settle();
        await c.run(h);
      } catch (e) {
        h.fail("case threw: " + (e && e.stack ? e.stack : e));
      }
      return JSON.stringify({ failures: state.failures });
    },
  };

  window.__harness = h;
})();
