// Both roads of large live payloads through the page's own call layer: one
// depth token rendered by the byte-reply command and by the kvzframe scheme
// gives the same bytes, and a stale token the same error detail.
import { pageBridge, setPageBridge, type PageBridge } from "../../src/api/bridge";
import { DesktopBoundaryError, toBoundaryError } from "../../src/api/boundary";
import { desktopApi } from "../../src/api/desktopApi";
import { forgetLiveRoad, type LiveRoad } from "../../src/api/liveRoad";
import { palette } from "../../src/live/palettes";
import { DEFAULT_PREFERENCES } from "../../src/preferences/record";
import { sleep, waitFor } from "./dom";
import { calls, report } from "./harness";

interface DepthToken {
  sessionId: string;
  streamId: number;
  token: string;
}

const OPTIONS = {
  autoRange: DEFAULT_PREFERENCES.autoDepthRange,
  minimumDepthMm: DEFAULT_PREFERENCES.previewMinDistanceMm,
  maximumDepthMm: DEFAULT_PREFERENCES.previewMaxDistanceMm,
  spatialFilter: DEFAULT_PREFERENCES.spatialFilter,
  spatialFilterDeltaMm: DEFAULT_PREFERENCES.spatialFilterDeltaMm,
  holeFilling: DEFAULT_PREFERENCES.holeFilling,
  holeFillingRadius: DEFAULT_PREFERENCES.holeFillingRadius,
  holeFillingDeltaMm: DEFAULT_PREFERENCES.holeFillingDeltaMm,
};
const PALETTE = palette(DEFAULT_PREFERENCES.colorMap);

/** Depth tokens the page polled, oldest first. */
function depthTokens(): DepthToken[] {
  const tokens: DepthToken[] = [];
  for (const call of calls) {
    if (call.command !== "poll_live_stream_frames" || !call.ok) continue;
    const frames = (call.value as { frames?: { streamId: number; token: string; mediaType: string }[] } | null)?.frames ?? [];
    for (const frame of frames) {
      if (frame.mediaType === "depth16le") tokens.push({ sessionId: String(call.args.sessionId), streamId: frame.streamId, token: String(frame.token) });
    }
  }
  return tokens;
}

/** Renders through one road: the call layer picks it from what the bridge says it can do. */
async function render(road: LiveRoad, token: DepthToken) {
  const bridge = pageBridge()!;
  forgetLiveRoad();
  const steered: PageBridge = { ...bridge, byteReplyTransport: async () => ({ sharedMemory: road === "command" }) };
  setPageBridge(steered);
  try {
    return await desktopApi.getLiveDepthRgba(token.sessionId, token.streamId, token.token, OPTIONS, PALETTE);
  } finally {
    setPageBridge(bridge);
    forgetLiveRoad();
  }
}

const failureOf = async (road: LiveRoad, token: DepthToken) => {
  try {
    await render(road, token);
    return null;
  } catch (error) {
    return error instanceof DesktopBoundaryError ? error.detail : toBoundaryError(error).detail;
  }
};

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let index = 0; index < a.length; index++) if (a[index] !== b[index]) return false;
  return true;
}

export async function bothRoads(): Promise<void> {
  const stale = await waitFor("a depth token", () => depthTokens()[0], 30_000);
  // A fresh token can be replaced while the two renders run; try a few.
  let compared = "";
  for (let attempt = 0; attempt < 20 && !compared; attempt++) {
    const token = depthTokens().at(-1)!;
    try {
      const [byCommand, byScheme] = [await render("command", token), await render("scheme", token)];
      if (!sameBytes(byCommand.rgba, byScheme.rgba) || byCommand.minimumDepthMm !== byScheme.minimumDepthMm || byCommand.maximumDepthMm !== byScheme.maximumDepthMm) {
        throw new Error(`the roads rendered token ${token.token} differently (${byCommand.rgba.length} and ${byScheme.rgba.length} bytes)`);
      }
      compared = `token=${token.token} bytes=${byCommand.rgba.length}`;
    } catch (error) {
      if (!(error instanceof DesktopBoundaryError)) throw error;
      await sleep(50);
    }
  }
  if (!compared) throw new Error("no fresh depth token rendered on both roads");
  await report(`roads same render ${compared}`);

  await waitFor("the first token gone stale", async () => (await failureOf("command", stale)) !== null, 20_000);
  const [byCommand, byScheme] = [await failureOf("command", stale), await failureOf("scheme", stale)];
  const text = (detail: unknown) => JSON.stringify(detail);
  if (!byCommand || text(byCommand) !== text(byScheme)) throw new Error(`a stale token failed differently: command ${text(byCommand)}, scheme ${text(byScheme)}`);
  await report(`roads same error ${byCommand.code} ${byCommand.raw}`);
}
