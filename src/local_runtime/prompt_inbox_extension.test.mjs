// The managed prompt-inbox extension against a fake agent and a loopback server.
// Run: node --test src/local_runtime/prompt_inbox_extension.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.join(here, "..", "..", "config", "pelk-prompt-inbox.ts");

// The extension is plain JavaScript inside a .ts file; load it as a module beside fake
// runtime lib modules.
let ext;
let dir;
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "pelk-inbox-"));
  fs.mkdirSync(path.join(dir, "lib"));
  fs.writeFileSync(path.join(dir, "package.json"), '{"type":"module"}');
  fs.writeFileSync(path.join(dir, "lib", "compaction-gate.js"),
    "export async function waitForCompactionGate() { globalThis.gateWaits = (globalThis.gateWaits || 0) + 1; }\n");
  fs.writeFileSync(path.join(dir, "lib", "pelk-reactive-model-marker.js"),
    "export function consumeReactiveModelMarker(ref) { const m = globalThis.reactiveMarks || new Set(); return m.delete(ref); }\n");
  fs.copyFileSync(source, path.join(dir, "extension.mjs"));
  ext = await import(pathToFileURL(path.join(dir, "extension.mjs")).href);
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A loopback server with a route table; inbox items are served from a queue, and an empty
// queue holds the long poll until the server closes.
async function startServer(routes) {
  const seen = [];
  const inbox = [];
  const acks = [];
  let ackWaiter = null;
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      seen.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body, headers: req.headers });
      if (url.pathname === "/api/internal/pi-extension-inbox") {
        const item = inbox.shift();
        if (item === undefined) return; // held open
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(item === null ? {} : { item }));
        return;
      }
      if (url.pathname === "/api/internal/pi-extension-inbox/ack") {
        acks.push(JSON.parse(body));
        res.writeHead(204).end();
        if (ackWaiter && acks.length >= ackWaiter.count) ackWaiter.resolve();
        return;
      }
      const route = routes[url.pathname];
      if (!route) return res.writeHead(404).end();
      route(req, res, body, server);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  process.env.PELK_BASE_URL = base + "/";
  return {
    base, seen, inbox, acks,
    acksReach(count) {
      if (acks.length >= count) return Promise.resolve();
      return new Promise((resolve) => (ackWaiter = { count, resolve }));
    },
    close() {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

function fakeAgent(overrides = {}) {
  const handlers = {};
  const agent = {
    sent: [], setModels: [], statuses: [], notes: [], aborts: 0,
    pi: {
      on: (name, fn) => (handlers[name] = fn),
      sendUserMessage: async (text, options) => { agent.sent.push({ text, deliverAs: options.deliverAs }); },
      setModel: async (model) => { agent.setModels.push(model); return overrides.setModelResult ?? true; },
    },
    ctx: {
      sessionManager: { getSessionId: () => "s-1", getSessionFile: () => "/sessions/s-1.jsonl" },
      modelRegistry: { find: (provider, id) => (provider === "known" ? { provider, id } : undefined) },
      model: { provider: "known", id: "current" },
      cwd: "/work/project",
      ui: {
        setStatus: (key, text) => agent.statuses.push([key, text]),
        notify: (text, level) => agent.notes.push([text, level]),
      },
      isIdle: () => true,
      hasPendingMessages: () => false,
      abort: () => { agent.aborts += 1; },
      ...overrides.ctx,
    },
    emit: (name, event = {}) => handlers[name](event, agent.ctx),
  };
  ext.default(agent.pi);
  return agent;
}

const policyNone = (req, res) => res.writeHead(404).end();

test("inbox items are carried out once and acknowledged with their outcome", async () => {
  const server = await startServer({ "/api/internal/pi-model-policy": policyNone });
  process.env.PELK_PTY_SESSION_ID = "  pty-7 ";
  const agent = fakeAgent();
  const items = [
    { id: "p1", text: "hello", deliverAs: "steer" },
    { id: "p1", text: "hello", deliverAs: "steer" }, // redelivered after a lost ack
    { id: "p2", kind: "prompt", text: "later", deliverAs: "other" },
    { id: "e1", text: "" },
    { id: "i1", kind: "interrupt" },
    { id: "m1", kind: "set_model", modelRef: " known/fast " },
    { id: "m2", kind: "set_model", modelRef: "/fast" },
    { id: "m3", kind: "set_model", modelRef: "nofast" },
    { id: "m4", kind: "set_model", modelRef: "ghost/x" },
    { id: "u1", kind: "dance" },
  ];
  server.inbox.push(null, { text: "no id" }, ...items);
  await agent.emit("session_start");
  await server.acksReach(items.length);
  await agent.emit("session_shutdown");
  await server.close();
  delete process.env.PELK_PTY_SESSION_ID;

  assert.deepEqual(agent.sent, [{ text: "hello", deliverAs: "steer" }, { text: "later", deliverAs: "followUp" }]);
  assert.equal(agent.aborts, 0, "an idle agent is not aborted");
  assert.deepEqual(agent.setModels, [{ provider: "known", id: "fast" }]);
  const outcome = Object.fromEntries(server.acks.map((a) => [a.itemId + (a.itemId === "p1" ? server.acks.indexOf(a) : ""), a.error ?? "ok"]));
  assert.deepEqual(outcome, {
    p10: "ok", p11: "ok", p2: "ok",
    e1: "missing prompt text",
    i1: "ok", m1: "ok",
    m2: "modelRef must be provider/model-id",
    m3: "modelRef must be provider/model-id",
    m4: "model_not_found:ghost/x",
    u1: "unsupported_kind:dance",
  });
  // The bytes, not just the keys: the acknowledgement's keys come in their fixed order.
  const acks = server.seen.filter((r) => r.path.endsWith("/ack")).map((r) => r.body);
  assert.equal(acks[0], '{"itemId":"p1","sessionId":"s-1","sessionFile":"/sessions/s-1.jsonl","ok":true}');
  assert.ok(acks.includes('{"itemId":"u1","sessionId":"s-1","sessionFile":"/sessions/s-1.jsonl","ok":false,"error":"unsupported_kind:dance"}'), acks.join("\n"));
  const poll = server.seen.find((r) => r.path === "/api/internal/pi-extension-inbox");
  assert.deepEqual(poll.query, { sessionId: "s-1", wait: "25000", sessionFile: "/sessions/s-1.jsonl", ptySessionId: "pty-7" });
  assert.equal(poll.headers.accept, "application/json");
  const ack = server.seen.find((r) => r.path.endsWith("/ack"));
  assert.equal(ack.headers["content-type"], "application/json");
  assert.equal(Number(ack.headers["content-length"]), Buffer.byteLength(ack.body));
});

test("an accepted prompt id is forgotten after 1000 newer ones", async () => {
  const server = await startServer({ "/api/internal/pi-model-policy": policyNone });
  const agent = fakeAgent();
  for (let i = 0; i <= 1000; i++) server.inbox.push({ id: "q" + i, text: "t" + i });
  server.inbox.push({ id: "q1", text: "again" }, { id: "q0", text: "again" });
  await agent.emit("session_start");
  await server.acksReach(1003);
  await agent.emit("session_shutdown");
  await server.close();
  // q1 is still among the newest 1000; q0 was forgotten and is submitted again.
  assert.equal(agent.sent.length, 1002);
  assert.deepEqual(agent.sent.at(-1), { text: "again", deliverAs: "followUp" });
});

test("abortAndDrainNativeQueue aborts until the agent stays quiet", async () => {
  let busyLooks = 2;
  let aborts = 0;
  const ctx = {
    isIdle: () => busyLooks <= 0,
    hasPendingMessages: () => false,
    abort: () => { aborts += 1; busyLooks -= 1; },
  };
  await ext.abortAndDrainNativeQueue(ctx);
  assert.equal(aborts, 2);

  const stuck = { isIdle: () => false, hasPendingMessages: () => true, abort: () => {} };
  await assert.rejects(ext.abortAndDrainNativeQueue(stuck), { message: "interrupt_did_not_quiesce_native_queue" });
});

test("the model policy applies the server's model and reports it", async () => {
  const cases = [
    { name: "applied", answer: { modelRef: "known/fast", source: "project" }, status: "Pelk project: known/fast", models: 1 },
    { name: "already current", answer: { modelRef: "known/current" }, status: "Pelk policy: known/current", models: 0 },
    { name: "unknown model", answer: { modelRef: "ghost/x" }, status: "unavailable ghost/x", models: 0 },
    { name: "malformed ref", answer: { modelRef: "/x" }, status: undefined, models: 0 },
    { name: "rejected", answer: { modelRef: "known/fast" }, setModelResult: false, status: "failed known/fast",
      note: ["Pelk model policy could not apply known/fast: set_model_rejected_no_api_key", "error"], models: 1 },
    { name: "one redirect is followed", redirects: 1, answer: { modelRef: "known/fast" }, status: "Pelk policy: known/fast", models: 1 },
    { name: "a second redirect is not", redirects: 2, answer: { modelRef: "known/fast" }, status: undefined, models: 0 },
    { name: "no redirect off the machine", offsite: true, answer: { modelRef: "known/fast" }, status: undefined, models: 0 },
    { name: "body over 1 MiB", answer: { modelRef: "known/fast", pad: "x".repeat(3 << 20) }, status: undefined, models: 0 },
  ];
  for (const c of cases) {
    const server = await startServer({
      "/api/internal/pi-model-policy": (req, res) => {
        if (c.offsite) return res.writeHead(302, { location: "http://192.0.2.1/final" }).end();
        if (c.redirects) return res.writeHead(302, { location: c.redirects === 1 ? "/final" : "/again" }).end();
        res.writeHead(200).end(JSON.stringify(c.answer));
      },
      "/again": (req, res) => res.writeHead(307, { location: "/final" }).end(),
      "/final": (req, res) => res.writeHead(200).end(JSON.stringify(c.answer)),
    });
    const agent = fakeAgent({ setModelResult: c.setModelResult });
    await agent.emit("session_start");
    await agent.emit("session_shutdown");
    await server.close();
    const policy = server.seen.find((r) => r.path === "/api/internal/pi-model-policy");
    assert.deepEqual(policy.query, { sessionId: "s-1", projectPath: "/work/project" }, c.name);
    assert.deepEqual(agent.statuses.at(-1), c.status === undefined ? undefined : ["pelk-model-policy", c.status], c.name);
    assert.equal(agent.setModels.length, c.models, c.name);
    if (c.note) assert.deepEqual(agent.notes, [c.note], c.name);
    assert.equal(server.seen.some((r) => r.path === "/final"), c.redirects === 1 || false, c.name);
  }
});

test("model choices are stored unless they are silent switches outside the allow-list", async () => {
  const cases = [
    { name: "restored", event: { model: { provider: "a", id: "b" }, source: "restore" }, status: undefined, stored: false },
    { name: "reactive switch", mark: "a/b", event: { model: { provider: "a", id: "b" }, source: "set" },
      status: "reactive switch → a/b (preference preserved)", stored: false },
    { name: "not allow-listed", event: { model: { provider: "a", id: "b" }, source: "set" },
      status: "blocked non-allowlisted a/b", stored: false,
      note: ["Pelk blocked silent switch to a/b: not in this project's model allowlist. Use /model or the picker to approve it.", "warning"] },
    { name: "on the allow-list", event: { model: { provider: "c", id: "d" }, source: "set" }, status: "Pelk selected: c/d", stored: true },
    { name: "the preference", event: { model: { provider: "p", id: "m" }, source: "set" }, status: "Pelk selected: p/m", stored: true },
    { name: "the user's own choice", event: { model: { provider: "a", id: "b" }, source: "cycle" }, status: "Pelk selected: a/b", stored: true },
    { name: "no model", event: { source: "cycle" }, status: undefined, stored: false },
  ];
  for (const c of cases) {
    globalThis.reactiveMarks = new Set(c.mark ? [c.mark] : []);
    const server = await startServer({
      "/api/terminal/model-fallbacks": (req, res) => res.writeHead(200).end(JSON.stringify({ candidates: ["c/d"] })),
      "/api/terminal/project-model-preference": (req, res) =>
        res.writeHead(200).end(JSON.stringify({ preference: { provider: "p", modelId: "m" } })),
      "/api/internal/pi-model-policy/select": (req, res) => res.writeHead(200).end("{}"),
    });
    const agent = fakeAgent();
    await agent.emit("model_select", c.event);
    await server.close();
    assert.deepEqual(agent.statuses.at(-1), c.status === undefined ? undefined : ["pelk-model-policy", c.status], c.name);
    const select = server.seen.find((r) => r.path === "/api/internal/pi-model-policy/select");
    assert.equal(Boolean(select), c.stored, c.name);
    if (select) {
      const ref = c.event.model.provider + "/" + c.event.model.id;
      assert.deepEqual(JSON.parse(select.body), { sessionId: "s-1", projectPath: "/work/project", modelRef: ref }, c.name);
    }
    if (c.note) assert.deepEqual(agent.notes, [c.note], c.name);
  }
});
