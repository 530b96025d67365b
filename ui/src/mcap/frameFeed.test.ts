// @vitest-environment node
import { FrameFeed, MOST_AHEAD } from "./frameFeed";

/** A feed over ten frames whose reads and releases are logged; frame 7 cannot be read. */
function feed() {
  const reads: number[] = [];
  const released: string[] = [];
  const prepared: [string, number][] = [];
  const f = new FrameFeed({
    read: async (position) => {
      reads.push(position);
      if (position === 7) throw new Error("Incorrect chunk CRC");
      return { id: String(position), deviceTimestampUs: "0", images: [] };
    },
    prepare: async (frame, maximumMm) => {
      prepared.push([frame.id, maximumMm]);
      return { maximumMm, bitmaps: {} };
    },
    release: (frame) => void released.push(frame.id),
  });
  f.reset(10);
  return { f, reads, released, prepared };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
type Step = [position: number, maximumMm: number | undefined, ahead: number];

describe("frames read ahead while playing", () => {
  it.each<[string, Step[], number[], string[]]>([
    ["stepping without read-ahead reads each frame once", [[0, 5000, 0], [1, 5000, 0], [1, 5000, 0]], [0, 1, 1], []],
    ["playing reads the next two once and answers from them", [[0, 5000, 2], [1, 5000, 2], [2, 5000, 2]], [0, 1, 2, 3, 4], []],
    ["no read-ahead past the last frame", [[8, 5000, 2], [9, 5000, 2]], [8, 9], []],
    ["a seek releases what was read ahead", [[0, 5000, 2], [5, 5000, 0]], [0, 1, 2, 5], ["1", "2"]],
    ["a new depth range reads its frame again", [[0, 5000, 1], [1, 2000, 1]], [0, 1, 1, 2], ["1"]],
    ["the page never gets more read ahead than the cap", [[0, 5000, 100]], [0, ...Array.from({ length: MOST_AHEAD }, (_, i) => i + 1)], []],
    ["pausing drops the frames read ahead", [[0, 5000, 2], [1, 5000, 0]], [0, 1, 2], ["2"]],
  ])("%s", async (_, steps, reads, released) => {
    const feedUnderTest = feed();
    for (const [position, maximumMm, ahead] of steps) {
      const frame = await feedUnderTest.f.get(position, maximumMm, ahead);
      expect(frame.id).toBe(String(position));
      expect(frame.prepared?.maximumMm).toBe(maximumMm);
      await settle();
    }
    expect(feedUnderTest.reads).toEqual(reads);
    expect(feedUnderTest.released).toEqual(released);
  });

  it("answers a frame that failed while read ahead with its failure, and reads on after it", async () => {
    const { f, reads } = feed();
    await f.get(6, 5000, 1);
    await settle();
    await expect(f.get(7, 5000, 1)).rejects.toThrow("Incorrect chunk CRC");
    expect(await f.get(8, 5000, 1)).toMatchObject({ id: "8" });
    expect(reads).toEqual([6, 7, 8, 9]);
  });

  it("gives the frame as read, unprepared, when no depth range is named", async () => {
    const { f, prepared } = feed();
    expect((await f.get(3)).prepared).toBeUndefined();
    expect(prepared).toEqual([]);
  });

  it("lets only the newest request read ahead", async () => {
    const { f, reads } = feed();
    const older = f.get(0, 5000, 2);
    const newer = f.get(5, 5000, 0);
    await Promise.all([older, newer]);
    await settle();
    expect(reads).toEqual([0, 5]);
  });
});
