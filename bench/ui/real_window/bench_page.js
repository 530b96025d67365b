// The real-window benchmark's page side, injected by run.sh into the
// product's page (wrapped in a function given CONFIG = {mode, seconds},
// after bench/common/page_helpers.js, whose counters count what reaches each
// pane). It drives the page through its own controls as a user would. Every
// figure is a "[test] bench ..." line; nothing is asserted.
//   mode "shared-memory" or "scheme": connect as soon as the bootstrap is
//     painted, time the first depth frame painted, then depth renders per
//     second in the pseudo-colour pane; with "shared-memory" also the
//     infrared panes, then four panes with the point cloud at cap 15.
//   mode "base64": the byte-reply command without shared memory, driven
//     through the bridge as the page's live loop does (the page never takes
//     this road while it has the scheme), drawn on a canvas of its own.
(async () => {
  const scriptRan = Date.now();
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line: "bench " + line });
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // A change is on screen once the frame after the one that drew it has begun.
  const painted = async () => {
    await frame();
    await frame();
    return Date.now();
  };
  const snapshot = () => JSON.parse(JSON.stringify(counts));

  // Screen updates that carried a change: after any draw or DOM change one
  // animation frame is asked for, and each one that runs is an update of the
  // screen the page made (several changes before it share it). Asking only
  // after a change adds no update of its own.
  let updates = 0;
  let updateAsked = false;
  const changed = () => {
    if (updateAsked) return;
    updateAsked = true;
    requestAnimationFrame(() => {
      updateAsked = false;
      updates += 1;
    });
  };
  // The cloud's draws run on the page's main thread (WebGL in a software
  // rasteriser where there is no GPU): the time the page spends inside them.
  let webglDrawMs = 0;
  // Each render of the cloud starts with one clear of its canvas.
  let webglClears = 0;
  for (const prototype of [globalThis.WebGLRenderingContext?.prototype, globalThis.WebGL2RenderingContext?.prototype]) {
    const original = prototype?.clear;
    if (typeof original !== "function") continue;
    prototype.clear = function (...args) {
      webglClears += 1;
      return original.apply(this, args);
    };
  }
  for (const prototype of [CanvasRenderingContext2D.prototype, globalThis.WebGLRenderingContext?.prototype, globalThis.WebGL2RenderingContext?.prototype]) {
    const webgl = prototype !== CanvasRenderingContext2D.prototype;
    for (const name of ["putImageData", "drawImage", "drawArrays", "drawElements"]) {
      const original = prototype?.[name];
      if (typeof original !== "function") continue;
      prototype[name] = function (...args) {
        changed();
        if (!webgl) return original.apply(this, args);
        const started = performance.now();
        try {
          return original.apply(this, args);
        } finally {
          webglDrawMs += performance.now() - started;
        }
      };
    }
  }

  // Where the page's time goes, seen from outside: the changes the views
  // make to the panes' DOM (a stand-in for renders of the view tree that
  // reach the screen) and how late a 0 ms timer runs (a busy main thread).
  let mutations = 0;
  new MutationObserver((records) => {
    changed();
    for (const record of records) if (record.target.closest?.("[data-pane]") ?? record.target.parentElement?.closest("[data-pane]")) mutations += 1;
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  // The page's main thread: how late a 0 ms timer runs, at most every 50 ms.
  let lateness = [];
  const probe = () => {
    const asked = performance.now();
    setTimeout(() => {
      lateness.push(performance.now() - asked);
      setTimeout(probe, 50);
    }, 0);
  };
  probe();
  const backend = () => lq.invoke("test_depth_render_counts");

  // Radix selects open on a real pointer press: clicks through the X server.
  const realClick = async (element) => {
    const box = element.getBoundingClientRect();
    await lq.invoke("test_click", { x: box.left + box.width / 2, y: box.top + box.height / 2 });
  };

  // Rates per pane over CONFIG.seconds, beside the backend's renders answered.
  const wanted = (name) => !CONFIG.lines || CONFIG.lines.includes(name);
  const measure = async (name) => {
    if (!wanted(name)) return;
    await sleep(2000);  // settle after a change of views
    const before = snapshot();
    const backendBefore = await backend();
    const mutationsBefore = mutations;
    const updatesBefore = updates;
    const drawMsBefore = webglDrawMs;
    const clearsBefore = webglClears;
    lateness = [];
    const started = performance.now();
    await sleep(CONFIG.seconds * 1000);
    const seconds = (performance.now() - started) / 1000;
    const after = snapshot();
    const changes = mutations - mutationsBefore;
    const screenUpdates = updates - updatesBefore;
    const late = lateness.slice().sort((a, b) => a - b);
    const lateP95 = late.length ? late[Math.floor(0.95 * (late.length - 1))].toFixed(1) : "-";
    const backendAfter = await backend();
    const rate = (n) => (n / seconds).toFixed(1);
    const panes = Object.keys(after).sort().map((pane) => {
      const was = before[pane] ?? { renders: 0, pictures: 0 };
      return `${pane}=${rate(after[pane].renders - was.renders)}r/${rate(after[pane].pictures - was.pictures)}p`;
    });
    const answered = backendAfter.command - backendBefore.command + backendAfter.scheme - backendBefore.scheme;
    const cloud = button('[data-pane="pointCloud"] [data-rate]')?.dataset.rate ?? "-";
    const drawMs = webglDrawMs - drawMsBefore;
    const cloudFigures = drawMs === 0 ? "" : ` cloudDraws/s=${rate(webglClears - clearsBefore)} webglDraw=${Math.round(drawMs / seconds)}ms/s`;
    // What the page's own telemetry shows in each pane's header now.
    const shown = [...document.querySelectorAll("[data-pane]")]
      .map((pane) => `${pane.dataset.pane}:${pane.querySelector("[data-telemetry]")?.textContent.replace(/\s+/g, "") ?? "-"}`);
    await report(`${name} seconds=${seconds.toFixed(1)} panes=${panes.join(",")} backendRenders/s=${rate(answered)} cloudRate=${cloud}${cloudFigures} telemetry=${shown.join(",")} paneDomChanges/s=${rate(changes)} screenUpdates/s=${rate(screenUpdates)} timerLateP95=${lateP95}ms`);
  };

  const pageRun = async () => {
    const bootstrap = await until("the bootstrap", () =>
      button('button[aria-label="Connection"]') && !document.body.innerText.includes("INITIALIZING"));
    const bootstrapPainted = bootstrap && (await painted());
    await click('button[aria-label="Connection"]', "the device menu");
    await click('button[aria-label^="Connect: "]', "the camera's connect entry");
    await showView("pseudoColor", "Show the pseudo-color image");
    await until("the first depth frame", () => counts.pseudoColor?.renders > 0);
    const depthPainted = await painted();
    await report(`startup scriptRan=${scriptRan} bootstrapPainted=${bootstrapPainted} depthPainted=${depthPainted} road=${(await lq.byteReplies()).sharedMemory ? "shared-memory" : "scheme"}`);
    await measure("depth");
    if (CONFIG.mode !== "shared-memory") return;
    await showView("left", "Show Left IR");
    await showView("right", "Show Right IR");
    await measure("infrared");
    await showView("pointCloud", "Show the point cloud");
    const cap = await until("the frame rate cap", () => button('[aria-label="Frame rate cap"]'));
    await realClick(cap);
    const fifteen = await until("the cap 15", () => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim().startsWith("15")));
    await realClick(fifteen);
    await until("cap 15 chosen", () => cap.textContent.includes("15"));
    await measure("fourPanesCloudCap15");
    await disconnectPage();
    if (wanted("ceiling")) await bareLoop("ceiling");
    // The same loop without the draw: what the road carries when no screen
    // update of the page waits in front of its messages.
    if (wanted("ceilingUndrawn")) await bareLoop("ceilingUndrawn", { draw: false });
  };

  // The bare loop of the page's depth path, on whichever road this process
  // has: poll stream 1, render its token, putImageData on a canvas of its
  // own, one render in flight, 10 ms after an empty poll. "ceiling" is the
  // road's own rate beside the page's (shared memory, the page disconnected);
  // "base64" is the command road without shared memory.
  const bareLoop = async (name, { draw = true } = {}) => {
    const palette = [];
    for (let i = 0; i < 256; ++i) palette.push(i, (i * 7) & 255, 255 - i, 255);
    const options = {
      autoRange: true, minimumDepthMm: 0, maximumDepthMm: 0, spatialFilter: false, spatialFilterDeltaMm: 80,
      holeFilling: false, holeFillingRadius: 0, holeFillingDeltaMm: 0,
    };
    const boot = await lq.invoke("get_pelvaron_bootstrap");
    const serial = boot.devices[0].serial;
    const first = (stream) => boot.profiles.find((p) => p.deviceSerial === serial && p.streamId === stream).profileIndex;
    const sessionId = await lq.invoke("start_live_session", {
      request: { serial, primaryStreamId: 1, primaryProfileIndex: first(1), leftProfileIndex: first(2), rightProfileIndex: first(3) },
    });
    const canvas = document.createElement("canvas");
    canvas.style.cssText = "position:fixed;left:0;top:0;width:640px;height:400px;z-index:2147483647";
    document.body.appendChild(canvas);
    const end = performance.now() + (CONFIG.seconds + 2) * 1000;
    const startCounting = performance.now() + 2000;
    let renders = 0;
    let emittedBefore = null;
    const polls = [];
    const replies = [];
    const draws = [];
    let spare;
    while (performance.now() < end) {
      const counting = performance.now() >= startCounting;
      if (emittedBefore === null && counting) {
        emittedBefore = Number((await lq.invoke("get_live_session_statistics", { sessionId })).emittedFrameSets);
      }
      const polled = performance.now();
      const reply = await lq.invoke("poll_live_stream_frames", { sessionId, streamIds: [1], activeStreamIds: [1] });
      if (counting) polls.push(performance.now() - polled);
      const depth = (reply ? reply.frames : []).find((f) => f.mediaType === "depth16le" && (f.syncFlags & 2) === 0);
      if (!depth) {
        await sleep(10);
        continue;
      }
      const asked = performance.now();
      // The page's road: the render drawn last lends its buffer to the next.
      const bytes = new Uint8Array(await lq.invoke("get_live_depth_rgba", { sessionId, streamId: 1, token: depth.token, options, palette }, spare));
      const answered = performance.now();
      if (draw) {
        canvas.width = depth.width;
        canvas.height = depth.height;
        canvas.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(bytes.buffer, 16, depth.width * depth.height * 4), depth.width, depth.height), 0, 0);
      }
      spare = bytes.buffer;
      if (counting) {
        renders += 1;
        replies.push(answered - asked);
        draws.push(performance.now() - answered);
      }
    }
    // The camera's own pace in this process: frame sets the session made.
    const emitted = Number((await lq.invoke("get_live_session_statistics", { sessionId })).emittedFrameSets) - (emittedBefore ?? 0);
    await lq.invoke("stop_live_session", { sessionId });
    canvas.remove();
    const at = (times, q) => (times.length ? times.slice().sort((a, b) => a - b)[Math.floor(q * (times.length - 1))].toFixed(1) : "-");
    const timing = `poll=${at(polls, 0.5)}ms render=${at(replies, 0.5)}/${at(replies, 0.95)}ms(p50/p95) putImageData=${at(draws, 0.5)}ms`;
    await report(`${name} seconds=${CONFIG.seconds} own=${(renders / CONFIG.seconds).toFixed(1)}r frameSetsEmitted/s=${(emitted / CONFIG.seconds).toFixed(1)} ${timing} road=${(await lq.byteReplies()).sharedMemory ? "shared-memory" : "base64"}`);
  };

  const disconnectPage = async () => {
    await click('button[aria-label="Connection"]', "the device menu");
    const leave = await until("the disconnect button", () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Disconnect"));
    leave.click();
    await until("the session stopped", () => document.querySelector('[data-live-status="idle"]'));
    await sleep(500);
  };

  try {
    await (CONFIG.mode === "base64" ? bareLoop("base64") : pageRun());
    await report("done");
  } catch (error) {
    await report("failed " + (error && error.message ? error.message : JSON.stringify(error)));
  }
})();
