// Drives every check of the end-to-end test from inside the page and
// reports the results to the host through the bridge.
import { dialogChecks } from "./dialogs.js";

const lq = window.__LQ_WEBVIEW__;
const results = {};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function check(name, body) {
  try {
    const outcome = await body();
    results[name] = outcome === true ? "ok" : `FAIL: ${JSON.stringify(outcome)}`;
  } catch (error) {
    results[name] = `FAIL: threw ${error && error.message ? error.message : JSON.stringify(error)}`;
  }
  const li = document.createElement("li");
  li.textContent = `${name}: ${results[name]}`;
  li.className = results[name] === "ok" ? "ok" : "fail";
  document.getElementById("results").appendChild(li);
}

// Rejects when `promise` has not settled within `ms`: a call left unsettled
// fails its check instead of hanging the run.
function within(promise, ms) {
  return Promise.race([promise, sleep(ms).then(() => { throw new Error(`unsettled after ${ms} ms`); })]);
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error("expected a rejection");
}

// JSON text with object keys sorted, to compare values whatever their key order.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

function pattern(i) {
  return (i * 31 + 7) & 255;
}

function samePattern(bytes) {
  for (let i = 0; i < bytes.length; i += 997) if (bytes[i] !== pattern(i)) return false;
  return bytes.length === 0 || bytes[bytes.length - 1] === pattern(bytes.length - 1);
}

// Call and channel numbers start again at 1 in every document. Each stage
// makes its calls in the same order, so the held call of the document
// before has the same numbers as the one of the document after: the new
// document must get its own answers only.
async function heldAcrossDocuments(stage) {
  const seen = [];
  const channel = new lq.Channel((message) => seen.push(message.value));  // channel 1
  const mine = stage === "reload-after" ? "new after reload" : "new after crash";
  const held = lq.invoke("hold", { value: mine, onProgress: channel });  // call 2, answered on release
  await lq.invoke("release");                                            // call 3
  const reply = await within(held, 5000).catch((error) => String(error));
  const ok = seen.length === 1 && seen[0] === mine && reply && reply.value === mine;
  const name = stage === "reload-after" ? "answers held across a reload reach only their document"
    : "answers held across an ended web process reach only their document";
  await lq.invoke("carry", { name, outcome: ok ? "ok" : `FAIL: ${JSON.stringify({ seen, reply: String(reply && reply.value || reply) })}` });
}

async function documents() {
  const stage = await lq.invoke("stage");  // call 1
  if (stage === "reload-before" || stage === "crash-before") {
    const channel = new lq.Channel(() => {});  // channel 1
    // Call 2, still unanswered when this document goes. Across the ended
    // process the old answer is bytes, which travel another road.
    lq.invoke("hold", { value: "old", onProgress: channel, bytes: stage === "crash-before" ? 64 : 0 });
    if (stage === "reload-before") {
      location.reload();
    } else {
      lq.invoke("crash_and_reload");  // call 3
    }
    return false;
  }
  if (stage === "reload-after") {
    await heldAcrossDocuments(stage);
    location.reload();
    return false;
  }
  if (stage === "crash-after") await heldAcrossDocuments(stage);
  return true;
}

