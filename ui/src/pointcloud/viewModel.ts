// The view's memory between clouds: the last positions, the automatic fit
// once per session, the user's own camera moves and the measured rate.
import { finiteBounds, fitCamera, FIT_POINTS, measuredRate, type CameraFit } from "./cameraFit";
import type { Prepared } from "./prepare";

export interface CameraSink {
  fit(fit: CameraFit): void;
  /** Back to the start position and target. */
  reset(): void;
}

export const FOV_DEGREES = 55;

export class CloudViewModel {
  lastPositions: Float32Array | null = null;
  userMoved = false;
  private session: string | null = null;
  private fittedSession: string | null = null;
  private frames = 0;
  private lastDrawn = "";
  private tickFrames = 0;
  private tickTime: number | null = null;
  rate: string | null = null;

  constructor(private readonly camera: CameraSink) {}

  /** A new session starts over: fit, last positions, rate and the user-moved flag. */
  setSession(sessionId: string | null, now: number): void {
    if (sessionId === this.session) return;
    this.session = sessionId;
    this.fittedSession = null;
    this.lastPositions = null;
    this.userMoved = false;
    this.frames = 0;
    this.lastDrawn = "";
    this.tickFrames = 0;
    this.tickTime = now;
    this.rate = null;
  }

  /** A prepared cloud was drawn. */
  drew(sessionId: string, frameSetId: string, prepared: Prepared): void {
    if (prepared.positions.length > 0) {
      this.lastPositions = prepared.positions;
      if (!this.userMoved && this.fittedSession !== sessionId && prepared.positions.length / 3 >= FIT_POINTS && this.fit(prepared.positions)) {
        this.fittedSession = sessionId;
      }
    }
    const drawn = `${sessionId}:${frameSetId}`;
    if (drawn !== this.lastDrawn) {
      this.lastDrawn = drawn;
      this.frames++;
    }
  }

  moved(): void {
    this.userMoved = true;
  }

  resetView(): void {
    this.userMoved = false;
    if (!this.lastPositions || !this.fit(this.lastPositions)) this.camera.reset();
  }

  /** Called every 1000 ms: the rate since the previous tick ("0.0" while paused). */
  tick(now: number, paused: boolean): string {
    const previous = this.tickTime ?? now;
    this.rate = paused ? "0.0" : measuredRate(this.frames, this.tickFrames, now - previous);
    this.tickFrames = this.frames;
    this.tickTime = now;
    return this.rate;
  }

  private fit(values: Float32Array): boolean {
    const bounds = finiteBounds(values);
    if (!bounds) return false;
    this.camera.fit(fitCamera(bounds, FOV_DEGREES));
    return true;
  }
}
