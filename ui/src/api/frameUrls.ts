// Every kvzframe URL the page loads is built here over the bridge's
// file-source conversion, so tests can point frames at any host form.
import { pageBridge } from "./bridge";
import type { DepthRenderOptions } from "./schemas";

export const FRAME_SCHEME = "kvzframe";

export interface PointCloudRequest {
  sessionId: string;
  frameSetId: string;
  decimation: number;
  minimumDepthMm: number;
  maximumDepthMm: number;
}

/** The scheme URL of a session's frames, or null where the page cannot use the scheme. */
function sessionBase(sessionId: string): string | null {
  const bridge = pageBridge();
  if (!bridge || typeof bridge.fileSourceUrl !== "function") return null;
  return bridge.fileSourceUrl(sessionId, FRAME_SCHEME);
}

export function streamFrameUrl(sessionId: string, streamId: number, token: string): string | null {
  const base = sessionBase(sessionId);
  return base && `${base}/${streamId}?${new URLSearchParams({ t: token })}`;
}

export function depthRenderUrl(
  sessionId: string,
  streamId: number,
  token: string,
  options: DepthRenderOptions,
  palette: ArrayLike<number>,
): string | null {
  const base = sessionBase(sessionId);
  const query = new URLSearchParams({
    t: token,
    options: JSON.stringify(options),
    palette: JSON.stringify(Array.from(palette)),
  });
  return base && `${base}/${streamId}?${query}`;
}

export function pointCloudUrl(request: PointCloudRequest): string | null {
  const base = sessionBase(request.sessionId);
  const query = new URLSearchParams({
    frame: request.frameSetId,
    decimation: String(request.decimation),
    minimum: String(request.minimumDepthMm),
    maximum: String(request.maximumDepthMm),
  });
  return base && `${base}/pointcloud?${query}`;
}
