// Page-side halves of the benchmark. The host calls each function once per
// iteration and takes the time the page measured.
const lq = window.__LQ_WEBVIEW__;
let requestNumber = 0;
let lent;
const fetchWorker = new Worker("./fetch_worker.js", { type: "module" });

function time(body) {
  return async (...args) => {
    const start = performance.now();
    const check = await body(...args);
    const elapsed = performance.now() - start;
    if (check !== true) throw new Error(`benchmark check failed: ${JSON.stringify(check)}`);
    return elapsed;
  };
}

Object.assign(window, {
  // Our bridge: a tiny JSON reply.
  benchInvoke: time(async () => (await lq.invoke("ping")) === 1),
  // WebKit's own script-message reply, with no layer in between.
  benchBareInvoke: time(async () => (await window.webkit.messageHandlers.bare.postMessage(1)) === 1),
  // Our bridge: raw bytes as base64 in the reply envelope.
  benchBytes: time(async (size) => (await lq.invoke("bytes", { size })).byteLength === size),
  // A custom scheme read with fetch(): ours answers from a pool thread.
  benchFetch: time(async (scheme, size) => {
    const response = await fetch(`${scheme}://localhost/data?size=${size}&n=${++requestNumber}`);
    const body = await response.arrayBuffer();
    return body.byteLength === size || body.byteLength;
  }),
  // The same fetch, its body read piece by piece into a buffer of its
  // length that an earlier read wrote (the page's depth renders).
  benchFetchReader: time(async (scheme, size) => {
    const response = await fetch(`${scheme}://localhost/data?size=${size}&n=${++requestNumber}`);
    if (!(lent && lent.byteLength === size)) lent = new Uint8Array(size);
    const reader = response.body.getReader();
    let at = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      lent.set(value, at);
      at += value.byteLength;
    }
    return at === size || at;
  }),
  // The same fetch from a module worker.
  benchWorkerFetch: time(async (scheme, size) => {
    const body = await new Promise((resolve, reject) => {
      fetchWorker.onmessage = (event) => resolve(event.data);
      fetchWorker.onerror = (event) => reject(new Error(event.message || "worker failed"));
      fetchWorker.postMessage(`${scheme}://localhost/data?size=${size}&n=${++requestNumber}`);
    });
    return body.byteLength === size || body.byteLength;
  }),
  // The same bytes as `parts` requests in flight at once.
  benchFetchParallel: time(async (scheme, size, parts) => {
    const part = Math.ceil(size / parts);
    const bodies = await Promise.all(Array.from({ length: parts }, () =>
      fetch(`${scheme}://localhost/data?size=${part}&n=${++requestNumber}`).then((r) => r.arrayBuffer())));
    return bodies.reduce((sum, b) => sum + b.byteLength, 0) === part * parts;
  }),
});
lq.invoke("ready");
