// The record button's tooltip, accessible name and availability for one state
// of the controls, kept apart from the view so each state reads as a row.

export type PendingAction = "start" | "stop";

export interface RecordState {
  pending: PendingAction | null;
  recording: boolean;
  captureReady: boolean;
  recordingSupported: boolean;
}

export const pendingLabel = (pending: PendingAction) => (pending === "stop" ? "capture.finishingRecording" : "capture.startingRecording");

export function recordButton(state: RecordState): { tooltip: string; name: string; disabled: boolean } {
  const pending = state.pending ? pendingLabel(state.pending) : null;
  return {
    tooltip: pending ?? (state.recording ? "capture.stopRecording" : "capture.recordingHint"),
    name: pending ?? (state.recording ? "capture.stopRecording" : "capture.startRecording"),
    // A running recording can always be stopped, even on a profile that cannot start one.
    disabled: state.pending !== null || (!state.recording && (!state.captureReady || !state.recordingSupported)),
  };
}
