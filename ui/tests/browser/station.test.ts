// The station screen in the built page against the mock backend's small
// station: reached from the rail, a calibration run from start to the
// deployment that closes the screen, the board-in-frame check, and the pose
// table, forms and servo card of the Teach mode; both modes drawn in English
// and Chinese.
import { DEFAULT_PREFERENCES, PREFERENCES_KEY } from "../../src/preferences/record";
import { openRig, type BrowserRig } from "./chromium";

// The mock station moves on one step per poll (500 ms); a loaded machine is slower.
vi.setConfig({ testTimeout: 120_000 });

let rig: BrowserRig;

beforeAll(async () => {
  rig = await openRig();
});

afterAll(async () => {
  await rig?.close();
});

type Call = { command: string; args: Record<string, unknown> };
const calls = (command: string): Call[] => rig.server.backend.calls.filter((call) => call.command === command);
const stationCalls = (name: string) => calls("station_command").filter((call) => call.args.name === name).map((call) => call.args.args);
const screen = () => rig.page.locator(".station-view");
const stateLabel = () => rig.page.locator("[data-station-status] strong").textContent();
const workspacePanes = () =>
  rig.page.locator(".workspace [data-pane]").evaluateAll((nodes) => nodes.map((node) => (node as HTMLElement).dataset.pane));
const row = (movement: string, pose: string) => rig.page.locator(`tr[data-movement="${movement}"][data-pose="${pose}"]`);
const rowKeys = () =>
  rig.page.locator("tr[data-movement]").evaluateAll((nodes) => nodes.map((node) => `${(node as HTMLElement).dataset.movement}/${(node as HTMLElement).dataset.pose}`));

/** The detection the real station answers when the board is in view. */
const FOUND = {
  ok: true,
  pattern: { cols: 8, rows: 6 },
  image: { width: 1280, height: 800 },
  corners: [[600.4, 380.2]],
  center: [640.4, 400.6],
  margin_px: 52.49,
};

/** Swaps one of the mock backend's command handlers for the rest of a case; the handler is given the one it replaces. */
function answer(command: string, handler: (before: () => unknown) => unknown): () => void {
  const handlers = (rig.server.backend as unknown as { handlers: Record<string, () => unknown> }).handlers;
  const before = handlers[command];
  handlers[command] = () => handler(before);
  return () => {
    handlers[command] = before;
  };
}

/**
 * Holds the mock station on the first snapshot of a run in progress, as a pose
 * that takes its time would, until the returned release is called: the run
 * moves on one pose per poll and would otherwise finish before a loaded
 * machine gets to look at it. Commands still reach the station meanwhile.
 */
function holdRun(): () => void {
  let held: { state: string } | undefined;
  return answer("station_snapshot", (before) => {
    if (held) return held;
    const snapshot = before() as { state: string };
    if (snapshot.state === "RUNNING") held = snapshot;
    return snapshot;
  });
}

async function load(locale: string) {
  const record = JSON.stringify({ ...DEFAULT_PREFERENCES, locale });
  await rig.page.goto(`${rig.server.pageOrigin}/index.html`);
  await rig.page.evaluate(([key, value]) => localStorage.setItem(key, value), [PREFERENCES_KEY, record]);
  await rig.page.reload();
  await rig.page.locator(".loading-overlay").waitFor({ state: "detached", timeout: 15_000 });
}

/** Selects the camera, as the deployment watch needs a live session to show its depth pane. */
async function connectCamera() {
  await rig.page.locator(".device-trigger").click();
  await rig.page.locator(".device-option").first().click();
  await rig.page.keyboard.press("Escape");
  await expect.poll(() => rig.page.locator(".pelvaron-shell").getAttribute("data-live-status"), { timeout: 15_000 }).toBe("streaming");
}

async function openLog() {
  const header = screen().getByRole("button", { name: /^Log/ });
  if ((await header.getAttribute("aria-expanded")) !== "true") await header.click();
}
const logLines = () => screen().locator(".diagnostics li").allTextContents();

