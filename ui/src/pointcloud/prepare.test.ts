import { preparePositions, type PrepareMessage, type PrepareReply } from "./prepare";
import { ALREADY_PENDING, PointCloudPreparer, VIEWER_CLOSED, WORKER_FAILED } from "./preparer";

const N = NaN;
const I = Infinity;

describe("preparing positions", () => {
  it.each([
    ["x negated", [1, 2, 3, -4, 5, 6], [-1, 2, 3, 4, 5, 6]],
    ["NaN in x dropped, the rest kept in order", [N, 0, 1, 1, 1, 1, 2, 2, 2], [-1, 1, 1, -2, 2, 2]],
    ["NaN in y dropped", [1, N, 1, 3, 3, 3], [-3, 3, 3]],
    ["+Infinity in z dropped", [1, 1, I, 3, 3, 3], [-3, 3, 3]],
    ["-Infinity in x dropped", [-I, 1, 1, 3, 3, 3], [-3, 3, 3]],
    ["a trailing partial triple ignored", [1, 1, 1, 9, 9], [-1, 1, 1]],
    ["empty input", [], []],
    ["all non-finite", [N, N, N, I, 0, 0], []],
  ])("%s", (_name, input, expected) => {
    const positions = new Float32Array(input);
    const prepared = preparePositions(positions);
    expect(Array.from(prepared.positions)).toEqual(expected);
    expect(prepared.positions.buffer).toBe(positions.buffer);
    expect(prepared.bounds === undefined).toBe(expected.length === 0);
  });

  it("gives the bounds of the kept points", () => {
    expect(preparePositions(new Float32Array([1, -2, 3, -4, 5, N, 2, 0, 0.5])).bounds).toEqual({ minimum: [-2, -2, 0.5], maximum: [-1, 0, 3] });
  });
});

/** A worker in the same realm that answers when told, running the real worker body's steps. */
function fakeWorker() {
  const posted: { message: PrepareMessage; transfer: Transferable[] }[] = [];
  const worker = {
    onmessage: null as ((event: MessageEvent<PrepareReply>) => void) | null,
    onerror: null as ((event: ErrorEvent) => void) | null,
    terminate: vi.fn(),
    postMessage: (message: PrepareMessage, transfer: Transferable[]) => posted.push({ message, transfer }),
  };
  const answer = (index = posted.length - 1) => {
    const { message } = posted[index];
    const prepared = preparePositions(new Float32Array(message.buffer, message.byteOffset, message.length));
    worker.onmessage!({ data: { ...message, type: "prepared", length: prepared.positions.length, bounds: prepared.bounds } } as MessageEvent<PrepareReply>);
  };
  return { worker, posted, answer };
}

/** The worker's post refuses to hand over `refused`, as WebKit does with a byte reply over shared memory. */
function refuseToTransfer(worker: ReturnType<typeof fakeWorker>["worker"], refused: ArrayBuffer) {
  const post = worker.postMessage;
  worker.postMessage = (message, transfer) => {
    if (transfer.includes(refused)) throw new DOMException("Cannot transfer an ArrayBuffer", "DataCloneError");
    return post(message, transfer);
  };
}

