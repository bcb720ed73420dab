// Pelk prompt inbox: connects an agent session with the local Pelk server. It long-polls
// the server's inbox for prompts, interrupts and model switches addressed to this exact
// session, carries each out through the agent and acknowledges it, and keeps the agent's
// model in line with the server's model policy.
//
// Managed by Pelk desktop, which rewrites this file whenever it differs from its own copy.
// Written as plain JavaScript so that it loads with or without a TypeScript step.
import http from "node:http";
import https from "node:https";
import { waitForCompactionGate } from "./lib/compaction-gate.js";
import { consumeReactiveModelMarker } from "./lib/pelk-reactive-model-marker.js";

const POLL_WAIT_MS = 25000;
const ERROR_BACKOFF_MS = 3000;
const EMPTY_RESPONSE_BACKOFF_MS = 250;
const MAX_ACCEPTED_PROMPT_IDS = 1000;
const INTERRUPT_DRAIN_TIMEOUT_MS = 3500;
const INTERRUPT_DRAIN_POLL_MS = 25;
const INTERRUPT_IDLE_CONFIRMATIONS = 3;
const MAX_BODY_BYTES = 1024 * 1024;
const STATUS_KEY = "pelk-model-policy";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function baseUrl() {
  const base = process.env.PELK_BASE_URL || "http://127.0.0.1:3000";
  return base.endsWith("/") ? base.slice(0, -1) : base;
}

function endpoint(path, query) {
  const search = query ? "?" + new URLSearchParams(query).toString() : "";
  return baseUrl() + path + search;
}

