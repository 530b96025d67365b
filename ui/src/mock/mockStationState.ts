// A small calibration station for the mock backend: a pose table, the run
// states, the manual teaching window (release and lock torque, each a job in
// flight for one poll, and the automatic lock once the window has run out),
// the arm check, the teach step, axis edits with clamping and walk answers,
// pose and group edits, the picture mode and a deployment that finishes over a
// few polls. Its snapshots and row labels ("movement.pose") have the shape the
// real station sends.

export interface MockPoseRow {
  label: string;
  movement: string;
  pose: string;
  cells: string[];
  status: string;
  running: boolean;
}

// The teach step holds the arm only while its command runs, so no snapshot shows TEACHING.
type State = "IDLE" | "RUNNING" | "COMPUTING" | "MANUAL";
type Reply = { ok: true; result?: unknown } | { ok: false; code: string; error: string; detail: null };

const JOINTS = ["j1", "j2", "j3", "j4", "j5", "j6"];
const RANGE: [number, number] = [-1000, 1000];
const DEPLOY_POLLS = 3;
const MANUAL_LIMIT_S = 600;
const PARK = [0, 90, -30, 0, 20, 0];

// Who holds the arm, as the station words it in its refusals.
const BUSY_REASON: Record<Exclude<State, "IDLE">, string> = {
  RUNNING: "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it finishes)",
  COMPUTING: "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it finishes)",
  MANUAL:
    "Manual teaching: torque is released and a hand is holding the arm; click Lock torque (back to the safe pose) or wait for the automatic retract",
};
const TORQUE_JOB_REASON = "The arm is in use by this window (handoff or walk in progress); it resumes shortly";

const countsList = (counts: readonly number[]) => `[${counts.join(", ")}]`;
const jointReadout = (counts: readonly number[]) => counts.map((count, index) => `Joint ${index + 1}=${count}`).join(" ");

const refuse = (code: string, error: string): Reply => ({ ok: false, code, error, detail: null });
const labelOf = (movement: string, pose: string) => `${movement}.${pose}`;

function startingRows(): MockPoseRow[] {
  const row = (movement: string, pose: string, cells: number[]): MockPoseRow => ({
    label: labelOf(movement, pose),
    movement,
    pose,
    cells: cells.map(String),
    status: "",
    running: false,
  });
  return [
    row("near", "p1", [0, 120, -40, 0, 30, 0]),
    row("near", "p2", [15, 120, -40, 0, 30, 0]),
    row("far", "p1", [0, 80, -20, 0, 10, 0]),
  ];
}