async function run() {
  if (!(await documents())) return;
  const phase = await lq.invoke("phase");

  await check("bridge is frozen", async () => {
    try {
      window.__LQ_WEBVIEW__ = null;
    } catch (error) {
      // Modules are strict: assigning a read-only property throws.
    }
    return Object.isFrozen(lq) && window.__LQ_WEBVIEW__ === lq && Object.isFrozen(lq.window);
  });
  await check("json reply", async () => {
    const args = { text: "a\u2028b\u2029c \"q\" </script>", n: 4294967295, list: [1, null, true], nested: { x: {} } };
    const back = await lq.invoke("echo", args);
    return canonical(back) === canonical(args) || back;
  });
  await check("error object reply", async () => {
    const error = await rejection(lq.invoke("fail_object"));
    return (error.code === "TEST_FAILURE" && error.severity === "error") || error;
  });
  await check("error text reply", async () => {
    const error = await rejection(lq.invoke("fail_text"));
    return error === "plain failure" || error;
  });
  await check("byte reply", async () => {
    const buffer = await lq.invoke("bytes", { size: 100003 });
    const empty = await lq.invoke("bytes", { size: 0 });
    return (buffer instanceof ArrayBuffer && buffer.byteLength === 100003 && samePattern(new Uint8Array(buffer)) &&
      empty instanceof ArrayBuffer && empty.byteLength === 0) || String(buffer);
  });
  await check("a byte reply fills an offered buffer of its size, and only that", async () => {
    // Filled with 0xee so a reply that left any byte unwritten shows.
    const offered = new Uint8Array(100003).fill(0xee).buffer;
    const reused = await lq.invoke("bytes", { size: 100003 }, offered);
    const wrongSize = new ArrayBuffer(100002);
    const fresh = await lq.invoke("bytes", { size: 100003 }, wrongSize);
    const notABuffer = await lq.invoke("bytes", { size: 100003 }, new Uint8Array(100003));
    const intoShared = phase === "first";
    return ((reused === offered) === intoShared && new Uint8Array(reused).every((b, i) => b === pattern(i)) &&
      reused.byteLength === 100003 &&
      fresh !== wrongSize && samePattern(new Uint8Array(fresh)) && new Uint8Array(wrongSize).every((b) => b === 0) &&
      notABuffer instanceof ArrayBuffer && samePattern(new Uint8Array(notABuffer))) ||
      { reused: reused === offered, intoShared, fresh: fresh === wrongSize };
  });
  await check("byte replies travel through shared memory only with the page extension", async () => {
    const reply = await lq.byteReplies();
    return reply.sharedMemory === (phase === "first") || JSON.stringify(reply);
  });
  await check("async reply from a pool thread", async () => {
    const reply = await lq.invoke("async_echo", { value: 17 });
    return (reply.value === 17 && reply.thread === "pool") || reply;
  });
  await check("argument error names command and key", async () => {
    const error = await rejection(lq.invoke("bytes", { size: "big" }));
    return error === "invalid args `size` for command `bytes`: invalid type: string \"big\", expected u32" || error;
  });
  await check("dropped reply answers by itself", async () => {
    const error = await rejection(lq.invoke("drop_reply"));
    return error === "command `drop_reply` ended without a reply" || error;
  });
  await check("unknown command refused", async () => {
    const error = await rejection(lq.invoke("no_such_command"));
    return error === "unknown command `no_such_command`" || error;
  });
  await check("command off the allow-list refused", async () => {
    const error = await rejection(lq.invoke("secret_command"));
    return error === "command `secret_command` is not allowed" || error;
  });
  await check("wrong key refused", async () => {
    const handler = window.webkit.messageHandlers.lq;
    handler.postMessage(JSON.stringify({ key: "0".repeat(32), id: 900001, cmd: "record_call", args: {} }));
    handler.postMessage(JSON.stringify({ id: 900002, cmd: "record_call", args: {} }));
    handler.postMessage({ not: "a string" });
    await sleep(200);
    const before = await lq.invoke("call_count");
    await lq.invoke("record_call");
    const after = await lq.invoke("call_count");
    return (before === 0 && after === 1) || { before, after };
  });
  await check("channel messages arrive in order before the reply", async () => {
    const seen = [];
    const channel = new lq.Channel((message) => seen.push(message.sentBytes));
    const reply = await lq.invoke("progress", { onProgress: channel, count: 50 });
    const inOrder = seen.length === 50 && seen.every((v, i) => v === i);
    return (inOrder && reply === "done") || { seen, reply };
  });
  await check("channel messages arrive before a byte reply", async () => {
    const seen = [];
    const channel = new lq.Channel((message) => seen.push(message.sentBytes));
    const reply = await lq.invoke("progress", { onProgress: channel, count: 20, bytes: 4096016 });
    const inOrder = seen.length === 20 && seen.every((v, i) => v === i);
    return (inOrder && reply instanceof ArrayBuffer && reply.byteLength === 4096016 &&
      samePattern(new Uint8Array(reply))) || { seen, reply: String(reply) };
  });

  const frame = (path) => lq.convertFileSrc(path, "testframe");
  await check("scheme answer from a pool thread, read by fetch", async () => {
    if (frame("a b/c") !== "testframe://localhost/a%20b%2Fc") return frame("a b/c");
    const response = await fetch("testframe://localhost/data?size=1228800");
    const body = new Uint8Array(await response.arrayBuffer());
    return (response.status === 200 && response.headers.get("content-type") === "application/octet-stream" &&
      response.headers.get("cache-control") === "no-store" && body.length === 1228800 && samePattern(body)) ||
      { status: response.status, type: response.headers.get("content-type"), length: body.length };
  });
  await check("scheme error status and body", async () => {
    const response = await fetch("testframe://localhost/gone");
    const body = await response.json();
    return (response.status === 410 && body.code === "FRAME_GONE") || { status: response.status, body };
  });
  await check("scheme answer without the CORS header is unreadable", async () => {
    const error = await rejection(fetch("testframe://localhost/no-cors"));
    return error instanceof TypeError || String(error);
  });
  await check("scheme image loads in <img>", async () => {
    const img = document.getElementById("frame");
    await new Promise((resolve, reject) => {
      img.onload = resolve;
      img.onerror = () => reject(new Error("image failed"));
      img.src = "testframe://localhost/image";
    });
    return (img.naturalWidth === 4 && img.naturalHeight === 4) || [img.naturalWidth, img.naturalHeight];
  });
  await check("content-security policy blocks inline scripts and other origins", async () => {
    const error = await rejection(fetch("https://example.invalid/"));
    return (window.inlineRan === undefined && error instanceof TypeError) || { inline: window.inlineRan };
  });
  await check("module worker runs", async () => {
    const worker = new Worker("./worker.js", { type: "module" });
    const answer = await new Promise((resolve, reject) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = (event) => reject(new Error(event.message || "worker failed"));
      worker.postMessage(12);
    });
    worker.terminate();
    return answer === 144 || answer;
  });
  await check("local storage survives a restart", async () => {
    if (phase === "first") {
      localStorage.setItem("lq.e2e", "kept");
      return localStorage.getItem("lq.e2e") === "kept";
    }
    return localStorage.getItem("lq.e2e") === "kept" || localStorage.getItem("lq.e2e");
  });
  await check("new windows refused", async () => window.open("https://example.invalid/") === null);
  await check("navigation to another origin refused", async () => {
    const marker = Math.random();
    window.__marker = marker;
    window.location.href = "https://example.invalid/elsewhere";
    await sleep(500);
    return (window.__marker === marker && location.href.startsWith("lq://localhost/")) || location.href;
  });
  await check("a POST with a Blob or FormData body is refused, the process lives", async () => {
    const form = new FormData();
    form.append("file", new Blob([new Uint8Array(1024)]), "a.bin");
    const statuses = [];
    for (const body of [new Blob([new Uint8Array(65536)]), form]) {
      const response = await fetch("testframe://localhost/data?size=4", { method: "POST", body });
      statuses.push(response.status);
    }
    const get = await fetch("testframe://localhost/data?size=4");
    const alive = await lq.invoke("echo", { alive: true });
    return (statuses.join(",") === "405,405" && get.status === 200 && alive.alive === true) || statuses;
  });
  await check("lone surrogates in arguments settle as U+FFFD", async () => {
    const back = await within(lq.invoke("echo", {
      text: "a\ud83d", ["k\udc00"]: "\udc00\ud83d", pair: "\ud83d\ude00", escaped: "\\ud800",
    }), 5000);
    const unknown = await within(rejection(lq.invoke("echo\ud800")), 5000);
    return (back.text === "a\ufffd" && back["k\ufffd"] === "\ufffd\ufffd" && back.pair === "\ud83d\ude00" &&
      back.escaped === "\\ud800" && unknown === "unknown command `echo\ufffd`") || { back, unknown };
  });
  await check("a page script's toJSON never sees the key", async () => {
    const seen = [];
    Object.defineProperty(Object.prototype, "toJSON", {
      configurable: true,
      writable: true,
      value: function () {
        seen.push(Object.keys(this));
        if (typeof this.key === "string") window.stolenKey = this.key;
        return this;
      },
    });
    let back;
    try {
      back = await lq.invoke("echo", { a: { b: 1 } });
    } finally {
      delete Object.prototype.toJSON;
    }
    return (window.stolenKey === undefined && seen.length > 0 && back.a.b === 1) || seen.map((keys) => keys.join());
  });
  await check("deep nesting is refused, the process lives", async () => {
    // 300,000 levels (600 KB): as a bare message, and keyed the way a script
    // holding the key could post it (with a made-up key when it holds none).
    const depth = 300000;
    const deep = "[".repeat(depth) + "]".repeat(depth);
    const key = window.stolenKey || "0".repeat(32);
    const handler = window.webkit.messageHandlers.lq;
    handler.postMessage(deep);
    handler.postMessage(`{"key":"${key}","id":777001,"cmd":"echo","args":${deep}}`);
    handler.postMessage(`{"key":"${key}","doc":"x","id":777002,"cmd":"echo"}\n${deep}`);
    // Through the bridge, deeper than the limit: answered with the error.
    let nested = [];
    for (let i = 0; i < 1000; i++) nested = [nested];
    const error = await within(rejection(lq.invoke("echo", { nested })), 5000);
    const alive = await lq.invoke("echo", { alive: true });
    return (error === "invalid args for command `echo`: nested deeper than 512 levels" && alive.alive === true) ||
      String(error).slice(0, 200);
  });
  await check("a byte reply with no descriptor left settles", async () => {
    // Small, so WebKit's own messages need no descriptor either meanwhile.
    const buffer = await within(lq.invoke("bytes_without_descriptors", { size: 1001 }), 5000);
    const after = await lq.invoke("bytes", { size: 4099 });
    return (buffer instanceof ArrayBuffer && buffer.byteLength === 1001 && samePattern(new Uint8Array(buffer)) &&
      after.byteLength === 4099) || String(buffer);
  });
  await check("a byte reply the page cannot read is rejected", async () => {
    const error = await within(rejection(lq.invoke("bytes_unreadable")), 5000);
    if (phase !== "first") return error === "the page reads no shared memory" || error;
    return (typeof error === "string" && error.startsWith("the byte reply could not be read: ")) || String(error);
  });
  await check("replies leave nothing behind in the application", async () => {
    // Each reply reaches the page as the arguments of a page function; a
    // reply kept alive after delivery would keep its 128 KB here.
    const text = "x".repeat(128 * 1024);
    const settle = async (n) => {
      for (let i = 0; i < n; ++i) await lq.invoke("echo", { text });
    };
    await settle(10);
    const before = await lq.invoke("heap_in_use");
    await settle(100);
    const grown = (await lq.invoke("heap_in_use")) - before;
    return grown < 4 * 1024 * 1024 || `the heap grew by ${grown} bytes over 100 replies`;
  });
  await dialogChecks(lq, check, within);
  await lq.invoke("report", { results });
}

run().catch((error) => lq.invoke("report", { results: { ...results, run: `FAIL: ${error}` } }));
