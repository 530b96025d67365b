// The station side of the mock backend: a small simulated station
// (mockStationState.ts) behind station_snapshot and station_command, the
// serial port the user picked and the configuration path. A station reply
// with ok false reaches the page as the call's rejection carrying the
// station's error object, as the real backend sends it.

import { reject } from "./commandErrors";
import { mockStation } from "./mockStationState";

type Handler = (args: Record<string, unknown>) => unknown;

const STUB_EVIDENCE = "the mock backend simulates no arm";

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

  const station = mockStation();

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
    // The probe's refusal is an answer, not a rejection, as the backend sends it.
    probe_station_arm: () => station.probeArm(),
    station_snapshot: () => station.snapshot(),
    station_command: (args) => {
      const args_ = typeof args.args === "object" && args.args !== null ? (args.args as Record<string, unknown>) : {};
      const reply = station.command(String(args.name ?? ""), args_);
      return reply.ok ? reply : reject(reply);
    },
    station_frame: (args) =>
      reject(stationError("frame_unavailable", `${String(args.pane ?? "")} pane unavailable: this source has no camera frame right now`)),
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
