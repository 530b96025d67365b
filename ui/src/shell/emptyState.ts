// What the pane area says when it shows no pane; the first matching row wins.

export interface EmptyStateInputs {
  loading: boolean;
  fixture: boolean;
  connected: boolean;
  hasDevices: boolean;
  deviceSelected: boolean;
  previewAvailable: boolean;
  hasPrimary: boolean;
  panesShown: number;
}

export interface EmptyState {
  titleKey: string;
  /** Absent: the dash. */
  hintKey?: string;
}

export function emptyState(s: EmptyStateInputs): EmptyState | null {
  if (s.loading) return { titleKey: "app.initializing" };
  if (!s.fixture && !s.connected && !s.hasDevices) return { titleKey: "device.noDevice", hintKey: "device.noDeviceUvcHint" };
  if (!s.fixture && !s.connected) {
    return { titleKey: "connection.disconnected", hintKey: s.deviceSelected && !s.previewAvailable ? "connection.needsProfiles" : "connection.hint" };
  }
  if (!s.fixture && !s.previewAvailable) return { titleKey: "connection.connected", hintKey: "connection.connectedNoProfiles" };
  if (s.connected && s.previewAvailable && s.hasPrimary) {
    return s.panesShown === 0 ? { titleKey: "workspace.selectView", hintKey: "workspace.selectViewHint" } : null;
  }
  return { titleKey: "workspace.status", hintKey: s.fixture ? "workspace.statusHint" : "workspace.unavailableHint" };
}
