// The capture controls beside one depth pane, fed by a small loop against the
// mock backend: snapshot, recording and the accuracy test end to end.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../src/i18n/i18n";
import { desktopApi } from "../../src/api/desktopApi";
import { CaptureControls } from "../../src/capture/CaptureControls";
import { applyLanguage } from "../../src/i18n/language";
import { frameStore } from "../../src/live/frameStore";
import { LiveCanvas } from "../../src/live/LiveCanvas";
import { palette } from "../../src/live/palettes";
import { DEFAULT_SERIAL } from "../../src/mock/mockBackend";
import { DEFAULT_PREFERENCES } from "../../src/preferences/record";

const RENDER = { autoRange: false, minimumDepthMm: 200, maximumDepthMm: 5000, spatialFilter: false, spatialFilterDeltaMm: 80, holeFilling: false, holeFillingRadius: 8, holeFillingDeltaMm: 200 };
const page = globalThis as unknown as Record<string, unknown>;
const errors: string[] = [];
const notices: string[] = [];
const baselines: number[] = [];
page.__errors = errors;
page.__notices = notices;
page.__baselines = baselines;
page.__language = (language: "en" | "zh-CN") => applyLanguage(language);

async function depthLoop(sessionId: string) {
  const turbo = palette("turbo");
  for (;;) {
    try {
      const frameSet = await desktopApi.pollLiveFrameSet(sessionId);
      if (frameSet) frameStore.publishFrameSet(frameSet);
      const reply = await desktopApi.pollLiveStreamFrames(sessionId, [1], [1]);
      const member = frameSet?.members.find((candidate) => candidate.streamId === 1);
      const frame = reply?.frames.find((candidate) => candidate.streamId === 1);
      if (frameSet && member && frame) {
        const render = await desktopApi.getLiveDepthRgba(sessionId, 1, frame.token, RENDER, turbo);
        frameStore.publishStreamFrames([{ streamId: 1, frameSetId: frameSet.frameSetId, member, rgba: render.rgba }]);
      }
    } catch (error) {
      errors.push(String(error));
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function Page() {
  const [sessionId, setSessionId] = useState<string | null>(null);
  useEffect(() => {
    void desktopApi.startLiveSession({ serial: DEFAULT_SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 }).then((session) => {
      setSessionId(session);
      void depthLoop(session);
    });
  }, []);
  return (
    <main className="grid gap-2 p-2" style={{ width: 900 }}>
      <header className="flex h-10 items-center gap-3">
        <strong>R7X2</strong>
        <CaptureControls key={sessionId} sessionId={sessionId} serial={DEFAULT_SERIAL} recordingSupported onError={(error) => errors.push(String(error))} onWarning={(warning) => errors.push(warning.text)} />
      </header>
      <section data-pane="pseudoColor" className="relative overflow-hidden rounded-md bg-black" style={{ height: 560 }}>
        <LiveCanvas
          stream="pseudoColor"
          streamId={1}
          preferences={{ ...DEFAULT_PREFERENCES, stationDisabledPoses: [] }}
          onError={(error) => errors.push(error.detail.code)}
          onNotice={(summary) => notices.push(summary)}
          onBaselineChange={(baselineMm) => baselines.push(baselineMm)}
        />
      </section>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<Page />);
