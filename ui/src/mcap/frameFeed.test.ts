// @vitest-environment node
import { FrameFeed, MOST_AHEAD } from "./frameFeed";
import type { DecodedFrame } from "./recording";

/**
 * A feed over ten frames whose reads, releases and frames given ahead are logged; frame 7 cannot be
 * read. `page` plays the page's part: it keeps what it is given and lets it all go when it stops
 * playing or changes the range.
 */
function feed() {
  const reads: number[] = [];
  const released: string[] = [];
  const prepared: [string, number][] = [];
  const given: number[] = [];
  const page = new Map<number, DecodedFrame>();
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
    give: (position, frame) => {
      given.push(position);
      page.set(position, frame);
    },
  });
  f.reset(10);
  return { f, reads, released, prepared, given, page };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
type Step = [position: number, maximumMm: number | undefined, ahead: number];

describe("frames read ahead while playing", () => {
  it.each<[string, Step[], boolean, number[], number[], string[]]>([
    ["stepping without read-ahead reads each frame once", [[0, 5000, 0], [1, 5000, 0], [1, 5000, 0]], true, [0, 1, 1], [], []],
    ["playing reads the next two once and gives them to the page", [[0, 5000, 2], [1, 5000, 2], [2, 5000, 2]], true, [0, 1, 2, 3, 4], [1, 2, 3, 4], []],
    ["no read-ahead past the last frame", [[8, 5000, 2], [9, 5000, 2]], true, [8, 9], [9], []],
    ["a seek releases what is still being read ahead", [[0, 5000, 2], [5, 5000, 0]], false, [0, 1, 2, 5], [], ["1", "2"]],
    ["a new depth range reads its frame again", [[0, 5000, 1], [1, 2000, 1]], true, [0, 1, 1, 2], [1, 2], []],
    ["a new depth range releases what was read ahead in the old", [[0, 5000, 1], [1, 2000, 1]], false, [0, 1, 1, 2], [2], ["1"]],
    ["the page never gets more read ahead than the cap", [[0, 5000, 100]], true, [0, ...Array.from({ length: MOST_AHEAD }, (_, i) => i + 1)], [1, 2, 3, 4], []],
    ["pausing on a frame the page holds reads nothing more", [[0, 5000, 2], [1, 5000, 0]], true, [0, 1, 2], [1, 2], []],
  ])("%s", async (_, steps, settling, reads, given, released) => {
    const fed = feed();
    let range: number | undefined;
    for (const [position, maximumMm, ahead] of steps) {
      // As the page: what it holds for the range is asked for as held; the rest goes when it stops playing.
      if (maximumMm !== range) fed.page.clear();
      range = maximumMm;
      const held = fed.page.has(position);
      const kept = fed.page.get(position);
      if (ahead === 0) fed.page.clear();
      const answer = await fed.f.get(position, maximumMm, ahead, held);
      expect(held ? answer : undefined).toBeUndefined();
      const frame = answer ?? kept;
      expect(frame?.id).toBe(String(position));
      expect(frame?.prepared?.maximumMm).toBe(maximumMm);
      if (settling) await settle();
    }
    await settle();
    expect(fed.reads).toEqual(reads);
    expect(fed.given).toEqual(given);
    expect(fed.released).toEqual(released);
  });

  it("answers a frame that failed while read ahead with its failure, and reads on after it", async () => {
    const { f, reads } = feed();
    await f.get(6, 5000, 1);
    await settle();
    await expect(f.get(7, 5000, 1)).rejects.toThrow("Incorrect chunk CRC");
    expect(await f.get(8, 5000, 1)).toMatchObject({ id: "8" });
    expect(reads).toEqual([6, 7, 8, 9]);
  });

  it("answers nothing for a frame already given and on its way to the page, and reads on", async () => {
    const { f, reads, given } = feed();
    await f.get(0, 5000, 2);
    await settle();
    expect(await f.get(1, 5000, 2, false)).toBeUndefined();
    await settle();
    expect(reads).toEqual([0, 1, 2, 3]);
    expect(given).toEqual([1, 2, 3]);
  });

  it("gives the frame as read, unprepared, when no depth range is named", async () => {
    const { f, prepared } = feed();
    expect((await f.get(3))?.prepared).toBeUndefined();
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
