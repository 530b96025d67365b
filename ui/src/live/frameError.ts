import { DesktopBoundaryError } from "../api/boundary";
import type { FrameSetMember } from "../api/schemas";

export const GEOMETRY_DETAIL = "Depth RGBA does not match its declared size (this depth frame's size/stride does not match the declaration)";

/** The warning a pane reports for a frame that does not match its member; `received` is the byte length the pane holds. */
export function frameGeometryError(member: FrameSetMember, received: number): DesktopBoundaryError {
  return new DesktopBoundaryError({
    code: "LIVE_FRAME_GEOMETRY",
    severity: "warning",
    subsystem: "stream",
    retryable: true,
    messageKey: "errors.liveFrameGeometry",
    actionKey: null,
    context: { streamId: member.streamId, formatId: member.formatId, mediaType: member.mediaType, dataSize: member.dataSize },
    raw: `${GEOMETRY_DETAIL} | stream ${member.streamId} (format ${member.formatId}, ${member.mediaType}, declared ${member.dataSize} bytes, received ${received} bytes)`,
  });
}
