// The station side of the mock backend behaves like the backend's stub source:
// it touches no arm, refuses station commands with its coded reasons, and
// keeps only the serial port the user picked and the configuration path.

import { reject } from "./commandErrors";

type Handler = (args: Record<string, unknown>) => unknown;

const STUB_EVIDENCE = "the mock backend simulates no arm";
const probeRefusal = "This source has no arm to probe: the stub source touches no hardware, so there is no online evidence";

function stationError(code: string, error: string) {
  return { ok: false, code, error, detail: null };
}

export function stationCommands() {
  let configPath = "/home/user/lumiquart/scripts/config.kelmor.toml";
  let currentPort = "";
  const ports = [
    {
      path: "/dev/ttyACM0",
      kind: "usbAcm",
      vendorId: 0x2e8a,
      productId: 0x000a,
      manufacturer: "Kelmor",
      product: "Kelmor arm controller",
      serialNumber: "E66138935F2B",
      driver: "cdc_acm",
    },
  ];
  const listing = () => ({ configPath, currentPort, configBaselineMm: 50.2, ports, note: null });

  const snapshot = () => ({
    captured: 0,
    deploy: { line: "", state: "idle" },
    device: { line: "No device detected: probe automatically when the window opens", readiness: null },
    index: 0,
    label: "",
    log: [],
    manual: { pending: false, released: false, seconds_left: null },
    message: 'Idle: mount the device on the arm, then press "Start calibration"',
    movement: "",
    panes: {
      depth: { available: false, reason: null },
      left: { available: false, reason: null },
      right: { available: false, reason: null },
    },
    pose: "",
    poses: { columns: ["Pose", "j1", "j2", "j3", "j4", "j5", "j6"], rows: [] },
    primary: { action: "start", enabled: true, label: "Start calibration" },
    progress: "0 poses in total",
    readout: `(Arm readout unavailable: ${STUB_EVIDENCE})`,
    result: { line: 'None yet (press "Start calibration")', ok: false, run_dir: "" },
    speed: { exact_speed: 400, move_speed: 300, park_speed: 300, park_time_ms: 800 },
    state: "IDLE",
    state_label: "Idle",
    total: 0,
    view: { depth: false, mode: "stereo", pair: false },
  });

  const handlers: Record<string, Handler> = {
    load_station_config: (args) => {
      const path = String(args.path ?? "");
      if (!path.endsWith(".toml")) return stationError("station_config", `${path} is not a station configuration (.toml)`);
      configPath = path;
      return { ok: true, result: { configPath } };
    },
    list_station_serial_ports: () => ({ ok: true, result: listing() }),
    set_station_serial_port: (args) => {
      const port = String(args.port ?? "");
      if (!ports.some((known) => known.path === port)) return stationError("serial_port", `${port} is not a listed serial port`);
      currentPort = port;
      return { ok: true, result: listing() };
    },
    station_status: () => ({
      source: "stub",
      capability: { available: false, simulated: true, evidence: STUB_EVIDENCE },
      reason: null,
    }),
    probe_station_arm: () => stationError("source_unavailable", probeRefusal),
    station_snapshot: () => snapshot(),
    station_command: (args) => {
      const name = String(args.name ?? "");
      return stationError(
        "source_unavailable",
        `Command "${name}" is unavailable: this is a simulated source (the station state machine is not wired to it yet; real hardware is unverified too)`,
      );
    },
    station_frame: (args) =>
      stationError("frame_unavailable", `${String(args.pane ?? "")} pane unavailable: this source has no camera frame right now`),
    detect_station_chessboard: () => ({ ok: false, error: "no chessboard found in the left eye" }),
    station_calibration_summary: () => ({
      ok: true,
      result: { baselineMm: null, finishedUnixS: null, runDir: null, note: "no successful calibration run yet" },
    }),
    upload_calibration_package: () => reject("board deployment is not simulated"),
    list_calibration_backups: () => [],
    restore_calibration: () => reject("board deployment is not simulated"),
  };
  return { handlers };
}