describe("the station screen in Chromium", () => {
  it("opens from the rail's station button", async () => {
    await load("en");
    await connectCamera();
    const station = rig.page.getByRole("button", { name: "Calibration", exact: true });
    const pelvaron = rig.page.getByRole("button", { name: "Pelvaron" });
    expect(await station.getAttribute("aria-pressed")).toBe("false");
    await station.click();
    await screen().waitFor();
    expect(await station.getAttribute("aria-pressed")).toBe("true");
    expect(await pelvaron.getAttribute("aria-pressed")).toBe("false");
    await expect.poll(stateLabel, { timeout: 10_000 }).toBe("Idle");
    expect(await rig.page.locator(".workspace").isVisible()).toBe(false);
    expect(await screen().getByRole("button", { name: "Calibrate" }).getAttribute("aria-pressed")).toBe("true");
    expect(await rig.page.evaluate(() => location.hash)).toBe("");
  });

  it("starts and stops a run, and checks the board in the frame", async () => {
    // Stop lives in the status card, and only while the run is in progress.
    const stop = screen().locator("[data-station-status]").getByRole("button", { name: "Stop" });
    expect(await stop.count()).toBe(0);
    const release = holdRun();
    try {
      await screen().locator("[data-primary=start]").click();
      await stop.click();
      await expect.poll(() => stationCalls("stop")).toEqual([{}]);
    } finally {
      release();
    }
    await expect.poll(stateLabel, { timeout: 10_000 }).toBe("Idle");
    expect(await stop.count()).toBe(0);
    expect(stationCalls("start")).toEqual([{ skip_poses: [], auto_upload: true }]);

    // The mock refuses every detection: the line names the refusal.
    await screen().getByRole("checkbox", { name: /^Automatic calibration/ }).check();
    await screen().getByRole("button", { name: "Teach position" }).click();
    const detection = screen().locator("[data-teach-detection]");
    await expect.poll(() => detection.getAttribute("data-teach-detection"), { timeout: 10_000 }).toBe("missing");
    expect(await detection.textContent()).toBe("Board not found yet: no chessboard found in the left eye");
    expect(await screen().locator("[data-teach-frame]").count()).toBe(1);
    expect(stationCalls("start").at(-1)).toEqual({ auto: true, teach: true });
    // The teach step only walks the arm to the board: the station stays ready to start.
    expect(await stateLabel()).toBe("Idle");

    const restore = answer("detect_station_chessboard", () => FOUND);
    try {
      await expect.poll(() => detection.getAttribute("data-teach-detection"), { timeout: 10_000 }).toBe("found");
      expect(await detection.textContent()).toBe("Board found: center (640, 401) px, minimum margin 52 px.");
      await rig.screenshot("station-calibrate-en");
      await screen().getByRole("checkbox", { name: /^Automatic calibration/ }).uncheck();
      expect(await detection.count()).toBe(0);
      // Counted once the line is gone: on a loaded machine the loop may pass
      // again while the click is still on its way.
      const passes = calls("detect_station_chessboard").length;
      await rig.page.waitForTimeout(1500);
      expect(calls("detect_station_chessboard").length).toBeLessThanOrEqual(passes + 1);
      expect(await detection.count()).toBe(0);
    } finally {
      restore();
    }
    expect(calls("detect_station_chessboard").every((call) => call.args.pattern === "8x6")).toBe(true);
  });

  it("closes itself on a finished deployment and shows the depth pane focused", async () => {
    const before = stationCalls("set_view_mode").length;
    const release = holdRun();
    try {
      await screen().locator("[data-primary=start]").click();
      await expect.poll(stateLabel, { timeout: 10_000 }).toBe("Calibrating");
    } finally {
      release();
    }
    await screen().waitFor({ state: "detached", timeout: 30_000 });
    expect(await rig.page.getByRole("button", { name: "Pelvaron" }).getAttribute("aria-pressed")).toBe("true");
    await expect.poll(workspacePanes, { timeout: 10_000 }).toEqual(["pseudoColor"]);
    expect(stationCalls("set_view_mode").slice(before)).toEqual([{ mode: "depth" }]);
    expect(stationCalls("start").at(-1)).toEqual({ skip_poses: [], auto_upload: true });
  });

  it("edits, walks, deletes and adds poses in Teach mode", async () => {
    await rig.page.getByRole("button", { name: "Calibration", exact: true }).click();
    await screen().getByRole("button", { name: "Teach" }).click();
    expect(await rig.page.evaluate(() => location.hash)).toBe("#teach");
    await expect.poll(rowKeys, { timeout: 10_000 }).toEqual(["near/p1", "near/p2", "far/p1"]);

    // Enter commits the typed count through set_axis; the snapshot then shows it.
    const cell = row("near", "p1").locator("input[data-joint=j2]");
    await cell.fill("150");
    expect(await cell.getAttribute("data-dirty")).toBe("true");
    await cell.press("Enter");
    await expect.poll(() => cell.getAttribute("data-dirty"), { timeout: 10_000 }).toBe("false");
    expect(stationCalls("set_axis")).toEqual([{ movement: "near", pose: "p1", joint: "j2", text: "150" }]);
    await expect.poll(() => cell.inputValue(), { timeout: 10_000 }).toBe("150");

    // Edit-walks-the-arm on: the row walks at once, and a cell edit walks through nudge_to.
    const toggle = row("near", "p2").locator("[data-sync]");
    await toggle.click();
    await expect.poll(() => toggle.getAttribute("data-sync")).toBe("on");
    await expect.poll(() => screen().getByText("Edit-walks-the-arm: walking to near.p2").count(), { timeout: 10_000 }).toBe(1);
    const walked = row("near", "p2").locator("input[data-joint=j1]");
    await walked.fill("2000");
    await walked.press("Enter");
    await expect
      .poll(() => screen().getByText("Saved; the written count is 1000 (clamped to the allowed range).", { exact: false }).count(), { timeout: 10_000 })
      .toBe(1);
    expect(stationCalls("nudge_to")).toEqual([
      { movement: "near", pose: "p2", walk: true },
      { movement: "near", pose: "p2", joint: "j1", text: "2000" },
    ]);

    // Delete asks first: Escape cancels, OK deletes.
    await row("near", "p2").locator("[data-delete]").click();
    await screen().locator('[data-delete-ok="near.p2"]').waitFor();
    await rig.page.keyboard.press("Escape");
    expect(await screen().locator("[data-delete-ok]").count()).toBe(0);
    await row("near", "p2").locator("[data-delete]").click();
    await screen().locator('[data-delete-ok="near.p2"]').click();
    await expect.poll(rowKeys, { timeout: 10_000 }).toEqual(["near/p1", "far/p1"]);
    expect(stationCalls("delete_pose")).toEqual([{ movement: "near", pose: "p2" }]);

    // Add a pose copied from the group's first pose.
    await screen().getByRole("button", { name: "Add a pose…" }).click();
    const poseForm = screen().getByRole("dialog", { name: "Add a pose" });
    await poseForm.getByRole("textbox", { name: "New pose name" }).fill("p3");
    await poseForm.getByRole("button", { name: "Add" }).click();
    await expect.poll(rowKeys, { timeout: 10_000 }).toEqual(["near/p1", "near/p3", "far/p1"]);
    expect(stationCalls("add_pose")).toEqual([{ movement: "near", pose: "p3", from: "p1" }]);

    // Add a group under its default name.
    await screen().getByRole("button", { name: "Add a group…" }).click();
    const groupForm = screen().getByRole("dialog", { name: "Add a pose group" });
    expect(await groupForm.getByRole("textbox", { name: "New group name" }).inputValue()).toBe("near-2");
    await groupForm.getByRole("button", { name: "Add" }).click();
    await expect.poll(rowKeys, { timeout: 10_000 }).toEqual(["near/p1", "near/p3", "far/p1", "near-2/p1", "near-2/p3"]);
    expect(stationCalls("clone_movement")).toEqual([{ source: "near", name: "near-2" }]);
    await rig.screenshot("station-teach-en");
  });

  it("picks the port, rescans, checks the arm and loads a chosen configuration", async () => {
    const servo = screen().locator("[data-station-servo]");
    await servo.getByRole("combobox", { name: "Servo serial port" }).selectOption("/dev/ttyACM0");
    await expect.poll(() => calls("set_station_serial_port").map((call) => call.args)).toEqual([{ port: "/dev/ttyACM0" }]);

    const listings = calls("list_station_serial_ports").length;
    await servo.getByRole("button", { name: "Rescan serial ports" }).click();
    await expect.poll(() => calls("list_station_serial_ports").length).toBe(listings + 1);

    // The arm's report goes to the log; the arm stands where the last cell edit walked it.
    await servo.getByRole("button", { name: "Check arm" }).click();
    await expect.poll(() => calls("probe_station_arm").length).toBe(1);
    const armReport = "Arm online: read joint counts Joint 1=1000 Joint 2=120 Joint 3=-40 Joint 4=0 Joint 5=30 Joint 6=0";

    const chosen = "/home/user/rigs/config.kelmor.toml";
    rig.server.dialogAnswers.open.push(chosen);
    const path = servo.getByRole("textbox", { name: "Config file" });
    await servo.getByRole("button", { name: "Choose…" }).click();
    await expect.poll(() => path.inputValue()).toBe(chosen);
    expect(rig.server.dialogCalls.at(-1)).toMatchObject({
      kind: "open",
      options: { multiple: false, defaultPath: "/home/user/lumiquart/scripts", filters: [{ name: "Station config", extensions: ["toml"] }] },
    });
    await servo.getByRole("button", { name: "Load and apply" }).click();
    await expect.poll(() => calls("load_station_config").map((call) => call.args)).toEqual([{ path: chosen }]);
    await expect
      .poll(() => rig.page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "{}").stationConfigPath, PREFERENCES_KEY))
      .toBe(chosen);

    await openLog();
    await expect
      .poll(logLines, { timeout: 10_000 })
      .toEqual(expect.arrayContaining(["Set [robot].port to /dev/ttyACM0.", armReport, `Loaded ${chosen} and rebuilt the source.`]));
    expect(rig.problems).toEqual([]);
  });

  it("draws both modes in Chinese", async () => {
    await load("zh-CN");
    expect(await rig.page.getAttribute("html", "lang")).toBe("zh-CN");
    await rig.page.locator('[data-rail="station"]').click();
    for (const [mode, name, english, card] of [
      ["calib", "calibrate", "Calibrate", "[data-station-status]"],
      ["teach", "teach", "Teach", "[data-station-poses]"],
    ]) {
      const button = screen().locator(`[data-mode=${mode}]`);
      await button.click();
      await screen().locator(card).waitFor({ timeout: 10_000 });
      expect(await button.getAttribute("aria-pressed")).toBe("true");
      expect(await button.textContent()).not.toBe(english);
      await rig.screenshot(`station-${name}-zh-CN`);
    }
    expect(rig.problems).toEqual([]);
  });
});
