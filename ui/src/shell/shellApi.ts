import type { DesktopApi } from "../api/desktopApi";

/** The backend calls the shell's own loops make; tests hand in a fake. */
export type ShellApi = Pick<
  DesktopApi,
  | "getPelvaronBootstrap"
  | "refreshDevices"
  | "getDeviceChangeEpoch"
  | "getDiagnostics"
  | "clearDiagnostics"
  | "chooseDiagnosticsExport"
  | "listStationSerialPorts"
  | "loadStationConfig"
  | "startLiveSession"
  | "stopLiveSession"
  | "pollLiveFrameSet"
  | "pollLiveStreamFrames"
  | "getLiveDepthRgba"
  | "getLiveSessionStatistics"
>;

/** Monotonic milliseconds. */
export const now = () => performance.now();

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
