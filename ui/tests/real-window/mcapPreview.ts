// The MCAP preview page (same origin): the recording made in the capture step
// opened through the page's own file chooser, which the test executable
// answers; three pictures drawn, then the next frame and playback.
import { button, click, waitFor } from "./dom";
import { answerDialogs, report } from "./harness";

const canvases = () => Array.from(document.querySelectorAll<HTMLCanvasElement>("canvas"));
const frameId = () => document.querySelector("[data-frame-id]")?.textContent ?? "";
const position = () => document.querySelector("[data-frame-position]")?.textContent ?? "";

export async function mcapPreview(recording: string): Promise<void> {
  await answerDialogs([recording]);
  click(await button(/^(Open MCAP|打开 MCAP)$/));
  const first = await waitFor("three pictures drawn", () => {
    const drawn = canvases().map((canvas) => canvas.dataset.frameSet ?? "");
    return drawn.length === 3 && drawn[0] !== "" && drawn.every((id) => id === drawn[0]) && drawn[0];
  }, 60_000);
  const sizes = canvases().map((canvas) => `${canvas.width}x${canvas.height}`);
  await report(`mcap opened ${document.querySelector("[data-info]")?.textContent} first=${first} sizes=${sizes.join(",")}`);

  click(await button(/^(Next frame|下一帧)$/));
  await waitFor("the next frame", () => frameId() !== first && canvases().every((canvas) => canvas.dataset.frameSet === frameId()), 20_000);
  const second = position();
  click(await button(/^(Play|播放)$/));
  await waitFor("playback moving on", () => position() !== second, 20_000);
  click(await button(/^(Pause|暂停)$/));
  await report(`mcap next ${second} played to ${position()}`);
}
