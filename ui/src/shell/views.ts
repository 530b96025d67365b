// The four views of the main page, the streams they read and the list the
// inspector shows.
import type { StreamProfileRecord } from "../api/schemas";

export type ViewId = "pseudoColor" | "left" | "right" | "pointCloud";
export type VisibleViews = Record<ViewId, boolean>;

export const NO_VIEWS: Readonly<VisibleViews> = Object.freeze({ pseudoColor: false, left: false, right: false, pointCloud: false });

export const STREAM_DEPTH = 1;
export const STREAM_LEFT = 2;
export const STREAM_RIGHT = 3;
export const STREAM_PSEUDO_COLOR = 4;

/** The streams the visible views draw; the point cloud reads the frame set and adds none. */
export function streamsOfViews(visible: VisibleViews, primaryStreamId: number | undefined): number[] {
  const streams: number[] = [];
  if (visible.pseudoColor && primaryStreamId !== undefined) streams.push(primaryStreamId);
  if (visible.left) streams.push(STREAM_LEFT);
  if (visible.right) streams.push(STREAM_RIGHT);
  return streams;
}

/** Only a lone point cloud takes the whole area by itself. */
export function focusAfterVisibility(visible: VisibleViews): ViewId | undefined {
  const lone = visible.pointCloud && !visible.pseudoColor && !visible.left && !visible.right;
  return lone ? "pointCloud" : undefined;
}

export interface ViewEntry {
  id: ViewId;
  labelKey: string;
  visible: boolean;
}

export interface ChosenProfiles {
  primary?: StreamProfileRecord;
  left?: StreamProfileRecord;
  right?: StreamProfileRecord;
}

export function viewList(profiles: ChosenProfiles, visible: VisibleViews): ViewEntry[] {
  const { primary, left, right } = profiles;
  const list: ViewEntry[] = [];
  const add = (id: ViewId, labelKey: string) => list.push({ id, labelKey, visible: visible[id] });
  if (primary?.previewSupport.supported) add("pseudoColor", "workspace.pseudoColor");
  if (left?.previewSupport.supported) add("left", "workspace.left");
  if (right?.previewSupport.supported) add("right", "workspace.right");
  if (primary?.streamId === STREAM_DEPTH && primary.pointCloudSupport.supported) add("pointCloud", "pointCloud.title");
  return list;
}

export function shownPaneCount(list: readonly ViewEntry[], focused: ViewId | undefined): number {
  return focused !== undefined ? 1 : list.filter((view) => view.visible).length;
}
