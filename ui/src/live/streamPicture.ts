// Where a JPEG pane's picture comes from. Where byte replies travel through
// shared memory, the frame's bytes come as one command reply and are decoded
// by the engine's image decoder; a scheme URL in an <img> would hand the
// window's and the page's main threads the body 8 KiB a turn, twice per
// camera frame with both infrared panes, and the depth replies wait behind
// those turns. Elsewhere the <img> loads the scheme URL as before.
// (The byte reply itself has no time-out, as no command reply has; the
// decode has the pane's.)
import { desktopApi } from "../api/desktopApi";
import { streamFrameUrl } from "../api/frameUrls";
import { liveRoad } from "../api/liveRoad";
import { canvasSink, type Picture } from "./canvasSink";

export interface StreamPictureSource {
  sessionId: string;
  streamId: number;
  token: string;
}

export async function loadStreamPicture(source: StreamPictureSource, timeoutMs: number): Promise<Picture> {
  if ((await liveRoad(source.sessionId)) === "command") {
    const jpeg = await desktopApi.getLiveStreamFrameBytes(source.sessionId, source.streamId, source.token);
    return canvasSink.decodePicture(jpeg, timeoutMs);
  }
  const url = streamFrameUrl(source.sessionId, source.streamId, source.token);
  if (!url) throw new Error("No frame URL in this runtime");
  return canvasSink.loadPicture(url, timeoutMs);
}
