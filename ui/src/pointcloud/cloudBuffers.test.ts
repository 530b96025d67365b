import { CloudBuffers } from "./cloudBuffers";

function rig() {
  const recycled: ArrayBufferLike[] = [];
  const buffers = new CloudBuffers({ recycle: (buffer) => void recycled.push(buffer) });
  return { buffers, recycled };
}

describe("the buffers a cloud passes through", () => {
  it.each([
    ["a reply the worker got a copy of", "copy", true],
    ["a reply prepared in place (no worker)", "same", false],
    ["a reply handed to the worker (detached here)", "detached", false],
  ] as const)("offers %s for the next reply: %s", (_name, how, offered) => {
    const { buffers } = rig();
    const reply = new ArrayBuffer(24);
    const prepared = how === "same" ? reply : new ArrayBuffer(24);
    if (how === "detached") structuredClone(reply, { transfer: [reply] });
    buffers.prepared(reply, prepared);
    expect(buffers.replyInto()).toBe(offered ? reply : undefined);
  });

  it("keeps offering the last free reply until a newer one replaces it", () => {
    const { buffers } = rig();
    const first = new ArrayBuffer(24);
    const second = new ArrayBuffer(36);
    buffers.prepared(first, new ArrayBuffer(24));
    expect(buffers.replyInto()).toBe(first);
    buffers.prepared(second, new ArrayBuffer(36));
    expect(buffers.replyInto()).toBe(second);
  });

  it("gives every drawn buffer back to the preparer except the one the reset button reads", () => {
    const { buffers, recycled } = rig();
    const before = new ArrayBuffer(12);
    const drawn = new ArrayBuffer(12);
    // A cloud with points: it becomes the shown one, the one shown before is free.
    buffers.done([before, drawn], drawn);
    expect(recycled).toEqual([before]);
    // A cloud without points keeps the shown one: the empty cloud's buffer is free.
    const empty = new ArrayBuffer(12);
    buffers.done([drawn, empty], drawn);
    expect(recycled).toEqual([before, empty]);
    // Nothing shown yet, and the same buffer named twice, goes back once.
    buffers.done([undefined, empty, empty], undefined);
    expect(recycled).toEqual([before, empty, empty]);
  });
});
