import type { DiagnosticEntry, StreamProfileRecord } from "../api/schemas";
import { streamProfiles } from "../mock/mockCamera";
import { emptyState, type EmptyStateInputs } from "./emptyState";
import { accuracyNotice, appendNotice, errorNotice, isQuiet, logList, sameLog } from "./notices";
import { chooseProfiles, previewableProfiles } from "./profiles";
import { rates } from "./rates";
import { commandError } from "./testing/fakeApi";
import { focusAfterVisibility, NO_VIEWS, shownPaneCount, streamsOfViews, viewList } from "./views";

const SERIAL = "KVZ7C3E4301A0B1C2D3";
const profiles = streamProfiles(SERIAL);
const byIndex = (index: number) => profiles.find((profile) => profile.profileIndex === index)!;
const refused = { supported: false, reason: "not here" };

describe("views", () => {
  it.each([
    [{ ...NO_VIEWS, pointCloud: true }, "pointCloud"],
    [{ ...NO_VIEWS, pointCloud: true, left: true }, undefined],
    [{ ...NO_VIEWS, pseudoColor: true }, undefined],
    [NO_VIEWS, undefined],
  ])("focus after %o is %s", (visible, focus) => {
    expect(focusAfterVisibility(visible)).toBe(focus);
  });

  it("reads the primary, left and right streams of the visible views; the point cloud adds none", () => {
    expect(streamsOfViews({ pseudoColor: true, left: true, right: true, pointCloud: true }, 4)).toEqual([4, 2, 3]);
    expect(streamsOfViews({ ...NO_VIEWS, pointCloud: true, right: true }, 1)).toEqual([3]);
  });

  it("lists the views the chosen profiles allow, in order, and counts the shown panes", () => {
    const depth = profiles.find((p) => p.streamId === 1)!;
    const left = profiles.find((p) => p.streamId === 2)!;
    const right = profiles.find((p) => p.streamId === 3)!;
    const visible = { pseudoColor: true, left: false, right: true, pointCloud: true };
    const all = viewList({ primary: depth, left, right }, visible);
    expect(all.map((view) => [view.id, view.labelKey, view.visible])).toEqual([
      ["pseudoColor", "workspace.pseudoColor", true],
      ["left", "workspace.left", false],
      ["right", "workspace.right", true],
      ["pointCloud", "pointCloud.title", true],
    ]);
    expect(shownPaneCount(all, undefined)).toBe(3);
    expect(shownPaneCount(all, "right")).toBe(1);
    const noCloud = viewList({ primary: { ...depth, pointCloudSupport: refused }, left: { ...left, previewSupport: refused }, right }, visible);
    expect(noCloud.map((view) => view.id)).toEqual(["pseudoColor", "right"]);
    const pseudo = profiles.find((p) => p.streamId === 4)!;
    expect(viewList({ primary: pseudo, left, right }, visible).map((view) => view.id)).toEqual(["pseudoColor", "left", "right"]);
  });
});

describe("profile selection", () => {
  const depth = profiles.filter((p) => p.streamId === 1);
  const pseudo = profiles.filter((p) => p.streamId === 4);
  const lefts = profiles.filter((p) => p.streamId === 2);
  it.each<[string, StreamProfileRecord[], { primary?: number; left?: number }, number | undefined, number | undefined]>([
    ["a stored primary of stream 4 is kept", profiles, { primary: pseudo[0].profileIndex }, pseudo[0].profileIndex, lefts[0].profileIndex],
    ["a stored index of another stream gives way to the first of stream 1", profiles, { primary: lefts[0].profileIndex }, depth[0].profileIndex, lefts[0].profileIndex],
    ["without a stream 1 the first of stream 4", profiles.filter((p) => p.streamId !== 1), {}, pseudo[0].profileIndex, lefts[0].profileIndex],
    ["a stored left index of stream 3 gives way", profiles, { left: byIndex(profiles.find((p) => p.streamId === 3)!.profileIndex).profileIndex }, depth[0].profileIndex, lefts[0].profileIndex],
    ["nothing to preview", [], {}, undefined, undefined],
  ])("%s", (_name, candidates, stored, primary, left) => {
    const chosen = chooseProfiles(candidates, stored);
    expect(chosen.primary?.profileIndex).toBe(primary);
    expect(chosen.left?.profileIndex).toBe(left);
  });

  it("takes only previewable profiles of the selected camera", () => {
    const other = streamProfiles("KVZ7C3E4301A0B1C2D4");
    const mixed = [...other, { ...profiles[0], previewSupport: refused }, ...profiles.slice(1)];
    expect(previewableProfiles(mixed, SERIAL)).toEqual(profiles.slice(1));
    expect(previewableProfiles(mixed, undefined)).toEqual([]);
  });
});