function isLoopback(hostname) {
  const host = hostname.replace(/^\[|\]$/g, "");
  return host === "localhost" || host === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function messageOf(error) {
  return error && typeof error.message === "string" ? error.message : String(error);
}

// One request: { ok, json }. Never throws; a connection error or an idle time-out is not ok.
function requestOnce(method, url, body, timeoutMs) {
  return new Promise((resolve) => {
    let target;
    try {
      target = new URL(url);
    } catch {
      resolve({ ok: false, status: 0, location: null, json: null });
      return;
    }
    const secure = target.protocol === "https:";
    const headers = { accept: "application/json" };
    const payload = body === undefined ? undefined : JSON.stringify(body);
    if (payload !== undefined) {
      headers["content-type"] = "application/json";
      headers["content-length"] = String(Buffer.byteLength(payload));
    }
    const options = { method, headers };
    // The local server's HTTPS certificate is its own; only loopback peers go unverified.
    if (secure) options.rejectUnauthorized = !isLoopback(target.hostname);
    let settled = false;
    const finish = (result) => {
      if (!settled) {
        settled = true;
        resolve(result);
      }
    };
    let req;
    try {
      req = (secure ? https : http).request(target, options, (res) => {
        const chunks = [];
        let gathered = 0;
        res.on("data", (chunk) => {
          if (gathered < MAX_BODY_BYTES) {
            chunks.push(chunk);
            gathered += chunk.length;
          }
        });
        res.on("end", () => {
          let json = null;
          try {
            json = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          } catch {
            json = null;
          }
          const status = res.statusCode || 0;
          finish({ ok: status >= 200 && status <= 299, status, location: res.headers.location || null, json });
        });
        res.on("error", () => finish({ ok: false, status: 0, location: null, json: null }));
        res.on("aborted", () => finish({ ok: false, status: 0, location: null, json: null }));
      });
    } catch {
      finish({ ok: false, status: 0, location: null, json: null });
      return;
    }
    req.setTimeout(timeoutMs, () => req.destroy(new Error("timed out")));
    req.on("error", () => finish({ ok: false, status: 0, location: null, json: null }));
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Follows one redirect (the server commonly sends port 3000 to HTTPS on 3443), and only to
// a loopback address, so that session data never leaves the machine.
async function request(method, url, body, timeoutMs) {
  const first = await requestOnce(method, url, body, timeoutMs);
  if (first.status >= 300 && first.status <= 399 && first.location) {
    let next;
    try {
      next = new URL(first.location, url);
    } catch {
      return { ok: false, json: null };
    }
    if (!isLoopback(next.hostname)) return { ok: false, json: null };
    const second = await requestOnce(method, next.toString(), body, timeoutMs);
    return { ok: second.ok, json: second.json };
  }
  return { ok: first.ok, json: first.json };
}

function modelRefOf(model) {
  if (!model || typeof model.provider !== "string" || typeof model.id !== "string") return null;
  if (!model.provider || !model.id) return null;
  return model.provider + "/" + model.id;
}

function splitModelRef(ref) {
  const slash = ref.indexOf("/");
  if (slash < 1) return null;
  return { provider: ref.slice(0, slash), modelId: ref.slice(slash + 1) };
}

function sessionOf(ctx) {
  const id = ctx.sessionManager.getSessionId();
  const file = ctx.sessionManager.getSessionFile();
  return { sessionId: id ? String(id) : "", sessionFile: file ? String(file) : "" };
}

// Aborts the agent's run until it has been idle with nothing queued for three looks in a
// row, looking every 25 ms for at most 3.5 s.
export async function abortAndDrainNativeQueue(ctx) {
  const began = Date.now();
  let confirmations = 0;
  while (Date.now() - began < INTERRUPT_DRAIN_TIMEOUT_MS) {
    if (ctx.isIdle() && !ctx.hasPendingMessages()) {
      confirmations += 1;
      if (confirmations >= INTERRUPT_IDLE_CONFIRMATIONS) return;
    } else {
      confirmations = 0;
      ctx.abort();
    }
    await sleep(INTERRUPT_DRAIN_POLL_MS);
  }
  throw new Error("interrupt_did_not_quiesce_native_queue");
}

export default function mcPromptInbox(pi) {
  let generation = 0;
  let applyingModelRef = null;
  const acceptedPromptIds = [];
  const acceptedPromptSet = new Set();

  function rememberPrompt(id) {
    acceptedPromptIds.push(id);
    acceptedPromptSet.add(id);
    while (acceptedPromptIds.length > MAX_ACCEPTED_PROMPT_IDS) {
      acceptedPromptSet.delete(acceptedPromptIds.shift());
    }
  }

  async function handleItem(item, ctx) {
    const kind = item.kind === undefined || item.kind === null ? "prompt" : item.kind;
    if (kind === "prompt") {
      if (typeof item.text !== "string" || item.text.length === 0) throw new Error("missing prompt text");
      // The acknowledgement of an earlier delivery was lost: do not submit it twice.
      if (acceptedPromptSet.has(item.id)) return;
      await waitForCompactionGate(ctx);
      await pi.sendUserMessage(item.text, { deliverAs: item.deliverAs === "steer" ? "steer" : "followUp" });
      rememberPrompt(item.id);
      return;
    }
    if (kind === "interrupt") {
      await abortAndDrainNativeQueue(ctx);
      return;
    }
    if (kind === "set_model") {
      const ref = typeof item.modelRef === "string" ? item.modelRef.trim() : "";
      const parts = splitModelRef(ref);
      if (!parts) throw new Error("modelRef must be provider/model-id");
      const model = ctx.modelRegistry.find(parts.provider, parts.modelId);
      if (!model) throw new Error("model_not_found:" + ref);
      const applied = await pi.setModel(model);
      if (!applied) throw new Error("set_model_rejected_no_api_key");
      return;
    }
    throw new Error("unsupported_kind:" + kind);
  }

  async function pollLoop(ctx, loopGeneration) {
    while (loopGeneration === generation) {
      const { sessionId, sessionFile } = sessionOf(ctx);
      if (!sessionId) {
        await sleep(ERROR_BACKOFF_MS);
        continue;
      }
      const query = { sessionId, wait: String(POLL_WAIT_MS) };
      if (sessionFile) query.sessionFile = sessionFile;
      const ptySessionId = (process.env.PELK_PTY_SESSION_ID || "").trim();
      if (ptySessionId) query.ptySessionId = ptySessionId;
      const answer = await request("GET", endpoint("/api/internal/pi-extension-inbox", query), undefined,
        POLL_WAIT_MS + 5000);
      if (loopGeneration !== generation) return;
      if (!answer.ok) {
        await sleep(ERROR_BACKOFF_MS);
        continue;
      }
      const item = answer.json && typeof answer.json === "object" ? answer.json.item : null;
      if (!item || typeof item !== "object" || typeof item.id !== "string" || !item.id) {
        await sleep(EMPTY_RESPONSE_BACKOFF_MS);
        continue;
      }
      let ok = true;
      let error = "";
      try {
        await handleItem(item, ctx);
      } catch (failure) {
        ok = false;
        error = messageOf(failure);
      }
      // Keys in the order the server's readers expect: itemId, sessionId, sessionFile, ok, error.
      const ack = { itemId: item.id, sessionId };
      if (sessionFile) ack.sessionFile = sessionFile;
      ack.ok = ok;
      if (error) ack.error = error;
      void request("POST", endpoint("/api/internal/pi-extension-inbox/ack"), ack, 5000);
    }
  }

  async function applyModelPolicy(ctx) {
    const { sessionId } = sessionOf(ctx);
    if (!sessionId) return;
    const answer = await request("GET",
      endpoint("/api/internal/pi-model-policy", { sessionId, projectPath: String(ctx.cwd ?? "") }), undefined, 5000);
    const body = answer.json && typeof answer.json === "object" ? answer.json : {};
    const ref = typeof body.modelRef === "string" ? body.modelRef.trim() : "";
    const parts = ref ? splitModelRef(ref) : null;
    if (!answer.ok || !parts) return;
    const model = ctx.modelRegistry.find(parts.provider, parts.modelId);
    if (!model) {
      ctx.ui.setStatus(STATUS_KEY, "unavailable " + ref);
      return;
    }
    const appliedText = "Pelk " + (typeof body.source === "string" ? body.source : "policy") + ": " + ref;
    if (modelRefOf(ctx.model) === ref) {
      ctx.ui.setStatus(STATUS_KEY, appliedText);
      return;
    }
    applyingModelRef = ref;
    let failure = null;
    try {
      if (!(await pi.setModel(model))) failure = "set_model_rejected_no_api_key";
    } catch (error) {
      failure = messageOf(error);
    } finally {
      applyingModelRef = null;
    }
    if (failure === null) {
      ctx.ui.setStatus(STATUS_KEY, appliedText);
    } else {
      ctx.ui.setStatus(STATUS_KEY, "failed " + ref);
      ctx.ui.notify("Pelk model policy could not apply " + ref + ": " + failure, "error");
    }
  }

  async function onModelSelect(event, ctx) {
    const ref = modelRefOf(event && event.model);
    const source = event ? event.source : undefined;
    if (!ref || ref === applyingModelRef || source === "restore") return;
    if (source === "set" && consumeReactiveModelMarker(ref)) {
      ctx.ui.setStatus(STATUS_KEY, "reactive switch → " + ref + " (preference preserved)");
      return;
    }
    const { sessionId } = sessionOf(ctx);
    if (!sessionId) return;
    const projectPath = String(ctx.cwd ?? "");
    if (source === "set") {
      // A programmatic switch must be one the project allows; the user's own choice is trusted.
      const fallbacks = await request("GET", endpoint("/api/terminal/model-fallbacks", { projectPath }), undefined, 3000);
      const preferenceAnswer = await request("GET",
        endpoint("/api/terminal/project-model-preference", { projectPath }), undefined, 3000);
      const candidates = fallbacks.json && Array.isArray(fallbacks.json.candidates) ? fallbacks.json.candidates : [];
      const pref = preferenceAnswer.json && typeof preferenceAnswer.json === "object"
        ? preferenceAnswer.json.preference : null;
      const preference = pref && typeof pref.provider === "string" && typeof pref.modelId === "string"
        ? pref.provider + "/" + pref.modelId : null;
      if (ref !== preference && !candidates.includes(ref)) {
        ctx.ui.setStatus(STATUS_KEY, "blocked non-allowlisted " + ref);
        ctx.ui.notify("Pelk blocked silent switch to " + ref +
          ": not in this project's model allowlist. Use /model or the picker to approve it.", "warning");
        return;
      }
    }
    const stored = await request("POST", endpoint("/api/internal/pi-model-policy/select"),
      { sessionId, projectPath, modelRef: ref }, 5000);
    if (stored.ok) ctx.ui.setStatus(STATUS_KEY, "Pelk selected: " + ref);
  }

  pi.on("session_start", async (_event, ctx) => {
    generation += 1;
    try {
      await applyModelPolicy(ctx);
    } catch {
      // A failing policy must not keep prompts from arriving.
    }
    void pollLoop(ctx, generation);
  });
  pi.on("model_select", async (event, ctx) => {
    await onModelSelect(event, ctx);
  });
  pi.on("session_shutdown", async () => {
    generation += 1;
  });
}