describe("PointCloudPreparer", () => {
  it("hands the whole buffer to the worker with the offset and returns a view over it", async () => {
    const { worker, posted, answer } = fakeWorker();
    const preparer = new PointCloudPreparer(() => worker);
    const payload = new ArrayBuffer(32 + 24);
    const positions = new Float32Array(payload, 32, 6);
    positions.set([1, 2, 3, N, 0, 0]);
    const result = preparer.prepare(positions);
    expect(posted[0].message).toMatchObject({ buffer: payload, byteOffset: 32, length: 6 });
    expect(posted[0].transfer).toEqual([payload]);
    answer();
    const prepared = await result;
    expect(prepared.positions.buffer).toBe(payload);
    expect([prepared.positions.byteOffset, Array.from(prepared.positions)]).toEqual([32, [-1, 2, 3]]);
  });

  it("refuses a second preparation while one is pending", async () => {
    const { worker } = fakeWorker();
    const preparer = new PointCloudPreparer(() => worker);
    void preparer.prepare(new Float32Array(3));
    await expect(preparer.prepare(new Float32Array(3))).rejects.toThrow(ALREADY_PENDING);
  });

  it.each([
    ["with its message", "boom", "boom"],
    ["with the default text", "", WORKER_FAILED],
  ])("fails the pending one on a worker error %s", async (_name, message, expected) => {
    const { worker } = fakeWorker();
    const preparer = new PointCloudPreparer(() => worker);
    const pending = preparer.prepare(new Float32Array(3));
    worker.onerror!({ message, preventDefault: () => {} } as ErrorEvent);
    await expect(pending).rejects.toThrow(expected);
  });

  it("fails a pending preparation when disposed, and terminates the worker", async () => {
    const { worker } = fakeWorker();
    const preparer = new PointCloudPreparer(() => worker);
    const pending = preparer.prepare(new Float32Array(3));
    preparer.dispose();
    await expect(pending).rejects.toThrow(VIEWER_CLOSED);
    expect(worker.terminate).toHaveBeenCalled();
    await expect(preparer.prepare(new Float32Array(3))).rejects.toThrow(VIEWER_CLOSED);
  });

  it("hands the worker a copy of a buffer the engine will not transfer, and stays usable", async () => {
    const { worker, posted, answer } = fakeWorker();
    const refused = new ArrayBuffer(12);
    refuseToTransfer(worker, refused);
    const preparer = new PointCloudPreparer(() => worker);
    const result = preparer.prepare(new Float32Array(refused).fill(4));
    expect(posted[0].message.buffer).not.toBe(refused);
    answer();
    expect(Array.from((await result).positions)).toEqual([-4, 4, 4]);
    const next = preparer.prepare(new Float32Array([5, 5, 5]));
    answer();
    expect(Array.from((await next).positions)).toEqual([-5, 5, 5]);
  });

  it.each([
    ["a recycled buffer large enough", 24, true],
    ["a fresh buffer when the recycled one is too small", 8, false],
  ])("copies a buffer the engine will not transfer into %s", async (_name, spareBytes, reused) => {
    const { worker, posted, answer } = fakeWorker();
    const refused = new ArrayBuffer(12);
    refuseToTransfer(worker, refused);
    const preparer = new PointCloudPreparer(() => worker);
    const spare = new ArrayBuffer(spareBytes);
    preparer.recycle(spare);
    const result = preparer.prepare(new Float32Array(refused).fill(4));
    expect(posted[0].message.buffer === spare).toBe(reused);
    expect([posted[0].message.byteOffset, posted[0].message.length]).toEqual([0, 3]);
    answer();
    const prepared = await result;
    expect(prepared.positions.buffer === spare).toBe(reused);
    expect(Array.from(prepared.positions)).toEqual([-4, 4, 4]);
    // A recycled buffer serves one copy: the next one without a recycle is fresh.
    const next = preparer.prepare(new Float32Array(refused).fill(5));
    expect(posted[1].message.buffer).not.toBe(spare);
    answer();
    expect(Array.from((await next).positions)).toEqual([-5, 5, 5]);
  });

  it("fails a preparation the worker cannot be sent, and takes the next one", async () => {
    const { worker, posted, answer } = fakeWorker();
    const post = worker.postMessage;
    let refuse = true;
    worker.postMessage = (message, transfer) => {
      if (refuse) throw new DOMException("the worker is gone", "DataCloneError");
      return post(message, transfer);
    };
    const preparer = new PointCloudPreparer(() => worker);
    await expect(preparer.prepare(new Float32Array(3))).rejects.toThrow("the worker is gone");
    refuse = false;
    const next = preparer.prepare(new Float32Array([6, 6, 6]));
    expect(posted).toHaveLength(1);
    answer();
    expect(Array.from((await next).positions)).toEqual([-6, 6, 6]);
  });

  it("prepares in the page without a worker", async () => {
    const preparer = new PointCloudPreparer(null);
    expect(Array.from((await preparer.prepare(new Float32Array([1, 1, 1]))).positions)).toEqual([-1, 1, 1]);
    const failing = new PointCloudPreparer(() => {
      throw new Error("no workers");
    });
    expect(Array.from((await failing.prepare(new Float32Array([2, 2, 2]))).positions)).toEqual([-2, 2, 2]);
  });
});
