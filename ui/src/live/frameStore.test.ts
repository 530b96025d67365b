import type { FrameSetMember, LiveFrameSet } from "../api/schemas";
import { frameStore, type StreamEntry } from "./frameStore";

const member = (streamId: number): FrameSetMember => ({ streamId, formatId: 1, width: 4, height: 2, strideBytes: 8, mediaType: "depth16le", dataSize: 16 });
const frameSet = (id: string): LiveFrameSet => ({ sessionId: "5", frameSetId: id, nativeTimestampUs: "0", members: [member(1), member(2), member(3)] });
const entry = (streamId: number): StreamEntry => ({ streamId, frameSetId: "9", member: member(streamId), sessionId: "5", token: "t" });

let told: number;
let unsubscribe: () => void;
beforeEach(() => {
  frameStore.clearFrames();
  told = 0;
  unsubscribe = frameStore.subscribe(() => told++);
});
afterEach(() => unsubscribe());

describe("frame store", () => {
  it.each([
    ["an empty publish", () => frameStore.publishStreamFrames([])],
    ["a retain that drops nothing", () => frameStore.retainStreams(new Set([1]))],
    ["a clear of an empty store", () => frameStore.clearFrames()],
  ])("%s tells nobody and keeps the snapshot", (_name, change) => {
    const before = frameStore.snapshot();
    change();
    expect(told).toBe(0);
    expect(frameStore.snapshot()).toBe(before);
  });

  it("replaces the snapshot on each change and tells the subscribers once", () => {
    const seen = [frameStore.snapshot()];
    frameStore.publishStreamFrames([entry(1), entry(2)]);
    seen.push(frameStore.snapshot());
    frameStore.publishFrameSet(frameSet("10"));
    seen.push(frameStore.snapshot());
    frameStore.retainStreams(new Set([2]));
    seen.push(frameStore.snapshot());
    frameStore.clearFrames();
    seen.push(frameStore.snapshot());
    expect(told).toBe(4);
    // Each change gives a new snapshot; a clear returns to the one empty snapshot.
    expect(new Set(seen.slice(0, 4)).size).toBe(4);
    expect(seen[4]).not.toBe(seen[3]);
    expect(seen[4]).toEqual({ frameSet: null, streams: new Map() });
    expect(seen[1].streams.size).toBe(2);
    expect(seen[2].streams).toBe(seen[1].streams);
    expect([...seen[3].streams.keys()]).toEqual([2]);
    expect(seen[3].frameSet?.frameSetId).toBe("10");
    expect(frameStore.hasFrames()).toBe(false);
  });

  it("offers a stream's frame-set member only while the stream has no entry", () => {
    frameStore.publishFrameSet(frameSet("11"));
    expect(frameStore.frameSetMember(1)?.streamId).toBe(1);
    expect(frameStore.frameSetMember(7)).toBeUndefined();
    frameStore.publishStreamFrames([entry(1)]);
    expect(frameStore.frameSetMember(1)).toBeUndefined();
    expect(frameStore.stream(1)?.frameSetId).toBe("9");
    expect([frameStore.sessionId(), frameStore.frameSet()?.frameSetId, frameStore.hasFrames()]).toEqual(["5", "11", true]);
  });
});
