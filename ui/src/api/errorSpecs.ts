// The error each backend call reports when its failure is not a CommandError.
import { errorSpec } from "./boundary";

const deviceEnumeration = (code: string) => errorSpec(code, "device", true, "errors.deviceEnumerationFailed");
const diagnostics = (code: string) => errorSpec(code, "diagnostics", true, "errors.diagnosticsFailed");
const session = (code: string, messageKey = "errors.liveSessionFailed") => errorSpec(code, "session", true, messageKey);
const record = (code: string, messageKey = "errors.recordingFailed") => errorSpec(code, "record", true, messageKey);
const stationCommand = (code: string, subsystem: "control" | "stream" = "control") =>
  errorSpec(code, subsystem, true, "errors.stationCommandFailed");

export const SPECS = {
  stationCalibrationSummary: stationCommand("STATION_CALIBRATION_SUMMARY_FAILED"),
  runAccuracyProbe: stationCommand("ACCURACY_PROBE_FAILED", "stream"),
  accuracyProbeProgress: stationCommand("ACCURACY_PROGRESS_FAILED", "stream"),
  probeStationArm: stationCommand("STATION_ARM_PROBE_FAILED"),
  detectStationChessboard: stationCommand("STATION_CHESSBOARD_FAILED"),
  chooseUsbPackage: deviceEnumeration("USB_PACKAGE_DIALOG_FAILED"),
  chooseStationConfig: errorSpec("STATION_CONFIG_DIALOG_FAILED", "station", true, "errors.stationConfigDialogFailed"),
  getPelvaronBootstrap: deviceEnumeration("DEVICE_ENUMERATION_FAILED"),
  captureTransportCapabilities: deviceEnumeration("CAPTURE_CAPABILITIES_FAILED"),
  refreshDevices: deviceEnumeration("DEVICE_ENUMERATION_FAILED"),
  getDeviceChangeEpoch: diagnostics("DEVICE_CHANGE_WATCH_FAILED"),
  getDiagnostics: diagnostics("DIAGNOSTICS_READ_FAILED"),
  clearDiagnostics: diagnostics("DIAGNOSTICS_CLEAR_FAILED"),
  diagnosticsExportDialog: diagnostics("DIAGNOSTICS_EXPORT_DIALOG_FAILED"),
  diagnosticsExport: diagnostics("DIAGNOSTICS_EXPORT_FAILED"),
  controlRead: errorSpec("CONTROL_READ_FAILED", "control", true, "errors.controlReadFailed"),
  controlApply: errorSpec("CONTROL_APPLY_FAILED", "control", true, "errors.controlApplyFailed"),
  controlUnavailable: errorSpec("CONTROL_UNAVAILABLE", "control", false, "errors.controlUnavailable"),
  startLiveSession: session("LIVE_SESSION_START_FAILED"),
  liveSessionUnavailable: errorSpec("LIVE_SESSION_UNAVAILABLE", "session", false, "errors.liveSessionFailed"),
  pollLiveFrameSet: session("LIVE_SESSION_POLL_FAILED"),
  getLiveFrameSetMemberBytes: session("LIVE_FRAME_SET_MEMBER_FAILED"),
  pollLiveStreamFrames: session("LIVE_STREAM_POLL_FAILED"),
  getLiveStreamFrameBytes: session("LIVE_STREAM_FRAME_FAILED"),
  getLiveSessionStatistics: session("LIVE_SESSION_STATISTICS_FAILED"),
  sampleLiveFrameSetDepth: session("LIVE_FRAME_SET_SAMPLE_FAILED", "errors.streamFailed"),
  stopLiveSession: session("LIVE_SESSION_STOP_FAILED", "errors.streamFailed"),
  pointCloudProcess: errorSpec("POINT_CLOUD_PROCESS_FAILED", "pointCloud", true, "errors.pointCloudFailed"),
  pointCloudExport: errorSpec("POINT_CLOUD_EXPORT_FAILED", "pointCloud", true, "errors.pointCloudExportFailed"),
  pointCloudExportDialog: errorSpec("POINT_CLOUD_EXPORT_DIALOG_FAILED", "pointCloud", true, "errors.pointCloudExportFailed"),
  pointCloudUnavailable: errorSpec("POINT_CLOUD_UNAVAILABLE", "pointCloud", false, "errors.pointCloudUnavailable"),
  snapshot: record("SNAPSHOT_FAILED", "errors.snapshotFailed"),
  startRecording: record("RECORDING_START_FAILED"),
  getRecordingStatus: record("RECORDING_STATUS_FAILED"),
  stopRecording: record("RECORDING_STOP_FAILED"),
} as const;
