// What the page shows before the backend answered, and what the bootstrap
// answers when the page runs in a plain browser without the desktop runtime.
import type { BootstrapInfo, DeviceRecord, StreamProfileRecord, SupportStatus } from "./schemas";

export const EMPTY_BOOTSTRAP: BootstrapInfo = Object.freeze({
  fixture: false,
  runtimeCapabilities: { preview: false, recording: false, deviceControl: false },
  devices: [],
  profiles: [],
  diagnostics: [],
});

const FIXTURE_SERIAL = "KVZ0123456789ABCDEF";

const supported: SupportStatus = { supported: true, reason: null };
const refused = (reason: string): SupportStatus => ({ supported: false, reason });
const NEEDS_DEPTH_PRIMARY = refused("point cloud requires a Depth16 primary profile");
const ROLE_UNSUPPORTED = refused("stream role is not supported by the current strict session");

const fixtureDevice: DeviceRecord = {
  id: `usb:3-2:${FIXTURE_SERIAL}`,
  serial: FIXTURE_SERIAL,
  model: "Lumiquart R7X2",
  usbIdentity: "7c3e:4301",
  firmware: null,
  state: "available",
  backend: "fixture",
  controlTransport: "unavailable",
  depthFilterControlAvailable: false,
};

function infrared(profileIndex: number, streamId: number, stream: string): StreamProfileRecord {
  return {
    deviceSerial: FIXTURE_SERIAL,
    profileIndex,
    streamId,
    stream,
    formatId: 2,
    width: 640,
    height: 480,
    fps: 30,
    strideBytes: 0,
    compressed: true,
    nativeFormat: "MJPG",
    nativeDescription: "Motion-JPEG",
    format: "MJPEG_GRAY8",
    previewSupport: supported,
    pointCloudSupport: NEEDS_DEPTH_PRIMARY,
    recordSupport: supported,
    intrinsics: null,
  };
}

const fixtureProfiles: StreamProfileRecord[] = [
  {
    deviceSerial: FIXTURE_SERIAL,
    profileIndex: 0,
    streamId: 1,
    stream: "DEPTH",
    formatId: 1,
    width: 640,
    height: 384,
    fps: 15,
    strideBytes: 1280,
    compressed: false,
    nativeFormat: "Y16",
    nativeDescription: "16-bit Greyscale",
    format: "DEPTH16_LE",
    previewSupport: supported,
    pointCloudSupport: refused("native calibration is unavailable in the UI fixture"),
    recordSupport: supported,
    intrinsics: null,
  },
  infrared(1, 2, "LEFT_IR"),
  infrared(2, 3, "RIGHT_IR"),
  {
    deviceSerial: FIXTURE_SERIAL,
    profileIndex: 3,
    streamId: 99,
    stream: "VENDOR_AUX",
    formatId: 42,
    width: 16,
    height: 16,
    fps: 1,
    strideBytes: 32,
    compressed: false,
    nativeFormat: "VND0",
    nativeDescription: "Vendor auxiliary stream",
    format: "UNKNOWN",
    previewSupport: ROLE_UNSUPPORTED,
    pointCloudSupport: NEEDS_DEPTH_PRIMARY,
    recordSupport: ROLE_UNSUPPORTED,
    intrinsics: null,
  },
];

/** A fresh copy each time, so no view can alter what the next caller gets. */
export function fixtureBootstrap(): BootstrapInfo {
  return structuredClone({
    fixture: true,
    runtimeCapabilities: { preview: false, recording: false, deviceControl: false },
    devices: [fixtureDevice],
    profiles: fixtureProfiles,
    diagnostics: [
      {
        id: "fixture-1",
        timestamp: "23:42:06.113",
        severity: "info" as const,
        subsystem: "device",
        code: "DEVICE_FIXTURE_READY",
        summaryKey: "logs.fixtureReady",
        raw: "UI fixture boundary active; native hardware adapters are not connected.",
      },
    ],
  });
}
