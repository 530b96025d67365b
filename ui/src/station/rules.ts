// The station screen's pure rules: which command the primary button sends,
// the deployment watch, pose-table and form rules, port labels and notices.
import type { SerialPortInfo } from "../api/schemas";
import type { PoseRow, StationSnapshot, WalkAnswer } from "./station-client";

export interface StationCommand {
  name: string;
  args: Record<string, unknown>;
}

export function primaryCommand(
  snapshot: StationSnapshot,
  automatic: boolean,
  preferences: { stationDisabledPoses: readonly string[]; autoUploadCalibration: boolean },
): StationCommand {
  const name = snapshot.primary.action === "continue" ? "continue" : "start";
  const autoUpload = preferences.autoUploadCalibration;
  if (automatic) return { name, args: { auto: true, auto_upload: autoUpload } };
  const labels = new Set(snapshot.poses.rows.map((row) => row.label));
  const skip = preferences.stationDisabledPoses.filter((label) => labels.has(label));
  return { name, args: { skip_poses: skip, auto_upload: autoUpload } };
}

export function setRunIncluded(excluded: readonly string[], label: string, included: boolean): string[] {
  const rest = excluded.filter((entry) => entry !== label);
  return included ? rest : [...rest, label];
}

export interface DeploymentWatch {
  seen: boolean;
  armed: boolean;
  lastLine: string;
}

export const initialDeploymentWatch: DeploymentWatch = { seen: false, armed: false, lastLine: "" };

export interface DeploymentStep {
  watch: DeploymentWatch;
  /** the deployment finished while the screen watched it */
  finished: boolean;
  /** a new upload line to add as a notice */
  line: string | null;
}

// A deployment that finished before the screen opened is not acted on: the
// first snapshot only disarms the watch when it already reads done.
export function stepDeploymentWatch(watch: DeploymentWatch, snapshot: StationSnapshot): DeploymentStep {
  const done = snapshot.result.ok && snapshot.deploy.state === "done";
  const lineText = snapshot.deploy.line;
  const line = lineText !== "" && lineText !== watch.lastLine ? lineText : null;
  const lastLine = line ?? watch.lastLine;
  if (!watch.seen) return { watch: { seen: true, armed: !done, lastLine }, finished: false, line };
  let armed = watch.armed || snapshot.deploy.state === "deploying";
  const finished = done && armed;
  if (finished) armed = false;
  return { watch: { seen: true, armed, lastLine }, finished, line };
}

export const LOCAL_NOTICE_LIMIT = 80;

export function addNotice(notices: readonly string[], line: string): string[] {
  return [...notices, line].slice(-LOCAL_NOTICE_LIMIT);
}

const wholeNumber = /^[-+]?\d+$/;

export function isTaught(row: PoseRow): boolean {
  return row.cells.length === 6 && row.cells.every((cell) => wholeNumber.test(cell.trim()));
}

export function walkMessage(walk: WalkAnswer): { key: string; values: Record<string, string> } {
  switch (walk.requested) {
    case "moving":
      return { key: "station.poses.syncMoving", values: { label: walk.label } };
    case "queued":
      return { key: "station.poses.syncQueued", values: { label: walk.label } };
    case "replaced":
      return { key: "station.poses.syncReplaced", values: { label: walk.label } };
    case "refused":
      return { key: "station.poses.syncRefused", values: { reason: walk.reason } };
    case "unchanged":
      return { key: "station.poses.syncUnchanged", values: {} };
  }
}

export function walkAllowed(snapshot: StationSnapshot): boolean {
  const busy = snapshot.state === "RUNNING" || snapshot.state === "COMPUTING";
  return !busy && !snapshot.manual.released && !snapshot.manual.pending;
}

/** the key of the reason shown when walking is not allowed */
export function walkBlockedReason(snapshot: StationSnapshot): string {
  if (snapshot.manual.released) return "station.manual.release";
  if (snapshot.manual.pending) return "station.manual.pending";
  return "station.primaryHint.disabled";
}

export function selectionLocked(snapshot: StationSnapshot, automatic: boolean): boolean {
  return automatic || snapshot.state === "RUNNING" || snapshot.state === "COMPUTING";
}

export function groupsOf(rows: readonly PoseRow[]): string[] {
  return [...new Set(rows.map((row) => row.movement).filter((movement) => movement !== ""))];
}

export function posesOf(rows: readonly PoseRow[], movement: string): string[] {
  return [...new Set(rows.filter((row) => row.movement === movement).map((row) => row.pose))].sort();
}

export function defaultCloneName(template: string, groups: readonly string[]): string {
  const taken = new Set(groups);
  for (let i = 2; i <= 999; i += 1) {
    if (!taken.has(`${template}-${i}`)) return `${template}-${i}`;
  }
  return `${template}-${groups.length + 1}`;
}

const hex4 = (value: number) => value.toString(16).padStart(4, "0");

export function portLabel(port: SerialPortInfo): string {
  const ids = port.vendorId !== null && port.productId !== null ? `${hex4(port.vendorId)}:${hex4(port.productId)}` : "";
  const describe = port.product || port.driver || ids;
  const parts = [port.path, describe, port.product ? ids : ""];
  return parts.filter((part) => part).join(" · ");
}

/** the folder the file dialog opens in, from the typed configuration path */
export function dialogDefaultPath(typed: string): string | undefined {
  const trimmed = typed.trim();
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut > 0 ? trimmed.slice(0, cut) : undefined;
}

/** the status line shown until the first snapshot arrives */
export function waitingKey(unreachable: boolean): string {
  return unreachable ? "station.errors.unreachable" : "station.connecting";
}

export function stationMode(hash: string): "calib" | "teach" {
  return hash.replace(/^#/, "") === "teach" ? "teach" : "calib";
}
