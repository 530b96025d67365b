import "../i18n/i18n";
import type { Mock } from "vitest";
import { act } from "react";
import { DesktopBoundaryError } from "../api/boundary";
import { desktopApi } from "../api/desktopApi";
import type { FrameSetMember, RecordingStatus, SnapshotResult } from "../api/schemas";
import { frameStore } from "../live/frameStore";
import { LogsPanel } from "../logs/LogsPanel";
import { useNotices } from "../shell/useNotices";
import { useReactHost } from "../testHost";
import { CaptureControls, type CaptureWarning } from "./CaptureControls";

const host = useReactHost();
const START_MS = 1_765_584_000_000;

const status = (fields: Partial<RecordingStatus> = {}): RecordingStatus => ({
  sessionId: "7",
  destination: "/home/user/Downloads/take.mcap",
  partialPath: "/home/user/Downloads/take.mcap.part",
  startedAtUnixMs: String(START_MS),
  active: true,
  writtenFrameSets: "12",
  droppedFrameSets: "0",
  error: null,
  ...fields,
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const member = { streamId: 2, mediaType: "image/jpeg", width: 4, height: 2 } as unknown as FrameSetMember;
const publishFrame = () => act(async () => frameStore.publishStreamFrames([{ streamId: 2, frameSetId: "1", member, sessionId: "7", token: "t" }]));
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

const button = (name: RegExp) => [...host.element.querySelectorAll("button")].find((candidate) => name.test(candidate.getAttribute("aria-label") ?? ""))!;
const snapshotButton = () => button(/^(Snapshot|Saving…)$/);
const recordButton = () => button(/recording/i);
const click = (target: HTMLElement) => act(async () => target.click());
const text = () => host.element.textContent ?? "";

/** The error the controls reported first. */
const firstReport = () => onError.mock.calls[0][0] as Error & { detail?: { code: string } };
let statusRead: ReturnType<typeof vi.spyOn>;
let onError: Mock<(error: unknown) => void>;
let onWarning: Mock<(warning: CaptureWarning) => void>;

beforeEach(() => {
  vi.useFakeTimers({ now: START_MS + 5_000 });
  statusRead = vi.spyOn(desktopApi, "getRecordingStatus").mockResolvedValue(null);
  onError = vi.fn();
  onWarning = vi.fn();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  frameStore.clearFrames();
});

async function mount(props: { recordingSupported?: boolean; frames?: boolean } = {}) {
  if (props.frames !== false) await publishFrame();
  await host.render(<CaptureControls sessionId="7" serial="R7X2-0001" recordingSupported={props.recordingSupported ?? true} onError={onError} onWarning={onWarning} />);
}

/** The controls beside the log panel, wired to the page's notices as the shell wires them. */
function WithLog() {
  const { localNotices, reportError, reportCaptureWarning } = useNotices();
  return (
    <>
      <CaptureControls sessionId="7" serial="R7X2-0001" recordingSupported onError={reportError} onWarning={reportCaptureWarning} />
      <LogsPanel logs={localNotices} open setOpen={() => {}} onClear={() => {}} onExport={() => {}} exporting={false} />
    </>
  );
}

describe("the capture buttons", () => {
  it("stay disabled until the session's first frame arrives", async () => {
    await mount({ frames: false });
    expect([snapshotButton().disabled, recordButton().disabled]).toEqual([true, true]);
    await publishFrame();
    expect([snapshotButton().disabled, recordButton().disabled]).toEqual([false, false]);
  });

  it("keep an unsupported record button disabled while idle, but let a running recording stop", async () => {
    statusRead.mockResolvedValue(status());
    await mount({ recordingSupported: false });
    expect(recordButton().disabled).toBe(false);
    expect(recordButton().getAttribute("aria-label")).toBe("Stop recording");
    expect(recordButton().getAttribute("aria-pressed")).toBe("true");
    statusRead.mockResolvedValue(null);
    await advance(1000);
    expect(recordButton().getAttribute("aria-label")).toBe("Start recording");
    expect(recordButton().disabled).toBe(true);
  });

  it("ignore a second press while a snapshot or a start is pending", async () => {
    const snap = deferred<SnapshotResult | null>();
    const start = deferred<RecordingStatus | null>();
    const chooseSnapshot = vi.spyOn(desktopApi, "chooseSnapshot").mockReturnValue(snap.promise);
    const chooseRecording = vi.spyOn(desktopApi, "chooseRecording").mockReturnValue(start.promise);
    await mount();
    const snapshot = snapshotButton();
    const record = recordButton();
    await click(snapshot);
    await click(record);
    expect(snapshot.getAttribute("aria-label")).toBe("Saving…");
    expect(record.getAttribute("aria-label")).toBe("Starting the recording…");
    expect(text()).toContain("Starting the recording…");
    // Disabled buttons swallow clicks; call the handlers the way a racing event would.
    snapshot.disabled = false;
    record.disabled = false;
    await click(snapshot);
    await click(record);
    expect([chooseSnapshot.mock.calls.length, chooseRecording.mock.calls.length]).toEqual([1, 1]);
    await act(async () => {
      snap.resolve({ path: "/home/user/Downloads/lumiquart-snapshot-9", frameSetId: "9", files: [] });
      start.resolve(status());
    });
    expect(text()).toContain("Recording to /home/user/Downloads/take.mcap");
  });
});

describe("the recording status loop", () => {
  it("reads at once, then every 1000 ms only while the recording is active", async () => {
    await mount();
    expect(statusRead).toHaveBeenCalledTimes(1);
    await advance(3000);
    expect(statusRead).toHaveBeenCalledTimes(1);
    vi.spyOn(desktopApi, "chooseRecording").mockResolvedValue(status());
    statusRead.mockResolvedValue(status({ writtenFrameSets: "40" }));
    await click(recordButton());
    await advance(1000);
    expect(statusRead).toHaveBeenCalledTimes(2);
    await advance(1000);
    expect(statusRead).toHaveBeenCalledTimes(3);
    expect(text()).toContain("40 written");
    expect(text()).toContain("00:00:10");
    expect(text()).not.toContain("dropped");
    statusRead.mockResolvedValue(status({ writtenFrameSets: "41", droppedFrameSets: "3" }));
    await advance(1000);
    expect(text()).toContain("41 written · 3 dropped");
  });

  it("skips reads while a stop is pending and drops an answer that raced with a start", async () => {
    const racing = deferred<RecordingStatus | null>();
    statusRead.mockReturnValueOnce(racing.promise);
    const start = deferred<RecordingStatus | null>();
    vi.spyOn(desktopApi, "chooseRecording").mockReturnValue(start.promise);
    await mount();
    await click(recordButton());
    // The first read answers "active, 99 written" after the start began: dropped.
    await act(async () => racing.resolve(status({ writtenFrameSets: "99" })));
    expect(text()).not.toContain("99 written");
    await act(async () => start.resolve(status({ writtenFrameSets: "1" })));
    expect(text()).toContain("1 written");

    const stop = deferred<RecordingStatus | null>();
    vi.spyOn(desktopApi, "stopRecording").mockReturnValue(stop.promise);
    statusRead.mockResolvedValue(status());
    const reads = statusRead.mock.calls.length;
    await click(recordButton());
    await advance(3000);
    expect(statusRead).toHaveBeenCalledTimes(reads);
    await act(async () => stop.resolve(status({ active: false })));
    expect(text()).toContain("Recording saved to /home/user/Downloads/take.mcap");
  });

  it("reports a backend-ended recording's error once, as a plain error", async () => {
    statusRead.mockResolvedValue(status());
    await mount();
    statusRead.mockResolvedValue(status({ active: false, error: "disk full" }));
    await advance(1000);
    expect(onError).toHaveBeenCalledTimes(1);
    const reported = firstReport();
    expect(reported).toBeInstanceOf(Error);
    expect(reported).not.toBeInstanceOf(DesktopBoundaryError);
    expect(reported.message).toBe("disk full");
    expect(recordButton().getAttribute("aria-label")).toBe("Start recording");
    // Idle: the loop no longer reads, and the same error would not be told twice.
    await advance(3000);
    expect(onError).toHaveBeenCalledTimes(1);
  });

  it("keeps counting from the previous start when an active status lacks its start time", async () => {
    statusRead.mockResolvedValue(status());
    await mount();
    expect(text()).toContain("00:00:05");
    statusRead.mockResolvedValue(status({ startedAtUnixMs: undefined }));
    await advance(2000);
    expect(text()).toContain("00:00:07");
  });

  it("reports a failed read and goes on", async () => {
    statusRead.mockRejectedValue(new DesktopBoundaryError({ code: "RECORDING_SESSION_REPLACED", severity: "error", subsystem: "record", retryable: false, messageKey: "errors.recordingFailed", actionKey: null, context: {}, raw: "replaced" }));
    await mount();
    expect(firstReport().detail?.code).toBe("RECORDING_SESSION_REPLACED");
    expect(snapshotButton().disabled).toBe(false);
  });
});

describe("the record flow", () => {
  it("confirms a start with the destination for 5000 ms, then a stop with the saved path", async () => {
    vi.spyOn(desktopApi, "chooseRecording").mockResolvedValue(status());
    await mount();
    statusRead.mockResolvedValue(status());
    await click(recordButton());
    expect(desktopApi.chooseRecording).toHaveBeenCalledWith("7", "R7X2-0001");
    expect(host.element.querySelector("[data-kind=recordingStarted]")?.textContent).toBe("Recording to /home/user/Downloads/take.mcap");
    await advance(4999);
    expect(host.element.querySelector(".capture-confirmation")).not.toBeNull();
    await advance(1);
    expect(host.element.querySelector(".capture-confirmation")).toBeNull();
    vi.spyOn(desktopApi, "stopRecording").mockResolvedValue(status({ active: false }));
    await click(recordButton());
    expect(host.element.querySelector("[data-kind=recording]")?.textContent).toBe("Recording saved to /home/user/Downloads/take.mcap");
  });

  it.each([
    {
      what: "a recording",
      warning: "recording written to /home/user/Downloads/take.mcap, but it may not be on disk yet: cannot sync directory of /home/user/Downloads/take.mcap: Input/output error (os error 5)",
      answer(warning: string) {
        statusRead.mockResolvedValue(status());
        vi.spyOn(desktopApi, "stopRecording").mockResolvedValue(status({ active: false, warning }));
      },
      press: recordButton,
      confirmation: ["recording", "Recording saved to /home/user/Downloads/take.mcap"],
      log: ["RECORDING_NOT_ON_DISK", "Recording saved, but it may not be on disk yet"],
    },
    {
      what: "a snapshot",
      warning: "snapshot written to /home/user/Downloads/frame_set_9, but it may not be on disk yet: cannot sync /home/user/Downloads: Input/output error (os error 5)",
      answer(warning: string) {
        vi.spyOn(desktopApi, "chooseSnapshot").mockResolvedValue({ path: "/home/user/Downloads/frame_set_9", frameSetId: "9", files: [], warning });
      },
      press: snapshotButton,
      confirmation: ["snapshot", "Saved to /home/user/Downloads/frame_set_9"],
      log: ["SNAPSHOT_NOT_ON_DISK", "Snapshot saved, but it may not be on disk yet"],
    },
  ])("confirm $what whose folder could not be flushed as saved and log its warning as a warning", async ({ warning, answer, press, confirmation, log }) => {
    answer(warning);
    await publishFrame();
    await host.render(<WithLog />);
    await click(press());
    expect(host.element.querySelector(`[data-kind=${confirmation[0]}]`)?.textContent).toBe(confirmation[1]);
    const lines = [...host.element.querySelectorAll(".log-line")];
    expect(lines.map((line) => [line.getAttribute("data-severity"), line.getAttribute("data-subsystem"), ...[".log-code", ".log-summary", ".log-raw"].map((part) => line.querySelector(part)?.textContent)])).toEqual([
      ["warning", "record", log[0], log[1], warning],
    ]);
  });

  it("shows no confirmation for a stop answered with null", async () => {
    statusRead.mockResolvedValue(status());
    vi.spyOn(desktopApi, "stopRecording").mockResolvedValue(null);
    await mount();
    await click(recordButton());
    expect(host.element.querySelector(".capture-confirmation")).toBeNull();
    expect(recordButton().getAttribute("aria-label")).toBe("Start recording");
  });

  it.each([
    ["a thrown failure", () => Promise.reject(new Error("no space")), "no space"],
    ["an inactive answer with an error", () => Promise.resolve(status({ active: false, error: "encoder refused" })), "encoder refused"],
  ])("leaves the controls idle after %s and reports it", async (_case, answer, message) => {
    vi.spyOn(desktopApi, "chooseRecording").mockImplementation(answer);
    await mount();
    await click(recordButton());
    expect(firstReport().message).toBe(message);
    expect(recordButton().getAttribute("aria-label")).toBe("Start recording");
    expect(recordButton().disabled).toBe(false);
    expect(host.element.querySelector(".capture-status, .capture-confirmation")).toBeNull();
  });

  it("confirms a snapshot with its path and reports a failed one", async () => {
    vi.spyOn(desktopApi, "chooseSnapshot").mockResolvedValueOnce({ path: "/home/user/Downloads/lumiquart-snapshot-9", frameSetId: "9", files: [] });
    await mount();
    await click(snapshotButton());
    expect(desktopApi.chooseSnapshot).toHaveBeenCalledWith("7");
    expect(text()).toContain("Saved to /home/user/Downloads/lumiquart-snapshot-9");
    vi.spyOn(desktopApi, "chooseSnapshot").mockRejectedValueOnce(new Error("busy"));
    await click(snapshotButton());
    expect(firstReport().message).toBe("busy");
    expect(snapshotButton().disabled).toBe(false);
  });
});
