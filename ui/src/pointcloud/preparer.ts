// Runs preparations one at a time, in the module worker when the page can
// start one and in the page otherwise.
import { preparePositions, type Prepared, type PrepareMessage, type PrepareReply } from "./prepare";
import { createPrepareWorker } from "./prepareWorker";

export const ALREADY_PENDING = "Point-cloud preparation already pending";
export const VIEWER_CLOSED = "Point-cloud viewer closed";
export const WORKER_FAILED = "Point-cloud worker failed";

/** The part of a worker the preparer uses. */
export interface WorkerLike {
  postMessage(message: PrepareMessage, transfer: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<PrepareReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

interface Pending {
  id: number;
  resolve(prepared: Prepared): void;
  reject(error: Error): void;
}

/** A buffer the worker may take: a plain ArrayBuffer that is not shared and not detached. */
function transferable(positions: Float32Array): boolean {
  return positions.buffer instanceof ArrayBuffer && positions.buffer.byteLength > 0;
}

export class PointCloudPreparer {
  private worker: WorkerLike | null;
  private pending: Pending | null = null;
  private spare: ArrayBuffer | null = null;
  private nextId = 1;
  private closed = false;

  constructor(startWorker: (() => WorkerLike) | null = defaultWorker) {
    this.worker = null;
    if (!startWorker) return;
    try {
      this.worker = startWorker();
      this.worker.onmessage = (event) => this.answer(event.data);
      this.worker.onerror = (event) => {
        event.preventDefault?.();
        this.fail(new Error(event.message || WORKER_FAILED));
      };
    } catch {
      this.worker = null;
    }
  }

  prepare(positions: Float32Array): Promise<Prepared> {
    if (this.closed) return Promise.reject(new Error(VIEWER_CLOSED));
    if (this.pending) return Promise.reject(new Error(ALREADY_PENDING));
    if (!this.worker || !transferable(positions)) {
      try {
        return Promise.resolve(preparePositions(positions));
      } catch (error) {
        return Promise.reject(error instanceof Error ? error : new Error(String(error)));
      }
    }
    const id = this.nextId++;
    return new Promise<Prepared>((resolve, reject) => {
      this.pending = { id, resolve, reject };
      try {
        this.post(id, positions);
      } catch {
        // WebKit refuses to hand over a buffer its C API made (a byte reply
        // over shared memory): the worker gets a copy instead.
        try {
          this.post(id, this.copyOf(positions));
        } catch (error) {
          this.pending = null;
          reject(error instanceof Error ? error : new Error(String(error)));
        }
      }
    });
  }

  /**
   * Gives back the buffer of an earlier result once nothing reads it any
   * more: the next copy for the worker is written into it. A fresh buffer of
   * a few megabytes per cloud costs a page fault per 4 KiB and, sooner or
   * later, a collection on the page's script thread.
   */
  recycle(buffer: ArrayBufferLike): void {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength === 0) return;
    if (!this.spare || buffer.byteLength > this.spare.byteLength) this.spare = buffer;
  }

  /** The values in a buffer the worker may take: the recycled one when it is large enough. */
  private copyOf(positions: Float32Array): Float32Array {
    const spare = this.spare;
    this.spare = null;
    if (!spare || spare.byteLength < positions.byteLength) return positions.slice();
    const copy = new Float32Array(spare, 0, positions.length);
    copy.set(positions);
    return copy;
  }

  private post(id: number, positions: Float32Array): void {
    const buffer = positions.buffer as ArrayBuffer;
    this.worker!.postMessage({ id, buffer, byteOffset: positions.byteOffset, length: positions.length }, [buffer]);
  }

  dispose(): void {
    this.closed = true;
    this.spare = null;
    this.worker?.terminate();
    this.worker = null;
    this.fail(new Error(VIEWER_CLOSED));
  }

  private answer(reply: PrepareReply): void {
    const pending = this.pending;
    if (!pending || reply.id !== pending.id) return;
    this.pending = null;
    if (reply.type === "error") return pending.reject(new Error(reply.error));
    pending.resolve({ positions: new Float32Array(reply.buffer, reply.byteOffset, reply.length), bounds: reply.bounds });
  }

  private fail(error: Error): void {
    const pending = this.pending;
    this.pending = null;
    pending?.reject(error);
  }
}

function defaultWorker(): WorkerLike {
  if (typeof Worker === "undefined") throw new Error("no workers here");
  return createPrepareWorker() as unknown as WorkerLike;
}
