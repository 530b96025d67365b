// The device-information panel's state machine, apart from React so the
// update flow's timing can be driven by fake timers. Every timer and the
// upload's progress belong to the phase that started them: a phase change or
// the panel going away makes late ones change nothing.
import { DeviceInfoReplySchema, type DeviceInfoReply, type UploadProgress } from "../api/schemas";
import { toBoundaryError } from "../api/boundary";
import { deviceFailure, type PanelMessage } from "./failure";
import type { UpdateKind, UpdatePhase } from "./deviceInfo";

export interface DeviceInfoView {
  info: DeviceInfoReply | null;
  message: PanelMessage | null;
  reading: boolean;
  phase: UpdatePhase;
  kind: UpdateKind;
  progress: UploadProgress | null;
  detail: PanelMessage | null;
  dismissed: boolean;
}

export interface DeviceInfoCalls {
  query(serial: string): Promise<unknown>;
  /** The single file the user picks, or null when the dialog was cancelled. */
  choosePackage(titleKey: string): Promise<string | null>;
  upload(kind: UpdateKind, serial: string, path: string, onProgress: (p: UploadProgress) => void): Promise<unknown>;
}

export const QUIET_QUERY_MS = 1500;
export const QUIET_QUERIES = 5;
export const SUCCESS_DISMISS_MS = 6000;
export const ERROR_DISMISS_MS = 12000;

export const updateUnderWay = (phase: UpdatePhase) =>
  phase === "uploading" || phase === "installing" || phase === "waiting" || phase === "reconnecting";

export function deviceInfoController(
  calls: DeviceInfoCalls,
  hooks: { onChange(view: DeviceInfoView): void; onReconnect?: (serial: string) => unknown },
) {
  let serial: string | null = null;
  let view: DeviceInfoView = {
    info: null,
    message: null,
    reading: false,
    phase: "idle",
    kind: "firmware",
    progress: null,
    detail: null,
    dismissed: false,
  };
  let queryToken = 0;
  let phaseToken = 0;
  let updateSerial = "";
  let attempts = 0;
  let updateToken = 0;
  let phaseTimer: ReturnType<typeof setTimeout> | 0 = 0;
  let disposed = false;

  const publish = (change: Partial<DeviceInfoView>) => {
    view = { ...view, ...change };
    hooks.onChange(view);
  };

  /** Enters a phase; whatever the previous phase scheduled is dropped. */
  function enter(phase: UpdatePhase, change: Partial<DeviceInfoView> = {}) {
    phaseToken += 1;
    if (phaseTimer) clearTimeout(phaseTimer);
    phaseTimer = 0;
    publish({ ...change, phase });
    if (phase === "waiting") {
      attempts = 0;
      scheduleQuiet();
    } else if (phase === "reconnecting") {
      void reconnect();
    } else if (phase === "success" || phase === "error") {
      inPhase(phase === "success" ? SUCCESS_DISMISS_MS : ERROR_DISMISS_MS, () => publish({ dismissed: true }));
    }
  }

  function inPhase(ms: number, run: () => void) {
    const own = phaseToken;
    phaseTimer = setTimeout(() => {
      phaseTimer = 0;
      if (!disposed && own === phaseToken) run();
    }, ms);
  }

  function scheduleQuiet() {
    inPhase(QUIET_QUERY_MS, async () => {
      attempts += 1;
      const own = phaseToken;
      const answered = await query(updateSerial, true);
      if (disposed || own !== phaseToken || answered) return;
      if (attempts >= QUIET_QUERIES) enter("error", { detail: { key: "deviceInfo.restartTimeout" } });
      else scheduleQuiet();
    });
  }

  async function reconnect() {
    const own = phaseToken;
    let ok: boolean;
    try {
      ok = hooks.onReconnect ? (await hooks.onReconnect(updateSerial)) !== false : true;
    } catch {
      ok = false;
    }
    if (disposed || own !== phaseToken) return;
    if (ok) enter("success");
    else enter("error", { detail: { key: "deviceInfo.reconnectFailed" } });
  }

  /** Reads the facts; a quiet query (while waiting for a restart) keeps the previous facts and message on failure. */
  async function query(target: string | null, quiet = false): Promise<boolean> {
    const own = ++queryToken;
    if (target === null) {
      publish({ info: null, message: null, reading: false });
      return false;
    }
    publish(quiet ? { reading: true } : { reading: true, message: null });
    let answered = false;
    try {
      const reply = DeviceInfoReplySchema.safeParse(await calls.query(target));
      if (!reply.success) throw toBoundaryError(reply.error);
      if (disposed || own !== queryToken) return false;
      answered = true;
      publish({ info: reply.data, message: null });
      if (view.phase === "waiting") enter("reconnecting");
    } catch (error) {
      if (disposed || own !== queryToken) return false;
      if (!quiet) publish({ info: null, message: deviceFailure(error) });
    } finally {
      if (!disposed && own === queryToken) publish({ reading: false });
    }
    return answered;
  }

  async function startUpdate(kind: UpdateKind) {
    if (serial === null || updateUnderWay(view.phase) || view.reading) return;
    updateSerial = serial;
    publish({ kind, dismissed: false });
    const path = await calls.choosePackage(
      kind === "firmware" ? "deviceInfo.chooseUsbFirmware" : "deviceInfo.chooseCalibration",
    );
    if (disposed || typeof path !== "string" || path === "") return;
    enter("uploading", {
      progress: null,
      message: null,
      dismissed: false,
      detail: { key: kind === "firmware" ? "deviceInfo.uploadingUsbFirmware" : "deviceInfo.uploadingUsbCalibration" },
    });
    const own = ++updateToken;
    const uploading = () => !disposed && own === updateToken && (view.phase === "uploading" || view.phase === "installing");
    const onProgress = (progress: UploadProgress) => {
      if (!uploading()) return;
      const done = progress.totalBytes > 0 && progress.sentBytes >= progress.totalBytes;
      if (done && view.phase === "uploading") enter("installing", { progress });
      else publish({ progress });
    };
    try {
      await calls.upload(kind, updateSerial, path, onProgress);
      if (uploading()) enter("waiting", { detail: null });
    } catch (error) {
      if (uploading()) enter("error", { detail: deviceFailure(error) });
    }
  }

  return {
    setSerial(next: string | null) {
      if (next === serial) return;
      serial = next;
      void query(serial);
    },
    refresh: () => void query(serial),
    startUpdate,
    dismiss: () => publish({ dismissed: true }),
    dispose() {
      disposed = true;
      updateToken += 1;
      if (phaseTimer) clearTimeout(phaseTimer);
    },
    view: () => view,
  };
}
