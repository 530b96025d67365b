import "../i18n/i18n";
import type { Mock } from "vitest";
import { act } from "react";
import { DesktopBoundaryError } from "../api/boundary";
import { desktopApi } from "../api/desktopApi";
import type { AccuracyResult } from "../api/schemas";
import { i18n } from "../i18n/i18n";
import { accuracyResult } from "../mock/mockAccuracy";
import { useReactHost } from "../testHost";
import { accuracyNote, accuracyRows, referenceLine } from "./accuracyRows";
import { AccuracyResultPanel } from "./AccuracyResultPanel";
import { AccuracyTest } from "./AccuracyTest";

const host = useReactHost();
const t = i18n.t.bind(i18n);
const base = (fields: Partial<AccuracyResult> = {}): AccuracyResult => ({ ...accuracyResult({ left: 1, top: 2, width: 30, height: 20 }), ...fields });
const REGION = { x: 1, y: 2, width: 30, height: 20 };

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((yes) => (resolve = yes));
  return { promise, resolve };
}

describe("the accuracy result rows", () => {
  const row = (result: AccuracyResult, key: string) => accuracyRows(result, t).find((candidate) => candidate.key === key)!;
  const verdicts = base().verdicts;

  it.each([
    ["fill", { validRatio: 0.9734 }, "97.3%", "good"],
    ["fill", { validRatio: null }, "—", "good"],
    ["planeDepth", { planeDepthMm: 1201.24, tiltDeg: -0.04 }, "1201.2 mm · tilt 0.0°", null],
    ["planeDepth", { planeDepthMm: 1201.2, tiltDeg: null }, "1201.2 mm · tilt —°", null],
    ["planeDepth", { planeDepthMm: null }, "—", null],
    ["zError", { zErrorMm: 3.456, zErrorPct: 0.288, verdicts: { ...verdicts, zError: "poor" } }, "+3.46 mm (+0.29%)", "poor"],
    ["zError", { zErrorMm: -2.5, zErrorPct: -0.2, verdicts: { ...verdicts, zError: "fair" } }, "-2.50 mm (-0.20%)", "fair"],
    ["zError", { zErrorMm: -0.001, zErrorPct: null }, "0.00 mm (0.00%)", null],
    ["zError", { zErrorMm: null, zErrorPct: 1 }, "—", null],
    ["rms", { rmsErrorMm: 1.105 }, "1.10 mm", "good"],
    ["rms", { rmsErrorMm: null }, "—", "good"],
    ["rmsFrame", { rmsErrorFrameMm: 0 }, "0.00 mm", "fair"],
    ["noise", { temporalNoiseMm: 0.9, temporalNoisePx: 0.0123 }, "0.90 mm (0.012 px)", "good"],
    ["noise", { temporalNoiseMm: 0.9, temporalNoisePx: null }, "0.90 mm", "good"],
    ["noise", { temporalNoiseMm: null, temporalNoisePx: 0.01 }, "—", "good"],
    ["subpixel", { subpixelRmsPx: 0.0712 }, "0.071 px", "good"],
    ["subpixel", { subpixelRmsPx: null, verdicts: { ...verdicts, subpixel: null } }, "—", null],
  ] as const)("%s of %j reads %s", (key, fields, value, verdict) => {
    expect(row(base(fields as Partial<AccuracyResult>), key)).toEqual({ key, value, verdict });
  });

  it("lists the seven measures in order", () => {
    expect(accuracyRows(base(), t).map((candidate) => candidate.key)).toEqual(["fill", "planeDepth", "zError", "rms", "rmsFrame", "noise", "subpixel"]);
  });

  it.each([
    ["full", {}, "30 frames · 30.0 fps · trimmed 0.2% · drift 0.2 mm"],
    ["nulls", { framesUsed: null, fps: null, outlierRatio: null, driftMm: null }, "— frames · — fps · trimmed —% · drift — mm"],
  ])("writes the note line (%s)", (_case, fields, line) => {
    expect(accuracyNote(base(fields), t)).toBe(line);
  });

  const reference = {
    distanceMm: 1000.4,
    disparityPx: 40,
    mmPerPx: 25.04,
    quantizationMm: 3.13,
    noiseExpectedMm: [0.5, null] as [number, null],
    noiseLimitMm: [1, 2] as [number, number],
    framePlanarityLimitMm: [1, 2] as [number, number],
    systematicPlanarityLimitMm: [1, 2] as [number, number],
    zErrorLimitMm: [1, 2] as [number, number],
    noiseLimitPx: [1, 2] as [number, number],
    systematicLimitPx: [1, 2] as [number, number],
    zErrorLimitPx: [1, 2] as [number, number],
  };
  it.each([
    ["no reference", {}, "No reference: enter the target distance to judge the results."],
    ["a reference", { reference }, "Reference at 1000 mm: 1 px ≈ 25.0 mm · quantization 3.1 mm · expected noise 0.5–— mm"],
    ["a manual baseline", { baselineMm: 65.5, baselineSource: "manual" }, "No reference: enter the target distance to judge the results. · baseline 65.50 mm (entered)"],
    ["a station baseline", { baselineMm: 65.456, baselineSource: "station" }, "No reference: enter the target distance to judge the results. · baseline 65.46 mm (station calibration)"],
    ["a baseline without source", { baselineMm: 65 }, "No reference: enter the target distance to judge the results."],
  ])("writes the reference line with %s", (_case, fields, line) => {
    expect(referenceLine(base(fields), t)).toBe(line);
  });

  it("draws the verdicts as styles, the note as an alert and never NaN", async () => {
    await host.render(<AccuracyResultPanel result={base({ note: "the region touches the image edge", verdicts: { ...verdicts, zError: null }, rmsErrorMm: null })} />);
    const panel = host.element.querySelector("section[aria-label='Depth accuracy']")!;
    const values = [...panel.querySelectorAll("dd")].map((cell) => cell.getAttribute("data-verdict"));
    expect(values).toEqual(["good", null, null, "good", "fair", "good", "good"]);
    expect(panel.querySelectorAll(".accuracy-help")).toHaveLength(7);
    expect(panel.querySelector("[role=alert]")?.textContent).toBe("the region touches the image edge");
    expect(panel.textContent).not.toMatch(/NaN|null|undefined/);
  });
});

