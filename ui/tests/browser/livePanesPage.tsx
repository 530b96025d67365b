// Four live panes fed by a small loop against the mock backend: the depth
// render in the pseudo-colour pane, both infrared streams, and one pane whose
// content throws.
import { useEffect } from "react";
import { createRoot } from "react-dom/client";
import "../../src/i18n/i18n";
import { desktopApi } from "../../src/api/desktopApi";
import { frameStore } from "../../src/live/frameStore";
import { LiveCanvas, type StreamKind } from "../../src/live/LiveCanvas";
import { palette } from "../../src/live/palettes";
import { PreviewCard } from "../../src/live/PreviewCard";
import { PreviewWorkspace } from "../../src/live/PreviewWorkspace";
import { DEFAULT_SERIAL } from "../../src/mock/mockBackend";
import { DEFAULT_PREFERENCES } from "../../src/preferences/record";

const RENDER = { autoRange: false, minimumDepthMm: 200, maximumDepthMm: 5000, spatialFilter: false, spatialFilterDeltaMm: 80, holeFilling: false, holeFillingRadius: 8, holeFillingDeltaMm: 200 };
const errors: string[] = [];
const page = globalThis as unknown as Record<string, unknown>;
page.__errors = errors;
let frames = 0;
page.__frames = () => frames;

async function liveLoop() {
  const sessionId = await desktopApi.startLiveSession({ serial: DEFAULT_SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 });
  const turbo = palette("turbo");
  for (;;) {
    try {
      const frameSet = await desktopApi.pollLiveFrameSet(sessionId);
      if (frameSet) frameStore.publishFrameSet(frameSet);
      const reply = await desktopApi.pollLiveStreamFrames(sessionId, [1, 2, 3], [1, 2, 3]);
      if (frameSet && reply) {
        const entries = [];
        for (const frame of reply.frames) {
          const member = frameSet.members.find((candidate) => candidate.streamId === frame.streamId)!;
          if (frame.streamId === 1) {
            const render = await desktopApi.getLiveDepthRgba(sessionId, 1, frame.token, RENDER, turbo);
            entries.push({ streamId: 1, frameSetId: frameSet.frameSetId, member, rgba: render.rgba });
          } else entries.push({ streamId: frame.streamId, frameSetId: frameSet.frameSetId, member, sessionId, token: frame.token });
        }
        frameStore.publishStreamFrames(entries);
        frames++;
      }
    } catch (error) {
      errors.push(String(error));
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** The depth canvas's colour at a picture pixel. */
page.__pixel = (x: number, y: number) => {
  const canvas = document.querySelector<HTMLCanvasElement>('canvas[aria-label="Pseudo color"]')!;
  return Array.from(canvas.getContext("2d")!.getImageData(x, y, 1, 1).data);
};

function Broken(): never {
  throw new Error("this pane always fails");
}

const preferences = { ...DEFAULT_PREFERENCES, stationDisabledPoses: [] };
const live = (id: string, title: string, stream: StreamKind, streamId: number) => ({
  id,
  title,
  content: (
    <PreviewCard title={title} profile="640×400" status="streaming">
      <LiveCanvas stream={stream} streamId={streamId} preferences={preferences} onError={(error) => errors.push(error.detail.code)} />
    </PreviewCard>
  ),
});

function Page() {
  useEffect(() => {
    void liveLoop();
  }, []);
  const panes = [
    { id: "pointCloud", title: "broken", content: <Broken /> },
    live("pseudoColor", "Pseudo color", "pseudoColor", 1),
    live("left", "Left IR", "leftIr", 2),
    live("right", "Right IR", "rightIr", 3),
  ];
  return (
    <main style={{ display: "flex", width: 1200, height: 760, padding: 8 }}>
      <PreviewWorkspace panes={panes} focused={false} />
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<Page />);
