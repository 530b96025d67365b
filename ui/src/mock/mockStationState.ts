// A small calibration station for the mock backend: a pose table, the run
// states, a manual window, axis edits with clamping and walk answers, pose and
// group edits, the picture mode and a deployment that finishes over a few
// polls. Its snapshots have the shape the real station sends.

export interface MockPoseRow {
  label: string;
  movement: string;
  pose: string;
  cells: string[];
  status: string;
  running: boolean;
}

type State = "IDLE" | "RUNNING" | "COMPUTING" | "TEACHING" | "MANUAL";
type Reply = { ok: true; result?: unknown } | { ok: false; code: string; error: string; detail: null };

const JOINTS = ["j1", "j2", "j3", "j4", "j5", "j6"];
const RANGE: [number, number] = [-1000, 1000];
const DEPLOY_POLLS = 3;

const refuse = (code: string, error: string): Reply => ({ ok: false, code, error, detail: null });

function startingRows(): MockPoseRow[] {
  const row = (movement: string, pose: string, cells: number[]): MockPoseRow => ({
    label: `${movement}/${pose}`,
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

export function mockStation() {
  let state: State = "IDLE";
  let rows = startingRows();
  let viewMode: "stereo" | "depth" = "stereo";
  let runQueue: string[] = [];
  let autoUpload = true;
  let result = { ok: false, line: 'None yet (press "Start calibration")', run_dir: "" };
  let deploy = { state: "idle", line: "" };
  let deployPolls = 0;
  const manual = { released: false, seconds_left: null as number | null, pending: false };
  const log: string[] = [];

  const note = (line: string) => {
    log.push(line);
    if (log.length > 200) log.shift();
  };
  const find = (movement: unknown, pose: unknown) => rows.find((row) => row.movement === movement && row.pose === pose);

  function startDeploy() {
    deploy = { state: "deploying", line: "uploading the calibration to the board" };
    deployPolls = DEPLOY_POLLS;
  }

  // The station moves on between polls: one pose per poll while running, one
  // poll computing, a few polls deploying.
  function advance() {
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
    const primary = running
      ? { action: "wait", label: "Calibrating…", enabled: false }
      : { action: "start", label: "Start calibration", enabled: true };
    const labels: Record<State, string> = {
      IDLE: "Idle",
      RUNNING: "Running",
      COMPUTING: "Computing",
      TEACHING: "Teaching",
      MANUAL: "Manual",
    };
    return {
      state,
      state_label: labels[state],
      primary,
      progress: result.line,
      message: running ? "Calibrating: keep the board still" : 'Idle: mount the device on the arm, then press "Start calibration"',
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
      manual: { ...manual },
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
    if (!row) return refuse("pose_unknown", `no pose ${String(args.movement)}/${String(args.pose)}`);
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
    if (state === "RUNNING" || state === "COMPUTING") return { label: row.label, requested: "refused", reason: "a run is in progress" };
    return { label: row.label, requested: "moving", reason: "" };
  }

  const commands: Record<string, (args: Record<string, unknown>) => Reply> = {
    start: (args) => {
      if (state === "RUNNING" || state === "COMPUTING") return refuse("station_busy", "a run is already in progress");
      if (args.teach === true) {
        state = "TEACHING";
        note("teach position: arm at the board");
        return { ok: true };
      }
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
      state = "IDLE";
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
    set_view_mode: (args) => {
      if (args.mode !== "stereo" && args.mode !== "depth") return refuse("view_mode", `unknown picture ${String(args.mode)}`);
      viewMode = args.mode;
      return { ok: true };
    },
    set_axis: (args) => setAxis(args, false),
    nudge_to: (args) => {
      if (args.walk !== true) return setAxis(args, true);
      const row = find(args.movement, args.pose);
      if (!row) return refuse("pose_unknown", `no pose ${String(args.movement)}/${String(args.pose)}`);
      return { ok: true, result: { walk: walkTo(row) } };
    },
    add_pose: (args) => {
      const pose = String(args.pose ?? "").trim();
      const source = find(args.movement, args.from);
      if (pose === "") return refuse("pose_name", "the pose needs a name");
      if (!source) return refuse("pose_unknown", `no pose ${String(args.movement)}/${String(args.from)} to copy`);
      if (find(args.movement, pose)) return refuse("pose_exists", `${source.movement}/${pose} already exists`);
      const at = rows.lastIndexOf(rows.filter((row) => row.movement === source.movement).at(-1) as MockPoseRow);
      const added = { ...source, label: `${source.movement}/${pose}`, pose, cells: [...source.cells], status: "", running: false };
      rows = [...rows.slice(0, at + 1), added, ...rows.slice(at + 1)];
      return { ok: true };
    },
    delete_pose: (args) => {
      const row = find(args.movement, args.pose);
      if (!row) return refuse("pose_unknown", `no pose ${String(args.movement)}/${String(args.pose)}`);
      rows = rows.filter((other) => other !== row);
      return { ok: true };
    },
    clone_movement: (args) => {
      const name = String(args.name ?? "").trim();
      const source = rows.filter((row) => row.movement === args.source);
      if (name === "") return refuse("movement_name", "the group needs a name");
      if (source.length === 0) return refuse("movement_unknown", `no group ${String(args.source)}`);
      if (rows.some((row) => row.movement === name)) return refuse("movement_exists", `group ${name} already exists`);
      rows = [...rows, ...source.map((row) => ({ ...row, movement: name, label: `${name}/${row.pose}`, status: "", running: false }))];
      return { ok: true };
    },
  };

  return {
    snapshot,
    command(name: string, args: Record<string, unknown>): Reply {
      const run = commands[name];
      return run ? run(args) : refuse("unknown_command", `Command "${name}" is not simulated`);
    },
  };
}
