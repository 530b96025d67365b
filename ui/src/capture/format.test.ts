import { fixed, formatElapsed, positiveNumber, signed, startedAt } from "./format";
import { recordButton } from "./recordTexts";

describe("capture value texts", () => {
  it.each([
    [0, "00:00:00"],
    [59_000, "00:00:59"],
    [59_999, "00:00:59"],
    [3_661_000, "01:01:01"],
    [360_000_000, "100:00:00"],
    [-5_000, "00:00:00"],
  ])("elapsed %i ms reads %s", (elapsed, text) => {
    expect(formatElapsed(1_000_000, 1_000_000 + elapsed)).toBe(text);
  });

  it.each([
    [1.234, "1.23", "+1.23"],
    [-1.234, "-1.23", "-1.23"],
    [0, "0.00", "0.00"],
    [-0.001, "0.00", "0.00"],
    [0.004, "0.00", "0.00"],
    [null, "—", "—"],
    [Number.NaN, "—", "—"],
  ])("%s prints as %s and signed as %s", (value, plain, withSign) => {
    expect(fixed(value, 2)).toBe(plain);
    expect(signed(value, 2)).toBe(withSign);
  });

  it.each([
    ["1000", 1000],
    ["65.5", 65.5],
    [" 0 ", undefined],
    ["-5", undefined],
    ["x", undefined],
    ["abc", undefined],
    ["", undefined],
    ["Infinity", undefined],
  ])("field %j is sent as %s", (text, value) => {
    expect(positiveNumber(text)).toBe(value);
  });

  it.each([
    ["1765584000000", 1765584000000],
    ["0", undefined],
    ["99999999999999999999", undefined],
    ["-3", undefined],
    ["12.5", undefined],
    [undefined, undefined],
  ])("start time %j is %s", (text, value) => {
    expect(startedAt(text)).toBe(value);
  });
});

describe("the record button's texts", () => {
  const idle = { pending: null, recording: false, captureReady: true, recordingSupported: true } as const;
  it.each([
    ["idle", idle, "capture.recordingHint", "capture.startRecording", false],
    ["no frames yet", { ...idle, captureReady: false }, "capture.recordingHint", "capture.startRecording", true],
    ["unsupported, idle", { ...idle, recordingSupported: false }, "capture.recordingHint", "capture.startRecording", true],
    ["unsupported, recording", { ...idle, recordingSupported: false, recording: true }, "capture.stopRecording", "capture.stopRecording", false],
    ["recording", { ...idle, recording: true }, "capture.stopRecording", "capture.stopRecording", false],
    ["starting", { ...idle, pending: "start" }, "capture.startingRecording", "capture.startingRecording", true],
    ["finishing", { ...idle, recording: true, pending: "stop" }, "capture.finishingRecording", "capture.finishingRecording", true],
  ] as const)("%s", (_state, state, tooltip, name, disabled) => {
    expect(recordButton(state)).toEqual({ tooltip, name, disabled });
  });
});
