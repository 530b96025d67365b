// Both roads of large live payloads through the page's own call layer: one
// depth token rendered by the byte-reply command and by the kvzframe scheme
// gives the same bytes, and a stale token the same error detail.
import { DesktopBoundaryError, toBoundaryError } from "../../src/api/boundary";
import { toBytes } from "../../src/api/bytes";
import { fetchSchemePayload } from "../../src/api/desktopApi";
import { depthRenderUrl } from "../../src/api/frameUrls";
import { invokePlain } from "../../src/api/invoke";
import { decodeDepthRender, type DepthRender } from "../../src/api/payloads";
import { palette } from "../../src/live/palettes";
import { DEFAULT_PREFERENCES } from "../../src/preferences/record";
import { waitFor } from "./dom";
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
const REPLACED = "LIVE_FRAME_SET_REPLACED";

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

type Road = "command" | "scheme";

/** Renders through one road, as the call layer does for a live session on that road. */
async function render(road: Road, token: DepthToken): Promise<DepthRender> {
  const { sessionId, streamId } = token;
  const url = depthRenderUrl(sessionId, streamId, token.token, OPTIONS, PALETTE);
  if (!url) throw new Error("the page has no kvzframe URLs");
  try {
    const payload =
      road === "scheme"
        ? await fetchSchemePayload(url)
        : toBytes(await invokePlain("get_live_depth_rgba", { sessionId, streamId, token: token.token, options: OPTIONS, palette: Array.from(PALETTE) }));
    return decodeDepthRender(payload);
  } catch (error) {
    throw toBoundaryError(error);
  }
}

const failureOf = async (road: Road, token: DepthToken) => {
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
  // A token lasts until the page has fetched it and its next poll hands out a
  // newer depth frame, so both roads render a fresh one at once; on a loaded
  // machine the page can still win, and the next fresh token is tried.
  let tried = stale.token;
  let compared = "";
  const deadline = performance.now() + 120_000;
  while (!compared && performance.now() < deadline) {
    const token = await waitFor("a fresh depth token", () => {
      const newest = depthTokens().at(-1)!;
      return newest.token !== tried && newest;
    }, 30_000);
    tried = token.token;
    const [byCommand, byScheme] = await Promise.allSettled([render("command", token), render("scheme", token)]);
    if (byCommand.status === "rejected" || byScheme.status === "rejected") {
      const failure = [byCommand, byScheme].find((settled) => settled.status === "rejected") as PromiseRejectedResult;
      if (!(failure.reason instanceof DesktopBoundaryError) || failure.reason.detail.code !== REPLACED) throw failure.reason;
      continue;
    }
    const [a, b] = [byCommand.value, byScheme.value];
    if (!sameBytes(a.rgba, b.rgba) || a.minimumDepthMm !== b.minimumDepthMm || a.maximumDepthMm !== b.maximumDepthMm) {
      throw new Error(`the roads rendered token ${token.token} differently (${a.rgba.length} and ${b.rgba.length} bytes)`);
    }
    compared = `token=${token.token} bytes=${a.rgba.length}`;
  }
  if (!compared) throw new Error("no fresh depth token rendered on both roads");
  await report(`roads same render ${compared}`);

  const [failedByCommand, failedByScheme] = [await failureOf("command", stale), await failureOf("scheme", stale)];
  const text = (detail: unknown) => JSON.stringify(detail);
  if (!failedByCommand || text(failedByCommand) !== text(failedByScheme)) {
    throw new Error(`a stale token failed differently: command ${text(failedByCommand)}, scheme ${text(failedByScheme)}`);
  }
  await report(`roads same error ${failedByCommand.code} ${failedByCommand.raw}`);
}
