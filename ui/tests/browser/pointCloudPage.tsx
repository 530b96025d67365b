// The point-cloud view fed by a small live loop against the mock backend.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../src/i18n/i18n";
import { desktopApi } from "../../src/api/desktopApi";
import { DEFAULT_SERIAL } from "../../src/mock/mockBackend";
import { frameStore } from "../../src/live/frameStore";
import { PointCloudView } from "../../src/pointcloud/PointCloudView";
import { PointCloudPreparer } from "../../src/pointcloud/preparer";
import { DEFAULT_POINT_CLOUD_SETTINGS } from "../../src/pointcloud/settings";

const errors: string[] = [];
const page = globalThis as unknown as Record<string, unknown>;
page.__errors = errors;

async function liveLoop() {
  const sessionId = await desktopApi.startLiveSession({ serial: DEFAULT_SERIAL, primaryStreamId: 1, primaryProfileIndex: 0, leftProfileIndex: 1, rightProfileIndex: 2 });
  let after: string | undefined;
  for (;;) {
    const frameSet = await desktopApi.pollLiveFrameSet(sessionId, after).catch(() => null);
    if (frameSet) {
      after = frameSet.frameSetId;
      frameStore.publishFrameSet(frameSet);
    }
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
}

/** One preparation through the built worker file, under the page's policy. */
page.__workerRoundTrip = async (url: string) => {
  const preparer = new PointCloudPreparer(() => new Worker(url, { type: "module" }) as never);
  const payload = new ArrayBuffer(32 + 36);
  const positions = new Float32Array(payload, 32, 9);
  positions.set([1, 2, 3, NaN, 0, 0, 4, 5, 6]);
  const prepared = await preparer.prepare(positions);
  preparer.dispose();
  return { values: Array.from(prepared.positions), byteOffset: prepared.positions.byteOffset, sentDetached: payload.byteLength === 0, sameSize: prepared.positions.buffer.byteLength === 68 };
};

function Page() {
  const [shown, setShown] = useState(true);
  useEffect(() => {
    void liveLoop();
  }, []);
  return (
    <main style={{ padding: 16, display: "grid", gap: 8 }}>
      <button id="toggle" type="button" onClick={() => setShown((value) => !value)}>
        toggle
      </button>
      <div id="pane" style={{ width: 640, height: 400 }}>
        {shown && <PointCloudView settings={{ ...DEFAULT_POINT_CLOUD_SETTINGS, decimation: 4 }} embedded onError={(error) => errors.push(error.detail.code)} />}
      </div>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<Page />);
