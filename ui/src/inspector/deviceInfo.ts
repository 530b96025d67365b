// The device-information panel's pure parts: the calibration time, the
// update toast's content and the hidden gesture that unlocks the logs.
import type { UploadProgress } from "../api/schemas";
import type { PanelMessage } from "./failure";

export type UpdatePhase = "idle" | "uploading" | "installing" | "waiting" | "reconnecting" | "success" | "error";
export type UpdateKind = "firmware" | "calibration";

const two = (n: number) => String(n).padStart(2, "0");

/** Local time as year/month/day hours:minutes:seconds. */
export function formatCalibrationTime(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  const date = [d.getFullYear(), two(d.getMonth() + 1), two(d.getDate())].join("/");
  return `${date} ${[d.getHours(), d.getMinutes(), d.getSeconds()].map(two).join(":")}`;
}

export function progressPercent(progress: UploadProgress | null): number {
  if (!progress || progress.totalBytes <= 0) return 0;
  return Math.min(100, Math.round((progress.sentBytes / progress.totalBytes) * 100));
}

export interface ToastContent {
  title: string;
  text: PanelMessage | null;
  /** A percentage, "indeterminate", or null for none. */
  progress: number | "indeterminate" | null;
  closable: boolean;
  icon: "check" | "cross" | "spinner";
}

export interface ToastState {
  phase: UpdatePhase;
  kind: UpdateKind;
  detail: PanelMessage | null;
  progress: UploadProgress | null;
}

export function toastContent({ phase, kind, detail, progress }: ToastState): ToastContent | null {
  const firmware = kind === "firmware";
  const spinner = (title: string, text: PanelMessage | null, bar: ToastContent["progress"]): ToastContent => ({
    title,
    text,
    progress: bar,
    closable: false,
    icon: "spinner",
  });
  switch (phase) {
    case "idle":
      return null;
    case "uploading":
      return spinner(firmware ? "deviceInfo.updatingFirmware" : "deviceInfo.updatingCalibration", detail, progressPercent(progress));
    case "installing":
      return spinner("deviceInfo.installingUpdate", { key: "deviceInfo.installingUsbPackage" }, 100);
    case "waiting":
      return spinner("deviceInfo.waitingForRestartTitle", { key: "deviceInfo.waitingForRestartHint" }, 100);
    case "reconnecting":
      return spinner("deviceInfo.reconnectingTitle", { key: "deviceInfo.reconnectingHint" }, "indeterminate");
    case "success":
      return {
        title: firmware ? "deviceInfo.firmwareUpdatedTitle" : "deviceInfo.calibrationUpdatedTitle",
        text: { key: "deviceInfo.updateResultHint" },
        progress: null,
        closable: true,
        icon: "check",
      };
    case "error":
      return { title: "deviceInfo.updateFailedTitle", text: detail, progress: null, closable: true, icon: "cross" };
  }
}

export const UNLOCK_CLICKS = 10;
export const UNLOCK_WINDOW_MS = 1500;

export interface UnlockCount {
  count: number;
  lastClick: number;
}

/** One click on the serial row: the count grows while clicks come quickly, and the tenth unlocks. */
export function unlockClick(state: UnlockCount, now: number): { next: UnlockCount; unlocked: boolean } {
  const count = state.count > 0 && now - state.lastClick <= UNLOCK_WINDOW_MS ? state.count + 1 : 1;
  if (count >= UNLOCK_CLICKS) return { next: { count: 0, lastClick: now }, unlocked: true };
  return { next: { count, lastClick: now }, unlocked: false };
}
