// @vitest-environment node
import { createReaderService } from "./readerService";
import type { ReaderAnswer } from "./protocol";
import { fixture } from "./testing/fixtureWriter";

describe("the reader worker's body", () => {
  it("answers each request under its id, transfers image buffers, and reports failures as messages", async () => {
    const w = await fixture();
    const channels = await w.standardChannels();
    await w.completeFrame(channels, 5n, 1_000_000_000n);
    const file = new File([await w.end()], "take.mcap");
    const answers: [ReaderAnswer, Transferable[] | undefined][] = [];
    const handle = createReaderService((answer, transfer) => answers.push([answer, transfer]));

    await handle({ type: "frame", id: 1, position: 0 });
    await handle({ type: "open", id: 2, file });
    await handle({ type: "frame", id: 3, position: 0 });
    await handle({ type: "frame", id: 4, position: 1 });

    expect(answers.map(([answer]) => [answer.type, answer.id])).toEqual([
      ["error", 1],
      ["opened", 2],
      ["frame", 3],
      ["error", 4],
    ]);
    expect(answers[0][0]).toMatchObject({ message: "No recording is open" });
    expect(answers[1][0]).toMatchObject({ frames: [{ id: "5", deviceTimestampUs: "1000000" }] });
    const [frame, transfer] = answers[2] as [Extract<ReaderAnswer, { type: "frame" }>, Transferable[]];
    expect(transfer).toEqual(frame.frame.images.map((image) => image.bytes.buffer));
    expect(answers[3][0]).toMatchObject({ message: "Frame is outside the recording" });
  });

  it("copies and colours the next frames' depth into the buffers the page gave back, and into fresh ones without", async () => {
    const w = await fixture();
    const channels = await w.standardChannels();
    await w.completeFrame(channels, 5n, 1_000_000_000n);
    const answers: ReaderAnswer[] = [];
    const handle = createReaderService((answer) => answers.push(answer));
    await handle({ type: "open", id: 1, file: new File([await w.end()], "take.mcap") });
    const depthOf = async (id: number) => {
      await handle({ type: "frame", id, position: 0, maximumMm: 5000 });
      const { frame } = answers.at(-1) as Extract<ReaderAnswer, { type: "frame" }>;
      return { samples: frame.images[0].bytes, colours: frame.prepared!.depthRgba! };
    };
    const first = await depthOf(2);
    const second = await depthOf(3);
    expect(second.samples.buffer).not.toBe(first.samples.buffer);
    expect(second.colours.buffer).not.toBe(first.colours.buffer);
    first.samples.fill(0xee);
    await handle({ type: "recycle", buffers: [first.colours.buffer, first.samples.buffer, new ArrayBuffer(3)] });
    const third = await depthOf(4);
    expect(third.samples.buffer).toBe(first.samples.buffer);
    expect(third.colours.buffer).toBe(first.colours.buffer);
    expect(third).toEqual(second);
  });

  it("gives the frames read ahead while playing as ahead messages, and answers nothing for a frame the page holds", async () => {
    const w = await fixture();
    const channels = await w.standardChannels();
    for (const id of [5n, 6n, 7n]) await w.completeFrame(channels, id, id * 1_000_000_000n);
    const answers: [ReaderAnswer, Transferable[] | undefined][] = [];
    const handle = createReaderService((answer, transfer) => answers.push([answer, transfer]));
    await handle({ type: "open", id: 1, file: new File([await w.end()], "take.mcap") });
    await handle({ type: "frame", id: 2, position: 0, maximumMm: 5000, ahead: 2 });
    await vi.waitFor(() => expect(answers).toHaveLength(4));
    expect(answers.map(([answer]) => [answer.type, answer.id, answer.type === "ahead" ? answer.position : undefined])).toEqual([
      ["opened", 1, undefined],
      ["frame", 2, undefined],
      ["ahead", 2, 1],
      ["ahead", 2, 2],
    ]);
    const [ahead, transfer] = answers[2] as [Extract<ReaderAnswer, { type: "ahead" }>, Transferable[]];
    expect(ahead.frame).toMatchObject({ id: "6", prepared: { maximumMm: 5000 } });
    expect(transfer).toEqual(expect.arrayContaining([...ahead.frame.images.map((image) => image.bytes.buffer), ahead.frame.prepared!.depthRgba!.buffer]));
    await handle({ type: "frame", id: 3, position: 1, maximumMm: 5000, ahead: 2, held: true });
    await handle({ type: "frame", id: 4, position: 2, maximumMm: 5000, ahead: 2, held: true });
    expect(answers).toHaveLength(4);
  });
});