describe("the accuracy test", () => {
  let onNotice: Mock<(summary: string) => void>;
  let onBaselineChange: Mock<(baselineMm: number) => void>;
  let onDialogClose: Mock<() => void>;

  beforeEach(() => {
    vi.useFakeTimers();
    onNotice = vi.fn();
    onBaselineChange = vi.fn();
    onDialogClose = vi.fn();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const render = (dialogOpen = true, baselineMm = 0) =>
    host.render(
      <div style={{ position: "relative" }}>
        <AccuracyTest sessionId="7" region={REGION} dialogOpen={dialogOpen} onDialogClose={onDialogClose} baselineMm={baselineMm} onNotice={onNotice} onBaselineChange={onBaselineChange} />
      </div>,
    );
  const dialog = () => host.element.querySelector("[role=dialog]");
  const field = (name: string) => host.element.querySelector<HTMLInputElement>(`input[name=${name}]`)!;
  const type = (name: string, value: string) =>
    act(async () => {
      const input = field(name);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const buttonNamed = (label: string) => [...host.element.querySelectorAll("button")].find((candidate) => candidate.textContent === label)!;
  const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  it("shows the dialog with its fields and hints, and keeps start disabled for a blank distance", async () => {
    await render(true, 65.5);
    expect(dialog()?.getAttribute("aria-labelledby")).toBeTruthy();
    expect(dialog()?.textContent).toContain("Depth accuracy");
    expect(field("distance").placeholder).toBe("1000");
    expect(field("distance").inputMode).toBe("decimal");
    expect(field("baseline").value).toBe("65.5");
    expect(dialog()?.textContent).toContain("leave it empty to skip the z error");
    expect(buttonNamed("Start measurement").disabled).toBe(true);
    await type("distance", "   ");
    expect(buttonNamed("Start measurement").disabled).toBe(true);
    await type("distance", "1000");
    expect(buttonNamed("Start measurement").disabled).toBe(false);
    await act(async () => buttonNamed("Cancel").click());
    expect(onDialogClose).toHaveBeenCalled();
  });

  it.each([
    ["1000", "", { currentDistanceMm: 1000 }, null],
    [" 0 ", "", {}, null],
    ["-5", "abc", {}, null],
    ["x", "65.5", { baselineMm: 65.5 }, 65.5],
    ["1200.5", " 0 ", { currentDistanceMm: 1200.5 }, null],
  ])("sends distance %j and baseline %j as %j and stores %s", async (distance, baseline, extra, stored) => {
    const run = vi.spyOn(desktopApi, "runAccuracyProbe").mockResolvedValue({ ok: true, result: base() });
    vi.spyOn(desktopApi, "accuracyProbeProgress").mockResolvedValue({ ok: true, result: { running: false, framesUsed: 0, framesRequested: 0 } });
    await render();
    await type("distance", distance);
    await type("baseline", baseline);
    await act(async () => buttonNamed("Start measurement").click());
    expect(run).toHaveBeenCalledWith({ sessionId: "7", left: 1, top: 2, width: 30, height: 20, ...extra });
    expect(onBaselineChange.mock.calls).toEqual(stored === null ? [] : [[stored]]);
  });

  it.each([
    ["12000", "Enter a baseline of at most 10000 mm."],
    ["10000.01", "Enter a baseline of at most 10000 mm."],
  ])("refuses the baseline %j with a visible message and runs nothing", async (baseline, message) => {
    const run = vi.spyOn(desktopApi, "runAccuracyProbe").mockResolvedValue({ ok: true, result: base() });
    await render();
    await type("distance", "1000");
    await type("baseline", baseline);
    expect(host.element.querySelector(".accuracy-baseline-error")?.textContent).toBe(message);
    expect(buttonNamed("Start measurement").disabled).toBe(true);
    await act(async () => buttonNamed("Start measurement").click());
    expect(run).not.toHaveBeenCalled();
    expect(onBaselineChange).not.toHaveBeenCalled();
    await type("baseline", "10000");
    expect(host.element.querySelector(".accuracy-baseline-error")).toBeNull();
    expect(buttonNamed("Start measurement").disabled).toBe(false);
  });

  it("polls progress every 200 ms while running, then shows the result, closes the dialog and logs the summary", async () => {
    const outcome = deferred<Awaited<ReturnType<typeof desktopApi.runAccuracyProbe>>>();
    vi.spyOn(desktopApi, "runAccuracyProbe").mockReturnValue(outcome.promise);
    const progress = vi
      .spyOn(desktopApi, "accuracyProbeProgress")
      .mockResolvedValueOnce({ ok: true, result: { running: true, framesUsed: 0, framesRequested: 0 } })
      .mockRejectedValueOnce(new Error("poll failed"))
      .mockResolvedValue({ ok: true, result: { running: true, framesUsed: 12, framesRequested: 30 } });
    await render();
    await type("distance", "1000");
    await type("baseline", "65.5");
    await act(async () => buttonNamed("Start measurement").click());
    expect(progress).toHaveBeenCalledTimes(1);
    expect(host.element.querySelector(".accuracy-progress")?.textContent).toBe("Measuring…");
    expect(buttonNamed("Measuring…").disabled).toBe(true);
    expect(buttonNamed("Cancel").disabled).toBe(true);
    await advance(200);
    expect(progress).toHaveBeenCalledTimes(2);
    expect(host.element.querySelector(".accuracy-progress")?.textContent).toBe("Measuring…");
    await advance(200);
    expect(host.element.querySelector(".accuracy-progress")?.textContent).toBe("Measuring accuracy: 12/30 frames");
    await act(async () => outcome.resolve({ ok: true, result: base() }));
    expect(host.element.querySelector(".accuracy-progress")).toBeNull();
    expect(onDialogClose).toHaveBeenCalled();
    expect(onNotice).toHaveBeenCalledWith(base().summary);
    expect(onBaselineChange).toHaveBeenCalledWith(65.5);
    expect(host.element.querySelector("section[aria-label='Depth accuracy']")).not.toBeNull();
    const calls = progress.mock.calls.length;
    await advance(1000);
    expect(progress).toHaveBeenCalledTimes(calls);
  });

  it.each([
    ["a refused outcome", () => Promise.resolve({ ok: false as const, error: "live session was replaced" }), "live session was replaced"],
    [
      "a thrown boundary error",
      () => Promise.reject(new DesktopBoundaryError({ code: "X", severity: "error", subsystem: "stream", retryable: false, messageKey: "errors.x", actionKey: null, context: {}, raw: "probe <b>died</b>" })),
      "probe <b>died</b>",
    ],
  ])("keeps the dialog open with the text of %s, stores no baseline and logs nothing", async (_case, answer, message) => {
    vi.spyOn(desktopApi, "runAccuracyProbe").mockImplementation(answer);
    vi.spyOn(desktopApi, "accuracyProbeProgress").mockResolvedValue({ ok: false, error: "idle" });
    await render();
    await type("distance", "1000");
    await type("baseline", "65.5");
    await act(async () => buttonNamed("Start measurement").click());
    expect(dialog()?.querySelector("[role=alert]")?.textContent).toBe(message);
    expect(dialog()?.querySelector("b")).toBeNull();
    expect(host.element.querySelector(".accuracy-progress")).toBeNull();
    expect([onDialogClose, onNotice, onBaselineChange].map((callback) => callback.mock.calls.length)).toEqual([0, 0, 0]);
    expect(buttonNamed("Start measurement").disabled).toBe(false);
  });
});
