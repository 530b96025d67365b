// Injected by run_dialog_seam.sh into the product's page: the page's save
// dialog and a file input answered by the test executable's scripted
// dialogs, a cancel of each, and the screenshot command. Wrapped by the
// script in a function given CONFIG = {file} (a file the input may choose)
// and {saveTo}. Every result is a "[test] ..." line.
(async () => {
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line });
  const within = (promise, ms) =>
    Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`unsettled after ${ms} ms`)), ms))]);
  const refusal = async (promise) => {
    try {
      await promise;
      return "resolved";
    } catch (error) {
      return String(error);
    }
  };

  // Above everything the page draws, so the X click lands on it.
  const input = document.createElement("input");
  input.type = "file";
  input.accept = ".txt";
  Object.assign(input.style, { position: "fixed", left: "300px", top: "200px", width: "300px", height: "80px", zIndex: 2147483647 });
  document.body.appendChild(input);
  const pick = async () => {
    const settled = new Promise((resolve) => {
      input.addEventListener("change", () => resolve("change"), { once: true });
      input.addEventListener("cancel", () => resolve("cancel"), { once: true });
    });
    const box = input.getBoundingClientRect();
    await lq.invoke("test_click", { x: box.left + box.width / 2, y: box.top + box.height / 2 });
    return within(settled, 10000);
  };

  try {
    await lq.invoke("test_dialog_answers", { answers: [CONFIG.saveTo, null] });
    const queued = await lq.invoke("test_dialog_answers", { answers: [[CONFIG.file], null] });
    await report(`queued ${queued.queued}`);
    const saved = await lq.dialog.save({ title: "Export", defaultPath: "cloud.ply", filters: [{ name: "PLY", extensions: ["ply"] }] });
    await report(`save answered ${saved}`);
    const cancelled = await lq.dialog.save({ defaultPath: "again.ply" });
    await report(`save cancelled ${cancelled}`);
    const chose = await pick();
    await report(`file input ${chose} ${[...input.files].map((f) => f.name).join(",")} ${input.files.length ? await input.files[0].text() : ""}`);
    const cancel = await pick();
    await report(`file input ${cancel}`);
    const unscripted = await lq.dialog.open({});
    await report(`open unscripted ${unscripted}`);
    const bad = await refusal(lq.invoke("test_dialog_answers", { answers: [3] }));
    await report(`bad answers ${bad}`);
    const badName = await refusal(lq.invoke("test_screenshot", { name: "../outside" }));
    await report(`bad shot name ${badName}`);
    input.remove();
    // The shot shows the page once it has drawn its title bar.
    for (let i = 0; i < 300 && !document.body.innerText.includes("Lumiquart Tool"); ++i) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const shot = await lq.invoke("test_screenshot", { name: "dialog-seam" });
    await report(`shot ${shot.path}`);
    await report("script done");
  } catch (error) {
    await report(`script failed ${error && error.message ? error.message : JSON.stringify(error)}`);
  }
})();
