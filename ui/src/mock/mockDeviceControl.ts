// The simulated camera's settings over USB vendor control (exposure and the
// on-device depth filters, written and read back) and its USB file service.
import {
  DeviceDepthFilterSettingsSchema,
  ExposureSettingsSchema,
  type DeviceDepthFilterSettings,
  type ExposureSettings,
} from "../api/schemas";
import type { z } from "../api/zod";
import { record, text, type Args } from "./commandArgs";
import { commandError, reject } from "./commandErrors";

export type ChannelSend = (channel: unknown, message: unknown) => void;

const DEFAULT_EXPOSURE: ExposureSettings = {
  aeEnabled: true,
  aeSetpoint: 128,
  shutterUs: 8000,
  againX100: 100,
  dgainX100: 100,
  ispgainX100: 100,
  clamped: false,
};
const DEFAULT_FILTERS: DeviceDepthFilterSettings = {
  confidenceThreshold: 0.5,
  minimumDepthMm: 200,
  maximumDepthMm: 5000,
  spatialFilterDeltaQ4: 64,
};
const UPLOAD_CHUNK = 65536;

/** How the simulated camera behaves across a USB update. */
export interface UpdateKnobs {
  /** Milliseconds between progress messages, so the upload takes time. */
  chunkDelayMs: number;
  /** Device-information queries that fail after an upload while the camera restarts; "never" keeps it away. */
  restartQueries: number | "never";
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function deviceControl(isConnected: (serial: string) => boolean) {
  const knobs: UpdateKnobs = { chunkDelayMs: 50, restartQueries: 0 };
  let restarting: number | "never" = 0;
  const exposure = new Map<string, ExposureSettings>();
  const filters = new Map<string, DeviceDepthFilterSettings>();

  function requireDevice(serial: string): void {
    if (!isConnected(serial)) {
      reject(
        commandError("CONTROL_UNAVAILABLE", "control", "errors.controlUnavailable", `device ${serial} is not connected`, {
          retryable: false,
        }),
      );
    }
  }

  /** Validates, writes and reads back one settings record of a device. */
  function apply<T>(store: Map<string, T>, schema: z.ZodType<T>, what: string) {
    return (args: Args, command: string): T => {
      const request = record(args, "request", command);
      const serial = String(request.serial ?? "");
      requireDevice(serial);
      const parsed = schema.safeParse(request.settings);
      if (!parsed.success) {
        reject(
          commandError("CONTROL_INVALID_SETTINGS", "control", "errors.controlApplyFailed", `${what} are out of range`, {
            retryable: false,
          }),
        );
      }
      store.set(serial, parsed.data);
      return { ...store.get(serial)! };
    };
  }

  function read<T>(store: Map<string, T>, fallback: T) {
    return (args: Args, command: string): T => {
      const serial = text(args, "serial", command);
      requireDevice(serial);
      return { ...(store.get(serial) ?? fallback) };
    };
  }

  const applyExposure = apply(exposure, ExposureSettingsSchema, "exposure settings");
  const applyFilters = apply(filters, DeviceDepthFilterSettingsSchema, "depth filter settings");
  const readExposure = read(exposure, DEFAULT_EXPOSURE);
  const readFilters = read(filters, DEFAULT_FILTERS);

  async function upload(args: Args, command: string, pathKey: string, send: ChannelSend) {
    const serial = text(args, "serial", command);
    const path = text(args, pathKey, command);
    if (serial === "") reject("USB update requires a device serial number: connect a Lumiquart R7X2 first");
    if (!isConnected(serial)) reject(`USB update failed: device ${serial} is not connected`);
    const firmware = pathKey === "packagePath";
    if (firmware && !path.endsWith(".tar.gz")) reject(`USB update failed: ${path} is not a .tar.gz package`);
    const totalBytes = 4 * UPLOAD_CHUNK;
    for (let sentBytes = UPLOAD_CHUNK; sentBytes <= totalBytes; sentBytes += UPLOAD_CHUNK) {
      if (knobs.chunkDelayMs > 0) await pause(knobs.chunkDelayMs);
      send(args.onProgress, { sentBytes, totalBytes });
    }
    restarting = knobs.restartQueries;
    return firmware ? "firmware accepted; the camera restarts" : "calibration accepted; the camera restarts";
  }

  return {
    knobs,
    read_device_exposure: (args: Args) => readExposure(args, "read_device_exposure"),
    apply_device_exposure: (args: Args) => ({ ...applyExposure(args, "apply_device_exposure"), clamped: false }),
    get_device_depth_filters: (args: Args) => readFilters(args, "get_device_depth_filters"),
    apply_device_depth_filters: (args: Args) => applyFilters(args, "apply_device_depth_filters"),
    query_device_info: (args: Args) => {
      const serial = text(args, "serial", "query_device_info");
      if (!isConnected(serial)) reject(`failed to read device info: device ${serial} is not connected`);
      // "never" lasts while the knob says so; a test that sets it back gets its camera back.
      if (restarting === "never" && knobs.restartQueries !== "never") restarting = 0;
      if (restarting === "never" || restarting > 0) {
        if (restarting !== "never") restarting -= 1;
        reject(`failed to read device info: device ${serial} not found`);
      }
      return { firmwareVersion: "1.4.2", calibrationMtime: 1765584000 };
    },
    upload_firmware_usb: (args: Args, send: ChannelSend) => upload(args, "upload_firmware_usb", "packagePath", send),
    upload_calibration_usb: (args: Args, send: ChannelSend) =>
      upload(args, "upload_calibration_usb", "calibrationPackage", send),
  };
}
