// The exposure panel's state machine, apart from React so its timing can be
// driven by fake timers: reads per serial with generations, a debounced apply
// with read-back, one queued follow-up and the retry schedule.
import type { ExposureSettings } from "../api/schemas";
import { exposureFailure, isNotReady, isTransient, type PanelMessage } from "./failure";
import { DEFAULT_EXPOSURE, exposureRequest, pickExposure, sameExposure } from "./exposure";

export type ExposureStatus = "idle" | "reading" | "applying" | "applied" | "error";

export interface ExposureView {
  settings: ExposureSettings;
  status: ExposureStatus;
  message: PanelMessage | null;
  loaded: boolean;
}

export interface ExposureCalls {
  read(serial: string): Promise<ExposureSettings>;
  apply(serial: string, settings: ExposureSettings): Promise<ExposureSettings>;
}

export interface ExposureHooks {
  /** The stored exposure, asked for when a serial's first read arrives. */
  persisted(): ExposureSettings | null;
  onPersist(settings: ExposureSettings): void;
  onChange(view: ExposureView): void;
}

export const EDIT_DEBOUNCE_MS = 400;
export const FOLLOW_UP_MS = 150;
const FIRST_RETRY_MS = 1000;
const LONGEST_RETRY_MS = 5000;

export function exposureController(calls: ExposureCalls, hooks: ExposureHooks) {
  let serial: string | null = null;
  let view: ExposureView = { settings: { ...DEFAULT_EXPOSURE }, status: "idle", message: null, loaded: false };
  let generation = 0;
  let edits = 0;
  let dirty = false;
  let applying = false;
  let queued = false;
  let retryDelay = FIRST_RETRY_MS;
  const restoredSerials = new Set<string>();
  let disposed = false;
  const timers = { retry: 0, edit: 0, followUp: 0 } as Record<"retry" | "edit" | "followUp", ReturnType<typeof setTimeout> | 0>;

  const publish = (change: Partial<ExposureView>) => {
    view = { ...view, ...change };
    hooks.onChange(view);
  };
  const cancel = (name: keyof typeof timers) => {
    if (timers[name]) clearTimeout(timers[name]);
    timers[name] = 0;
  };
  const later = (name: keyof typeof timers, ms: number, run: () => void) => {
    cancel(name);
    timers[name] = setTimeout(() => {
      timers[name] = 0;
      if (!disposed) run();
    }, ms);
  };

  /** Waits the current delay, then doubles it up to five seconds; a newer generation cancels the retry. */
  function scheduleRetry(run: () => void) {
    const owner = generation;
    const delay = retryDelay;
    retryDelay = Math.min(LONGEST_RETRY_MS, retryDelay * 2);
    later("retry", delay, () => {
      if (owner === generation) run();
    });
  }

  async function read() {
    if (serial === null) return;
    cancel("retry");
    const own = ++generation;
    const target = serial;
    dirty = false;
    queued = false;
    publish({ loaded: false, status: "reading", message: null });
    try {
      const answer = await calls.read(target);
      if (disposed || own !== generation) return;
      retryDelay = FIRST_RETRY_MS;
      publish({ settings: pickExposure(answer), loaded: true, status: "idle" });
      restore(target, answer);
    } catch (error) {
      if (disposed || own !== generation) return;
      if (isTransient(error)) {
        publish({ loaded: false, status: "error", message: { key: "exposure.notReady" } });
        scheduleRetry(() => void read());
      } else {
        publish({ loaded: false, status: "error", message: exposureFailure(error) });
      }
    }
  }

  /** The user's stored exposure is written once per serial, and only when the camera holds something else. */
  function restore(target: string, answer: ExposureSettings) {
    if (restoredSerials.has(target)) return;
    restoredSerials.add(target);
    const stored = hooks.persisted();
    if (stored && !sameExposure(stored, answer)) edit(pickExposure(stored));
  }

  async function apply() {
    if (serial === null || !view.loaded) return;
    if (applying) {
      queued = true;
      return;
    }
    cancel("retry");
    const editsAtStart = edits;
    const request = exposureRequest(view.settings);
    const own = ++generation;
    applying = true;
    publish({ status: "applying", message: null });
    try {
      const readBack = await calls.apply(serial, request);
      if (disposed || own !== generation) return;
      retryDelay = FIRST_RETRY_MS;
      if (edits === editsAtStart) {
        dirty = false;
        publish({ settings: pickExposure(readBack), status: "applied" });
      } else {
        publish({ status: "applied" });
      }
      hooks.onPersist(pickExposure(readBack));
    } catch (error) {
      if (disposed || own !== generation) return;
      publish({ status: "error", message: exposureFailure(error) });
      if (isNotReady(error)) {
        queued = false;
        scheduleRetry(() => void apply());
      } else {
        dirty = false;
      }
    } finally {
      if (!disposed && own === generation) {
        applying = false;
        if (queued) {
          queued = false;
          if (dirty) later("followUp", FOLLOW_UP_MS, () => void apply());
        }
      }
    }
  }

  function edit(change: Partial<ExposureSettings>) {
    dirty = true;
    edits += 1;
    const settings = { ...view.settings, ...change };
    publish(applying ? { settings } : { settings, status: "idle", message: null });
    if (view.loaded) later("edit", EDIT_DEBOUNCE_MS, () => void apply());
  }

  function setSerial(next: string | null) {
    if (next === serial) return;
    serial = next;
    generation += 1;
    for (const name of Object.keys(timers) as (keyof typeof timers)[]) cancel(name);
    retryDelay = FIRST_RETRY_MS;
    dirty = false;
    queued = false;
    applying = false;
    publish({ settings: { ...DEFAULT_EXPOSURE }, loaded: false, status: "idle", message: null });
    void read();
  }

  function dispose() {
    disposed = true;
    for (const name of Object.keys(timers) as (keyof typeof timers)[]) cancel(name);
  }

  return { setSerial, edit, dispose, view: () => view };
}

export type ExposureController = ReturnType<typeof exposureController>;
