// A complete station snapshot as the station sends it, for tests to vary.
export function sampleSnapshot(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    state: "IDLE",
    state_label: "Idle",
    primary: { action: "start", label: "Start", enabled: true },
    progress: "",
    message: "",
    index: 0,
    total: 2,
    label: "",
    movement: "",
    pose: "",
    captured: 0,
    result: { ok: false, line: "", run_dir: "" },
    deploy: { state: "idle", line: "" },
    speed: { move_speed: 300, park_speed: 300, park_time_ms: 800, exact_speed: 25 },
    device: { line: "arm online", readiness: null },
    readout: "",
    log: [],
    panes: {
      left: { available: true, reason: null },
      right: { available: true, reason: null },
      depth: { available: false, reason: "no calibration" },
    },
    view: { mode: "stereo", pair: true, depth: false },
    manual: { released: false, seconds_left: null, pending: false },
    poses: {
      columns: ["Group"],
      joints: ["j1", "j2", "j3", "j4", "j5", "j6"],
      labels: ["J1", "J2", "J3", "J4", "J5", "J6"],
      rows: [
        { label: "a", movement: "cal", pose: "p1", cells: ["1", "2", "3", "4", "5", "6"], status: "", running: false },
        { label: "b", movement: "cal", pose: "p2", cells: ["1", "2", "3", "4", "5", "6"], status: "", running: false },
      ],
      ranges: { j1: [-100, 100] },
      missing: [],
    },
    ...overrides,
  };
}

export function without(snapshot: Record<string, unknown>, path: string): Record<string, unknown> {
  const copy = structuredClone(snapshot);
  const keys = path.split(".");
  const last = keys.pop() as string;
  const parent = keys.reduce<Record<string, unknown>>((node, key) => node[key] as Record<string, unknown>, copy);
  delete parent[last];
  return copy;
}

/** The sample snapshot with one pose cell's text changed, or with that pose's row gone (text null). */
export function sampleWithCell(label: string, index: number, text: string | null): Record<string, unknown> {
  const snapshot = sampleSnapshot();
  const poses = snapshot.poses as { rows: Array<{ label: string; cells: string[] }> };
  poses.rows = poses.rows.flatMap((row) =>
    row.label !== label ? [row] : text === null ? [] : [{ ...row, cells: row.cells.map((cell, at) => (at === index ? text : cell)) }],
  );
  return snapshot;
}
