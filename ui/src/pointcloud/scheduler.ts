// When the view asks the backend for the next cloud: at most one request in
// flight, request starts spaced by the frame-rate cap, single frames on demand.
import { toBoundaryError, type DesktopBoundaryError } from "../api/boundary";
import type { PointCloudRequest } from "../api/frameUrls";
import type { PointCloudFrame } from "../api/payloads";
import { clipValid, type PointCloudSettings } from "./settings";

export interface SchedulerInput {
  rendererReady: boolean;
  sessionId: string | null;
  frameSetId: string | null;
  /** When the page learned of this frame set (the clock of `now`); absent: its age is not known. */
  frameSetSince?: number;
  settings: PointCloudSettings;
}

/**
 * The backend answers only for its newest frame set, and the camera replaces
 * it every 33 ms: a set the page has known for longer than this is likely
 * gone by the time a request arrives, so while streaming the request waits
 * for the next one.
 */
export const FRESH_FRAME_SET_MS = 20;

export interface SchedulerDeps {
  now(): number;
  fetch(request: PointCloudRequest): Promise<PointCloudFrame>;
  /** A cloud for the current key; the request stays in flight until this settles. */
  accept(cloud: PointCloudFrame, request: PointCloudRequest): Promise<void>;
  fail(error: DesktopBoundaryError): void;
}

const REPLACED = "LIVE_FRAME_SET_REPLACED";

export function requestKey(sessionId: string, settings: Pick<PointCloudRequest, "decimation" | "minimumDepthMm" | "maximumDepthMm">): string {
  return [sessionId, settings.decimation, settings.minimumDepthMm, settings.maximumDepthMm].join(":");
}

export class CloudScheduler {
  paused = false;
  private singleAsked = 0;
  private singleServed = 0;
  private inFlight = false;
  private wantAnother = false;
  private lastStart = -Infinity;
  private key: string | null = null;
  /**
   * What the cloud shows changed (session, decimation, clip range) or the
   * view resumed since the last request started. A stalled camera or an ended
   * acquisition publishes no newer frame set to wait for, so such a change is
   * asked for from the newest one however old it is.
   */
  private changed = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private input: SchedulerInput | null = null;
  private disposed = false;

  constructor(private readonly deps: SchedulerDeps) {}

  update(input: SchedulerInput): void {
    this.input = input;
    this.evaluate();
  }

  setPaused(paused: boolean): void {
    if (this.paused && !paused) this.changed = true;
    this.paused = paused;
    this.evaluate();
  }

  /** Pauses and asks for exactly one more cloud. */
  singleFrame(): void {
    this.paused = true;
    this.singleAsked++;
    this.evaluate();
  }

  dispose(): void {
    this.disposed = true;
    clearTimeout(this.timer);
  }

  currentKey(): string | null {
    return this.key;
  }

  /** Whether a cloud asked for with this request still shows what the view shows now. */
  isCurrent(request: PointCloudRequest): boolean {
    return !this.disposed && this.key === requestKey(request.sessionId, request);
  }

  private evaluate(): void {
    if (this.disposed || !this.input) return;
    const { rendererReady, sessionId, frameSetId, frameSetSince, settings } = this.input;
    clearTimeout(this.timer);
    this.timer = undefined;
    if (!rendererReady || !sessionId || !frameSetId || !clipValid(settings)) {
      this.key = null;
      return;
    }
    const key = requestKey(sessionId, settings);
    if (key !== this.key) this.changed = true;
    this.key = key;
    const single = this.singleAsked !== this.singleServed;
    if (this.paused && !single) return;
    this.wantAnother = true;
    if (this.inFlight) return;
    const wait = this.lastStart + 1000 / settings.fpsCap - this.deps.now();
    if (!single && wait > 0) {
      this.timer = setTimeout(() => this.evaluate(), wait);
      return;
    }
    // While streaming, the next update, made when a frame set is published, asks at once.
    if (!single && !this.changed && frameSetSince !== undefined && this.deps.now() - frameSetSince > FRESH_FRAME_SET_MS) return;
    this.changed = false;
    this.singleServed = this.singleAsked;
    this.wantAnother = false;
    this.lastStart = this.deps.now();
    void this.run(this.key, { sessionId, frameSetId, decimation: settings.decimation, minimumDepthMm: settings.minimumDepthMm, maximumDepthMm: settings.maximumDepthMm });
  }

  private async run(key: string, request: PointCloudRequest): Promise<void> {
    this.inFlight = true;
    try {
      const cloud = await this.deps.fetch(request);
      if (!this.disposed && key === this.key) await this.deps.accept(cloud, request);
    } catch (error) {
      const failure = toBoundaryError(error);
      if (!this.disposed && key === this.key && failure.detail.code !== REPLACED) this.deps.fail(failure);
    } finally {
      this.inFlight = false;
      if (this.wantAnother) this.evaluate();
    }
  }
}
