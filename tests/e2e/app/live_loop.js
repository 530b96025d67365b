// The page's live loop, run through the real bridge by run_live_loop.sh, which
// wraps this file in a function given CONFIG = {roads, unplug, seconds}.
// roads: "command" (get_live_depth_rgba and get_live_point_cloud; their bytes
// come over shared memory or base64, whichever the page can take) or
// "scheme" (the kvzframe URLs). Every result is a "[test] ..." line.
(async () => {
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const describe = (error) => (error && error.code ? error.code + ": " + error.raw : String(error && error.message || JSON.stringify(error)));

  // The palette and options the page would send: 256 RGBA entries, automatic range.
  const palette = [];
  for (let i = 0; i < 256; ++i) palette.push(i, (i * 7) & 255, 255 - i, 255);
  const options = {
    autoRange: true, minimumDepthMm: 0, maximumDepthMm: 0, spatialFilter: false, spatialFilterDeltaMm: 80,
    holeFilling: false, holeFillingRadius: 0, holeFillingDeltaMm: 0,
  };

  const toBytes = (value) => {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (Array.isArray(value)) return Uint8Array.from(value);
    throw new Error("IPC binary response was not binary data");
  };
  const fetchBytes = async (url) => {
    const response = await fetch(url);
    // A refusal's body is the CommandError, thrown as the page throws it.
    if (!response.ok) {
      const body = await response.text();
      let error;
      try { error = JSON.parse(body); } catch { error = new Error("HTTP " + response.status + " " + body); }
      throw error;
    }
    return new Uint8Array(await response.arrayBuffer());
  };
  const frameBase = (sessionId) => lq.convertFileSrc(sessionId, "kvzframe");
  const tag = (bytes) => String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]);

  const readRender = (bytes, width, height) => {
    if (bytes.length < 16 || tag(bytes) !== "KVZR") throw new Error("invalid depth RGBA frame header");
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const version = view.getUint16(4, true);
    if (version !== 1) throw new Error("unsupported depth RGBA header version " + version);
    const rgba = bytes.subarray(16);
    if (rgba.length !== width * height * 4) throw new Error("depth render of " + rgba.length + " bytes for " + width + "x" + height);
    return { rgba, minimumDepthMm: view.getUint32(8, true), maximumDepthMm: view.getUint32(12, true) };
  };
  const readCloud = (bytes, frameSetId) => {
    if (bytes.length < 32) throw new Error("Point-cloud response is shorter than its header");
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (tag(bytes) !== "KVZP" || view.getUint16(4, true) !== 1 || view.getUint16(6, true) !== 32)
      throw new Error("Point-cloud response has an unsupported protocol header");
    const pointCount = view.getUint32(16, true);
    const valid = view.getUint32(20, true);
    if (view.getBigUint64(8, true).toString() !== frameSetId) throw new Error("point cloud of another frame set");
    if (view.getUint32(28, true) !== 12 || valid > pointCount || bytes.length !== 32 + 12 * pointCount || valid === 0)
      throw new Error("Point-cloud response has invalid geometry");
    return pointCount;
  };

  const renderDepth = async (road, sessionId, frame) => {
    if (road === "command") {
      return toBytes(await lq.invoke("get_live_depth_rgba", {
        sessionId, streamId: frame.streamId, token: frame.token, options, palette,
      }));
    }
    const query = new URLSearchParams({ t: frame.token, options: JSON.stringify(options), palette: JSON.stringify(palette) });
    return fetchBytes(frameBase(sessionId) + "/" + frame.streamId + "?" + query);
  };
  const pointCloud = async (road, sessionId, frameSetId) => {
    const request = { sessionId, frameSetId, decimation: 2, minimumDepthMm: 100, maximumDepthMm: 5000 };
    if (road === "command") return toBytes(await lq.invoke("get_live_point_cloud", { request }));
    const query = new URLSearchParams({ frame: frameSetId, decimation: "2", minimum: "100", maximum: "5000" });
    return fetchBytes(frameBase(sessionId) + "/pointcloud?" + query);
  };

  let canvas = null;
  const draw = (rgba, width, height) => {
    if (!canvas) {
      canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      canvas.style.cssText = "position:fixed;left:0;top:0;width:640px;height:400px;z-index:2147483647";
      document.body.appendChild(canvas);
    }
    const pixels = new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length);
    canvas.getContext("2d").putImageData(new ImageData(pixels, width, height), 0, 0);
  };
  const pixel = (x, y) => Array.from(canvas.getContext("2d").getImageData(x, y, 1, 1).data).join(",");

  const cameraSession = async () => {
    const boot = await lq.invoke("get_pelvaron_bootstrap");
    const serial = boot.devices[0].serial;
    const first = (stream) => boot.profiles.find((p) => p.deviceSerial === serial && p.streamId === stream).profileIndex;
    const sessionId = await lq.invoke("start_live_session", {
      request: { serial, primaryStreamId: 1, primaryProfileIndex: first(1), leftProfileIndex: first(2), rightProfileIndex: first(3) },
    });
    return { serial, sessionId };
  };

  // Both loops of the page for `seconds`, on one road; answers the tallies.
  const runLoops = async (road, sessionId, seconds) => {
    const t = { frameSets: 0, renders: 0, renderMs: 0, jpegs: { 2: 0, 3: 0 }, jpegMs: 0, seen: { 1: 0, 2: 0, 3: 0 }, repeated: 0, polls: 0, empty: 0, clouds: 0, cloudsReplaced: 0, failures: [], box: "", background: "" };
    const fail = (what, error) => { if (t.failures.length < 5) t.failures.push(what + ": " + describe(error)); };
    const end = performance.now() + seconds * 1000;
    let renderInFlight = false, cloudInFlight = false;
    const jpegPending = {}, jpegLoading = {};
    // Into an image (a JPEG answer carries no CORS header, so fetch() may
    // not read it), decoded, then made a bitmap.
    const loadJpegs = async (stream) => {
      jpegLoading[stream] = true;
      while (jpegPending[stream]) {
        const frame = jpegPending[stream];
        jpegPending[stream] = null;
        const loading = performance.now();
        const image = new Image();
        image.decoding = "async";
        image.src = frameBase(sessionId) + "/" + stream + "?t=" + encodeURIComponent(frame.token);
        try {
          await image.decode();
          const bitmap = await createImageBitmap(image);
          if (bitmap.width !== frame.width || bitmap.height !== frame.height) throw new Error("JPEG of the wrong size");
          bitmap.close();
          t.jpegs[stream] += 1;
          t.jpegMs += performance.now() - loading;
        } catch (error) {
          fail("JPEG " + stream, error);
        } finally {
          image.src = "";
        }
      }
      jpegLoading[stream] = false;
    };
    const running = () => performance.now() < end;
    const pending = new Set();
    const track = (promise) => { pending.add(promise); promise.finally(() => pending.delete(promise)); };

    const frameSetLoop = async () => {
      let after = undefined;
      while (running()) {
        const set = await lq.invoke("poll_live_frame_set", after === undefined ? { sessionId } : { sessionId, afterFrameSetId: after });
        if (!set) { await sleep(10); continue; }
        const streams = set.members.map((m) => m.streamId);
        if (![1, 2, 3].every((s) => streams.includes(s))) continue;
        after = set.frameSetId;
        t.frameSets += 1;
        if (cloudInFlight) continue;
        cloudInFlight = true;
        track(pointCloud(road, sessionId, set.frameSetId)
          .then((bytes) => { readCloud(bytes, set.frameSetId); t.clouds += 1; })
          .catch((error) => {
            // The frame set was replaced before its cloud was asked for: no
            // payload came, so there is nothing to decode.
            if (error && error.code === "LIVE_FRAME_SET_REPLACED") t.cloudsReplaced += 1;
            else fail("point cloud", error);
          })
          .finally(() => { cloudInFlight = false; }));
      }
    };
    const streamLoop = async () => {
      while (running()) {
        const asked = renderInFlight ? [2, 3] : [1, 2, 3];
        const reply = await lq.invoke("poll_live_stream_frames", { sessionId, streamIds: asked, activeStreamIds: [1, 2, 3] });
        const all = reply ? reply.frames : [];
        t.polls += 1;
        if (all.length === 0) t.empty += 1;
        const frames = all.filter((f) => (f.syncFlags & 2) === 0);
        t.repeated += all.length - frames.length;
        for (const f of frames) t.seen[f.streamId] += 1;
        if (frames.length === 0) { await sleep(10); continue; }
        for (const frame of frames) {
          if (frame.mediaType === "depth16le") {
            if (renderInFlight) continue;
            renderInFlight = true;
            const asked = performance.now();
            track(renderDepth(road, sessionId, frame)
              .then((bytes) => {
                const render = readRender(bytes, frame.width, frame.height);
                if (running()) { t.renders += 1; t.renderMs += performance.now() - asked; }
                draw(render.rgba, frame.width, frame.height);
              })
              .catch((error) => fail("depth render", error))
              .finally(() => { renderInFlight = false; }));
          } else {
            // As the pane does: the newest frame replaces the pending one and
            // one load runs at a time. The backend offers a stream's next frame
            // only once the one it handed out was fetched, so none is skipped.
            jpegPending[frame.streamId] = frame;
            if (!jpegLoading[frame.streamId]) track(loadJpegs(frame.streamId));
          }
        }
      }
    };
    const started = performance.now();
    const emittedBefore = Number((await lq.invoke("get_live_session_statistics", { sessionId })).emittedFrameSets);
    await Promise.all([frameSetLoop(), streamLoop()]);
    const elapsed = (performance.now() - started) / 1000;
    while (pending.size > 0) await Promise.allSettled([...pending]);
    t.rate = (t.renders / elapsed).toFixed(1);
    t.elapsed = elapsed.toFixed(2);
    const emittedAfter = Number((await lq.invoke("get_live_session_statistics", { sessionId })).emittedFrameSets);
    t.cameraRate = ((emittedAfter - emittedBefore) / elapsed).toFixed(1);
    t.renderMs = t.renders ? (t.renderMs / t.renders).toFixed(0) : "-";
    const jpegs = t.jpegs[2] + t.jpegs[3];
    t.jpegMs = jpegs ? (t.jpegMs / jpegs).toFixed(0) : "-";
    if (canvas) { t.box = pixel(640, 400); t.background = pixel(200, 700); }
    return t;
  };

  try {
    const transport = lq.byteReplies ? ((await lq.byteReplies()).sharedMemory ? "shared-memory" : "base64") : "base64";
    let { serial, sessionId } = await cameraSession();
    for (const road of CONFIG.roads) {
      const before = await lq.invoke("test_depth_render_counts");
      const t = await runLoops(road, sessionId, CONFIG.seconds);
      const after = await lq.invoke("test_depth_render_counts");
      const stats = await lq.invoke("get_live_session_statistics", { sessionId });
      const name = road === "command" ? transport : "scheme";
      await report(`road ${name} seconds=${t.elapsed} renders=${t.renders} rate=${t.rate}/s` +
        ` backend=${after[road] - before[road]} renderMs=${t.renderMs} cameraRate=${t.cameraRate}/s frameSets=${t.frameSets}` +
        ` polls=${t.polls},${t.empty} seen=${t.seen[1]},${t.seen[2]},${t.seen[3]} repeated=${t.repeated} jpegs=${t.jpegs[2]},${t.jpegs[3]} jpegMs=${t.jpegMs} clouds=${t.clouds} cloudsReplaced=${t.cloudsReplaced}`);
      await report(`road ${name} failures=${t.failures.length}${t.failures.length ? " " + t.failures.join(" | ") : ""}`);
      await report(`road ${name} box=${t.box} background=${t.background}`);
      await report(`road ${name} all statistics ${JSON.stringify(stats)}`);
      await report(`road ${name} statistics emitted=${stats.emittedFrameSets} overflow=${stats.droppedOverflow} workerError=${stats.workerError}`);
    }
    await report("measured");
    if (CONFIG.unplug) {
      await lq.invoke("test_unplug_camera");
      // Polls until they bring nothing for a second (or fail) ...
      const errorsOf = async () => {
        const errors = new Set();
        for (const [command, args] of [["poll_live_frame_set", { sessionId }],
          ["poll_live_stream_frames", { sessionId, streamIds: [1, 2, 3], activeStreamIds: [1, 2, 3] }]]) {
          await lq.invoke(command, args).catch((error) => errors.add(command + " " + (error && error.code)));
        }
        return [...errors];
      };
      // The page's own refresh can stop the session between the two polls;
      // then one poll has failed and the next pass sees both fail.
      let quietSince = performance.now(), before = [];
      for (let i = 0; i < 500 && before.length < 2 && (before.length > 0 || performance.now() - quietSince < 1000); ++i) {
        const set = await lq.invoke("poll_live_frame_set", { sessionId }).catch(() => null);
        if (set) quietSince = performance.now();
        before = await errorsOf();
        await sleep(10);
      }
      // The session's worker notices the lost camera on its own, unless the
      // page's refresh stops the session first: then the polls say so.
      let worker = null;
      for (let i = 0; i < 300 && !worker && before.length === 0; ++i) {
        const statistics = await lq.invoke("get_live_session_statistics", { sessionId }).catch(() => null);
        if (!statistics) {
          before = await errorsOf();
          break;
        }
        worker = statistics.workerError;
        if (!worker) await sleep(100);
      }
      await report("unplugged before refresh errors=[" + before.join(" ; ") + "] workerError=" + worker);
      // ... then the device refresh stops the session of the camera that is gone.
      const gone = await lq.invoke("refresh_devices");
      await report("unplugged devices=[" + gone.map((d) => d.serial).join(",") + "]");
      await report("unplugged poll errors=[" + (await errorsOf()).join(" ; ") + "]");
      await lq.invoke("test_plug_camera");
      let back = [];
      for (let i = 0; i < 50 && back.length === 0; ++i) {
        back = await lq.invoke("refresh_devices");
        if (back.length === 0) await sleep(100);
      }
      await report("plugged devices=[" + back.map((d) => d.serial).join(",") + "]");
      ({ serial, sessionId } = await cameraSession());
      // Streams: 2 s of both loops, again while nothing came (a loaded machine).
      const total = { frameSets: 0, renders: 0, failures: [] };
      for (let i = 0; i < 5 && (total.frameSets === 0 || total.renders === 0); ++i) {
        const t = await runLoops("command", sessionId, 2);
        total.frameSets += t.frameSets;
        total.renders += t.renders;
        total.failures.push(...t.failures);
      }
      await report(`plugged session frameSets=${total.frameSets} renders=${total.renders} failures=${total.failures.length} ${total.failures.join(" | ")}`);
    }
    await report("script done");
  } catch (error) {
    await report("script failed: " + describe(error));
  }
})();