/** `now` is the station's clock in milliseconds; tests hand in their own. */
export function mockStation(now: () => number = Date.now) {
  let state: State = "IDLE";
  let rows = startingRows();
  let viewMode: "stereo" | "depth" = "stereo";
  let runQueue: string[] = [];
  let autoUpload = true;
  let result = { ok: false, line: 'None yet (press "Start calibration")', run_dir: "" };
  let deploy = { state: "idle", line: "" };
  let deployPolls = 0;
  let manualDeadline: number | null = null;
  // A torque job in flight: shown as pending by one snapshot, done by the next.
  let torqueJob: { kind: "release" | "lock"; shown: boolean } | null = null;
  let armCounts = [...PARK];
  const log: string[] = [];

  const note = (line: string) => {
    log.push(line);
    if (log.length > 200) log.shift();
  };
  const find = (movement: unknown, pose: unknown) => rows.find((row) => row.movement === movement && row.pose === pose);

  function openWindow() {
    manualDeadline = now() + MANUAL_LIMIT_S * 1000;
    state = "MANUAL";
    armCounts = [...PARK];
    note(
      'Torque released (manual teaching window): you can move the arm by hand to the position to record; "Read" and "Record current position" still work.',
    );
  }

  function closeWindow() {
    manualDeadline = null;
    if (state === "MANUAL") state = "IDLE";
    armCounts = [...PARK];
    note(`locked the torque and sent the joint move back to the safe pose (${countsList(PARK)}, sync mode; open loop, no position confirmation)`);
  }

  const secondsLeft = () => (manualDeadline === null ? null : Math.max(0, Math.ceil((manualDeadline - now()) / 1000)));

  // Every arm operation but a lock first ends a window that has run out.
  function retractExpiredWindow() {
    if (manualDeadline === null || now() < manualDeadline) return;
    note(`the manual teaching window hit its limit (${MANUAL_LIMIT_S}s): automatically retract the torque and return to the safe pose`);
    closeWindow();
  }

  /** the refusal of an arm operation while someone else holds the arm */
  function armBusy(operation: string, allowed: readonly State[] = []): Reply | null {
    if (torqueJob !== null) return refuse("arm_busy", `cannot ${operation} right now: ${TORQUE_JOB_REASON}`);
    if (state === "IDLE" || allowed.includes(state)) return null;
    return refuse("arm_busy", `cannot ${operation} right now: ${BUSY_REASON[state]}`);
  }

  function startDeploy() {
    deploy = { state: "deploying", line: "uploading the calibration to the board" };
    deployPolls = DEPLOY_POLLS;
  }

  // The station moves on between polls: one pose per poll while running, one
  // poll computing, a few polls deploying.
  function advance() {
    if (torqueJob?.shown) {
      if (torqueJob.kind === "release") openWindow();
      else closeWindow();
      torqueJob = null;
    }
    if (state === "RUNNING") {
      rows = rows.map((row) => ({ ...row, running: false }));
      const next = runQueue.shift();
      if (next === undefined) {
        state = "COMPUTING";
      } else {
        rows = rows.map((row) => (row.label === next ? { ...row, running: true, status: `Captured ${next}` } : row));
        note(`captured ${next}`);
      }
    } else if (state === "COMPUTING") {
      state = "IDLE";
      result = { ok: true, line: "calibration finished: baseline 50.213 mm", run_dir: "/tmp/station-run-1" };
      note(result.line);
      if (autoUpload) startDeploy();
    } else if (deploy.state === "deploying" && --deployPolls <= 0) {
      deploy = { state: "done", line: "calibration loaded on the board" };
      note(deploy.line);
    }
  }

  function snapshot() {
    advance();
    const running = state === "RUNNING" || state === "COMPUTING";
    const seconds = secondsLeft();
    const primary = running
      ? { action: "wait", label: "Calibrating", enabled: false }
      : { action: "start", label: "Start calibration", enabled: state === "IDLE" && torqueJob === null };
    const labels: Record<State, string> = {
      IDLE: "Idle",
      RUNNING: "Calibrating",
      COMPUTING: "Computing",
      MANUAL: "Manual teaching",
    };
    const messages: Record<State, string> = {
      IDLE: 'Idle: mount the device on the arm, then press "Start calibration"',
      RUNNING: "Calibrating: keep the board still",
      COMPUTING: "Calibrating: keep the board still",
      MANUAL: `Manual teaching: torque is released, ${seconds ?? 0} seconds left before it retracts automatically and parks; please hold the arm`,
    };
    const pending = torqueJob !== null;
    if (torqueJob) torqueJob.shown = true;
    return {
      state,
      state_label: labels[state],
      primary,
      progress: result.line,
      message: messages[state],
      index: rows.length - runQueue.length,
      total: rows.length,
      label: "",
      movement: "",
      pose: "",
      captured: rows.filter((row) => row.status.startsWith("Captured")).length,
      result,
      deploy,
      speed: { move_speed: 300, park_speed: 300, park_time_ms: 800, exact_speed: 25 },
      device: { line: "arm online (mock)", readiness: null },
      readout: "",
      log: [...log],
      panes: {
        left: { available: true, reason: null },
        right: { available: true, reason: null },
        depth: { available: result.ok, reason: result.ok ? null : "no calibration yet" },
      },
      view: { mode: viewMode, pair: true, depth: result.ok },
      manual: { released: manualDeadline !== null, seconds_left: seconds, pending },
      poses: {
        columns: ["Group"],
        joints: JOINTS,
        labels: JOINTS.map((joint) => joint.toUpperCase()),
        rows: rows.map((row) => ({ ...row, cells: [...row.cells] })),
        ranges: Object.fromEntries(JOINTS.map((joint) => [joint, [...RANGE]])),
        missing: [],
      },
    };
  }

  function setAxis(args: Record<string, unknown>, walk: boolean): Reply {
    const row = find(args.movement, args.pose);
    if (!row) return refuse("pose_unknown", `no pose ${labelOf(String(args.movement), String(args.pose))}`);
    const index = JOINTS.indexOf(String(args.joint));
    if (index < 0) return refuse("joint_unknown", `no joint ${String(args.joint)}`);
    const requested = Number(String(args.text ?? "").trim());
    if (String(args.text ?? "").trim() === "" || !Number.isFinite(requested))
      return refuse("axis_text", `"${String(args.text)}" is not a number`);
    const after = Math.round(Math.min(RANGE[1], Math.max(RANGE[0], requested)));
    const before = Number(row.cells[index]);
    row.cells[index] = String(after);
    note(`${row.label} ${String(args.joint)} = ${after}`);
    return {
      ok: true,
      result: {
        after,
        before,
        delta: after - before,
        requested,
        joint: String(args.joint),
        clamped: after !== requested,
        changed: after !== before,
        reloaded: true,
        ...(walk ? { walk: walkTo(row) } : {}),
      },
    };
  }

  function walkTo(row: MockPoseRow) {
    retractExpiredWindow();
    const refused = armBusy("walk here");
    if (refused && !refused.ok) return { label: row.label, requested: "refused", reason: refused.error };
    armCounts = row.cells.map(Number);
    return { label: row.label, requested: "moving", reason: "" };
  }

  // The teach step walks the arm to the first group's center pose and answers
  // once it is there: like the real station, it never leaves IDLE, so the run
  // can start right after it. A small table without a center pose walks to the
  // group's first pose instead.
  function teachStep(args: Record<string, unknown>): Reply {
    if (args.auto !== true)
      return refuse("invalid_args", "the teach step only makes sense in automatic calibration mode: teach must be given together with auto");
    const first = rows[0];
    if (first === undefined)
      return refuse("station_auto_poses_incomplete", "The config has no movement group: automatic calibration has no nearest position to walk to");
    const target = find(first.movement, "center") ?? first;
    armCounts = target.cells.map(Number);
    note(`'Start calibration' teach step: sent a joint move to ${target.label} and waited out the estimated travel + settle`);
    return { ok: true, result: { teach: true, movement: target.movement, pose: target.pose, counts: [...armCounts] } };
  }

  const commands: Record<string, (args: Record<string, unknown>) => Reply> = {
    start: (args) => {
      retractExpiredWindow();
      const refused = armBusy("start calibration");
      if (refused) return refused;
      if (args.teach === true) return teachStep(args);
      const skip = Array.isArray(args.skip_poses) ? args.skip_poses.map(String) : [];
      runQueue = rows.map((row) => row.label).filter((label) => !skip.includes(label));
      autoUpload = args.auto_upload !== false;
      rows = rows.map((row) => ({ ...row, status: "" }));
      result = { ok: false, line: "", run_dir: "" };
      deploy = { state: "idle", line: "" };
      state = "RUNNING";
      note(`run started with ${runQueue.length} poses`);
      return { ok: true };
    },
    continue: (args) => commands.start(args),
    stop: () => {
      // A hand holding the arm is not a run: stop leaves the manual window alone.
      if (state !== "MANUAL") state = "IDLE";
      runQueue = [];
      rows = rows.map((row) => ({ ...row, running: false }));
      note("stopped");
      return { ok: true };
    },
    deploy: () => {
      if (!result.ok) return refuse("no_result", "no finished calibration to upload");
      startDeploy();
      return { ok: true };
    },
    release_torque: () => {
      retractExpiredWindow();
      if (manualDeadline !== null) {
        note("Manual teaching in progress: the torque is already released, nothing to do");
        return { ok: true };
      }
      const refused = armBusy("release torque");
      if (refused) return refused;
      note(`walk to the safe pose once before releasing torque: park ${countsList(PARK)} (sync mode).`);
      torqueJob = { kind: "release", shown: false };
      return { ok: true };
    },
    lock_torque: () => {
      const refused = armBusy("lock torque", ["MANUAL"]);
      if (refused) return refused;
      torqueJob = { kind: "lock", shown: false };
      return { ok: true };
    },
    set_view_mode: (args) => {
      if (args.mode !== "stereo" && args.mode !== "depth") return refuse("view_mode", `unknown picture ${String(args.mode)}`);
      viewMode = args.mode;
      return { ok: true };
    },
    set_axis: (args) => setAxis(args, false),
    nudge_to: (args) => {
      if (args.walk !== true) return setAxis(args, true);
      const row = find(args.movement, args.pose);
      if (!row) return refuse("pose_unknown", `no pose ${labelOf(String(args.movement), String(args.pose))}`);
      return { ok: true, result: { walk: walkTo(row) } };
    },
    add_pose: (args) => {
      const pose = String(args.pose ?? "").trim();
      const source = find(args.movement, args.from);
      if (pose === "") return refuse("pose_name", "the pose needs a name");
      if (!source) return refuse("pose_unknown", `no pose ${labelOf(String(args.movement), String(args.from))} to copy`);
      if (find(args.movement, pose)) return refuse("pose_exists", `${labelOf(source.movement, pose)} already exists`);
      const at = rows.lastIndexOf(rows.filter((row) => row.movement === source.movement).at(-1) as MockPoseRow);
      const added = { ...source, label: labelOf(source.movement, pose), pose, cells: [...source.cells], status: "", running: false };
      rows = [...rows.slice(0, at + 1), added, ...rows.slice(at + 1)];
      return { ok: true };
    },
    delete_pose: (args) => {
      const row = find(args.movement, args.pose);
      if (!row) return refuse("pose_unknown", `no pose ${labelOf(String(args.movement), String(args.pose))}`);
      rows = rows.filter((other) => other !== row);
      return { ok: true };
    },
    clone_movement: (args) => {
      const name = String(args.name ?? "").trim();
      const source = rows.filter((row) => row.movement === args.source);
      if (name === "") return refuse("movement_name", "the group needs a name");
      if (source.length === 0) return refuse("movement_unknown", `no group ${String(args.source)}`);
      if (rows.some((row) => row.movement === name)) return refuse("movement_exists", `group ${name} already exists`);
      rows = [...rows, ...source.map((row) => ({ ...row, movement: name, label: labelOf(name, row.pose), status: "", running: false }))];
      return { ok: true };
    },
  };

  // The "Check arm" action: a read of the arm's counts, allowed while a hand holds it.
  function probeArm(): Reply {
    retractExpiredWindow();
    const refused = armBusy("read the current pose", ["MANUAL"]);
    if (refused) return refused;
    const line = `Arm online: read joint counts ${jointReadout(armCounts)}`;
    note(`'Check arm': ${line} (AT32 cache, not a statement about the motion that just finished)`);
    return { ok: true, result: { online: true, line } };
  }

  return {
    snapshot,
    probeArm,
    command(name: string, args: Record<string, unknown>): Reply {
      const run = commands[name];
      return run ? run(args) : refuse("unknown_command", `Command "${name}" is not simulated`);
    },
  };
}