describe("the empty state of the pane area", () => {
  const base: EmptyStateInputs = { loading: false, fixture: false, connected: false, hasDevices: true, deviceSelected: true, previewAvailable: true, hasPrimary: true, panesShown: 0 };
  it.each<[string, Partial<EmptyStateInputs>, string | null, string | undefined]>([
    ["loading", { loading: true }, "app.initializing", undefined],
    ["no camera", { hasDevices: false, deviceSelected: false }, "device.noDevice", "device.noDeviceUvcHint"],
    ["a camera, not connected", {}, "connection.disconnected", "connection.hint"],
    ["a selected camera without profiles", { previewAvailable: false, hasPrimary: false }, "connection.disconnected", "connection.needsProfiles"],
    ["connected without profiles", { connected: true, previewAvailable: false }, "connection.connected", "connection.connectedNoProfiles"],
    ["connected, no view on", { connected: true }, "workspace.selectView", "workspace.selectViewHint"],
    ["connected with panes", { connected: true, panesShown: 2 }, null, undefined],
    ["fixture mode", { fixture: true, previewAvailable: false }, "workspace.status", "workspace.statusHint"],
    ["otherwise", { connected: true, hasPrimary: false }, "workspace.status", "workspace.unavailableHint"],
  ])("%s", (_name, change, title, hint) => {
    const state = emptyState({ ...base, ...change });
    expect(state?.titleKey ?? null).toBe(title);
    expect(state?.hintKey).toBe(hint);
  });
});

describe("notices and the log list", () => {
  const at = new Date(2026, 11, 13, 9, 5, 7, 0);

  it("makes an error notice of a failure, none of a replaced frame set", () => {
    expect(errorNotice(commandError("LIVE_STREAM_POLL_FAILED", "stall"), at)).toEqual({
      id: `LIVE_STREAM_POLL_FAILED:${at.getTime()}`,
      timestamp: "09:05:07",
      severity: "error",
      subsystem: "session",
      code: "LIVE_STREAM_POLL_FAILED",
      summaryKey: "errors.streamFailed",
      raw: "stall",
    });
    expect(errorNotice(new Error("plain"), at)).toMatchObject({ code: "PROTOCOL_INVALID_RESPONSE", subsystem: "protocol", raw: "plain" });
    expect(errorNotice(commandError("LIVE_FRAME_SET_REPLACED"), at)).toBeNull();
  });

  it("makes an accuracy notice named by time and the first 24 characters", () => {
    const text = "Mean error 1.2 mm over 30 frames at 1000 mm";
    expect(accuracyNotice(text, at)).toEqual({
      id: `notice:${at.getTime()}:Mean error 1.2 mm over 3`,
      timestamp: "09:05:07",
      severity: "info",
      subsystem: "stream",
      code: "ACCURACY_RESULT",
      summaryKey: "diagnostics.accuracyResult",
      raw: text,
    });
  });

  it.each([
    ["the same entries read again", [accuracyNotice("a", at)], [accuracyNotice("a", at)], true],
    ["one entry more", [accuracyNotice("a", at)], [accuracyNotice("a", at), accuracyNotice("b", at)], false],
    ["an entry whose text changed", [accuracyNotice("a", at)], [{ ...accuracyNotice("a", at), raw: "changed" }], false],
    ["nothing read twice", [], [], true],
  ])("tells a log read again with nothing new: %s", (_name, shown, read, same) => {
    expect(sameLog(shown, read)).toBe(same);
  });

  it("keeps the newest 128 local notices: the 129th drops the oldest", () => {
    let notices: DiagnosticEntry[] = [];
    for (let i = 0; i < 129; i++) notices = appendNotice(notices, accuracyNotice(`n${i}`, new Date(i)));
    expect(notices).toHaveLength(128);
    expect(notices[0].raw).toBe("n1");
    expect(notices.at(-1)!.raw).toBe("n128");
  });

  it("lists bootstrap, backend and local entries in that order, the first of each id kept", () => {
    const entry = (id: string, raw: string) => ({ ...accuracyNotice(raw, at), id });
    const list = logList([entry("a", "boot"), entry("b", "boot")], [entry("b", "backend"), entry("c", "backend")], [entry("a", "local"), entry("d", "local")]);
    expect(list.map((e) => `${e.id}:${e.raw}`)).toEqual(["a:boot", "b:boot", "c:backend", "d:local"]);
  });

  it.each([
    ["LIVE_SESSION_REPLACED", true],
    ["LIVE_SESSION_NOT_STARTED", true],
    ["LIVE_STREAM_FRAME_REPLACED", true],
    ["LIVE_SESSION_START_FAILED", false],
  ])("%s is quiet: %s", (code, quiet) => {
    expect(isQuiet(commandError(code))).toBe(quiet);
  });
});

describe("rates", () => {
  const sample = (t: number, emitted: number, rounds: number, streams: [number, number][] = []) => ({
    t,
    emittedFrameSets: BigInt(emitted),
    pollRounds: rounds,
    framesPerStream: new Map(streams),
  });
  it.each([
    ["the frame-set rate truncates after rounding the span", sample(0, 0, 0), sample(3000.4, 10, 5, [[2, 5]]), { frameSetFps: "3", uiFps: "2", perStreamFps: { 2: "2" } }],
    ["a span under a millisecond counts as one", sample(10, 0, 0), sample(10.4, 1, 0), { frameSetFps: "1000", uiFps: "0", perStreamFps: {} }],
    ["a counter going down keeps the frame-set rate", sample(0, 90, 0), sample(1000, 10, 30), { uiFps: "30", perStreamFps: {} }],
    ["no time passed: nothing", sample(5, 0, 0), sample(5, 10, 10), {}],
  ])("%s", (_name, previous, current, expected) => {
    expect(rates(previous, current)).toEqual(expected);
  });

  it("measures nothing from the first sample", () => {
    expect(rates(null, sample(0, 10, 10))).toEqual({});
  });
});
