// The soak's page side, injected by run.sh into the product's page (wrapped
// in a function given CONFIG = {}, after bench/common/page_helpers.js).
// Connects from the device menu as a user would, turns on all four panes
// (pseudo-colour depth, Left IR, Right IR and the point cloud) and leaves
// them streaming. Every minute it reports what the panes drew, so the figures
// beside the resident size show the load was there: "[test] soak ..." lines;
// nothing is asserted here.
(async () => {
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line: "soak " + line });

  try {
    await until("the bootstrap", () =>
      button('button[aria-label="Connection"]') && !document.body.innerText.includes("INITIALIZING"));
    await click('button[aria-label="Connection"]', "the device menu");
    await click('button[aria-label^="Connect: "]', "the camera's connect entry");
    await showView("pseudoColor", "Show the pseudo-color image");
    await showView("left", "Show Left IR");
    await showView("right", "Show Right IR");
    await showView("pointCloud", "Show the point cloud");
    await until("the first depth frame", () => counts.pseudoColor?.renders > 0);
    await report("streaming");
    let before = JSON.parse(JSON.stringify(counts));
    let started = performance.now();
    for (;;) {
      await sleep(60000);
      const now = performance.now();
      const seconds = (now - started) / 1000;
      const panes = Object.keys(counts).sort().map((pane) => {
        const was = before[pane] ?? { renders: 0, pictures: 0 };
        const rate = (n) => (n / seconds).toFixed(1);
        return `${pane}=${rate(counts[pane].renders - was.renders)}r/${rate(counts[pane].pictures - was.pictures)}p`;
      });
      const cloud = button('[data-pane="pointCloud"] [data-rate]')?.dataset.rate ?? "-";
      await report(`rates ${panes.join(",")} cloudRate=${cloud}`);
      before = JSON.parse(JSON.stringify(counts));
      started = now;
    }
  } catch (error) {
    await report("failed " + (error && error.message ? error.message : JSON.stringify(error)));
  }
})();
