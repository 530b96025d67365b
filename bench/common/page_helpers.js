// What the real-window benchmark and the soak share on the page side. run.sh
// of each puts this file, then its own page script, inside one function, so
// these names are in scope there: waiting for the page, counting what the
// panes draw and turning views on through the page's own controls.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (what, test, ms = 60000) => {
  const end = performance.now() + ms;
  for (;;) {
    const found = test();
    if (found) return found;
    if (performance.now() > end) throw new Error("gave up waiting for " + what);
    await sleep(5);
  }
};

// Every putImageData (a depth render) and drawImage (an infrared picture) on
// a canvas inside [data-pane], by pane; "own" for a canvas outside the panes.
const counts = {};
const bump = (canvas, kind) => {
  const pane = (canvas && canvas.closest && canvas.closest("[data-pane]")?.dataset.pane) || "own";
  const entry = (counts[pane] ??= { renders: 0, pictures: 0 });
  entry[kind] += 1;
};
const put = CanvasRenderingContext2D.prototype.putImageData;
CanvasRenderingContext2D.prototype.putImageData = function (...args) {
  bump(this.canvas, "renders");
  return put.apply(this, args);
};
const draw = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (...args) {
  bump(this.canvas, "pictures");
  return draw.apply(this, args);
};

const button = (selector) => document.querySelector(selector);
const click = async (selector, what) => (await until(what, () => button(selector))).click();
const showView = async (tab, label) => {
  await click(`[data-tab="${tab}"]`, `the ${tab} tab`);
  const toggle = await until(label, () => button(`[role="switch"][aria-label="${label}"]`));
  if (toggle.getAttribute("aria-checked") !== "true") toggle.click();
  await until(`${label} on`, () => toggle.getAttribute("aria-checked") === "true");
};
