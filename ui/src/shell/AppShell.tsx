// The root view of the main page: the state every other view reads, the
// page's background loops, and the layout.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentProps, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { desktopApi, type StartLiveSessionRequest } from "../api/desktopApi";
import { EMPTY_BOOTSTRAP } from "../api/fixture";
import type { BootstrapInfo, DiagnosticEntry } from "../api/schemas";
import { CaptureControls } from "../capture/CaptureControls";
import { Inspector } from "../inspector/Inspector";
import { frameStore } from "../live/frameStore";
import { palette } from "../live/palettes";
import { PreviewWorkspace } from "../live/PreviewWorkspace";
import { LogsPanel } from "../logs/LogsPanel";
import { DEFAULT_POINT_CLOUD_SETTINGS, type PointCloudSettings } from "../pointcloud/settings";
import type { Preferences } from "../preferences/record";
import { usePreferences } from "../preferences/usePreferences";
import { DeviceMenu } from "../titlebar/DeviceMenu";
import { DeviceRail } from "../titlebar/DeviceRail";
import { TitleBar } from "../titlebar/TitleBar";
import { cn } from "../ui";
import { createDepthRangeStore, type DepthRangeStore } from "./depthRange";
import { selectionAfterRefresh } from "./deviceWatch";
import { askBootstrap, type EarlyBootstrap } from "./earlyBootstrap";
import { emptyState } from "./emptyState";
import type { LiveCounters, LiveStatus } from "./liveSession";
import { logList, sameLog } from "./notices";
import { chooseProfiles, previewableProfiles, type StoredIndices } from "./profiles";
import type { ShellApi } from "./shellApi";
import { shellPanes } from "./ShellPanes";
import { useDeviceWatch } from "./useDeviceWatch";
import { useLiveSession } from "./useLiveSession";
import { useNotices } from "./useNotices";
import { useStatistics } from "./useStatistics";
import { focusAfterVisibility, NO_VIEWS, STREAM_LEFT, STREAM_RIGHT, streamsOfViews, viewList, type ViewId, type VisibleViews } from "./views";

export type PictureMode = "stereo" | "depth";

/** What the station screen is given while it is open. */
export interface StationSlotProps {
  onCalibrationDeployed(): void;
  preferences: Preferences;
  updatePreferences(partial: Partial<Preferences>): void;
  onPictureChange(mode: PictureMode): void;
  primaryStreamId: number;
  onFrameError(error: unknown): void;
  streamReason: string | null;
}

export interface AppShellProps {
  /** The backend calls of the shell's loops; the real call layer unless a test hands in a fake. */
  api?: ShellApi;
  /** The station screen, drawn after the inspector while the station is open. */
  station?: (props: StationSlotProps) => ReactNode;
  /** The start's bootstrap, asked for before the mount; absent, the shell asks at mount. */
  earlyBootstrap?: EarlyBootstrap;
}

export function AppShell({ api = desktopApi, station, earlyBootstrap }: AppShellProps) {
  const { t } = useTranslation();
  const { preferences, theme, updatePreferences, setLocale } = usePreferences();
  // A bootstrap that settled before the mount is the state the shell starts from.
  const [started] = useState(() => earlyBootstrap?.settled());
  const startedInfo = started?.ok ? started.info : undefined;
  const [bootstrap, setBootstrap] = useState<BootstrapInfo>(startedInfo ?? EMPTY_BOOTSTRAP);
  const [loading, setLoading] = useState(started === undefined);
  const [stationOpen, setStationOpen] = useState(false);
  const [connectedSerial, setConnectedSerial] = useState<string>();
  const [selectedDeviceId, setSelectedDeviceId] = useState<string | undefined>(startedInfo?.devices[0]?.id);
  const [selectedSerial, setSelectedSerial] = useState<string | undefined>(startedInfo?.devices[0]?.serial);
  const [stored, setStored] = useState<StoredIndices>({});
  const [visibleViews, setVisibleViews] = useState<VisibleViews>(NO_VIEWS);
  const [focusedView, setFocusedView] = useState<ViewId>();
  const [pointCloudSettings, setPointCloudSettings] = useState<PointCloudSettings>(() => ({ ...DEFAULT_POINT_CLOUD_SETTINGS }));
  const effectiveDepthRange = useRef<DepthRangeStore | null>(null);
  effectiveDepthRange.current ??= createDepthRangeStore();
  const depthRange = effectiveDepthRange.current;
  const [pictureMode, setPictureMode] = useState<PictureMode>("stereo");
  const [liveStatus, setLiveStatusState] = useState<LiveStatus>("idle");
  // The live loops say "streaming" on every round: only a change renders the shell.
  const liveStatusAsked = useRef<LiveStatus>("idle");
  const setLiveStatus = useCallback((status: LiveStatus) => {
    if (liveStatusAsked.current === status) return;
    liveStatusAsked.current = status;
    setLiveStatusState(status);
  }, []);
  const [sessionId, setSessionId] = useState<string>();
  const [reconnectEpoch, setReconnectEpoch] = useState(0);
  const [pointCloudFps, setPointCloudFps] = useState<string>();
  const [backendDiagnostics, setBackendDiagnostics] = useState<DiagnosticEntry[]>([]);
  const [exporting, setExporting] = useState(false);
  const [logsUnlocked, setLogsUnlocked] = useState(false);
  const [paneGeneration, setPaneGeneration] = useState(0);
  const { localNotices, reportError, addAccuracyNotice, reportCaptureWarning, reportExportWarning, clearNotices } = useNotices();
  const counters = useRef<LiveCounters>({ pollRounds: 0, framesPerStream: new Map() }).current;

  const fixture = bootstrap.fixture;
  const selectedDevice = bootstrap.devices.find((device) => device.id === selectedDeviceId);
  const deviceProfiles = useMemo(
    () => bootstrap.profiles.filter((profile) => profile.deviceSerial === selectedDevice?.serial),
    [bootstrap.profiles, selectedDevice?.serial],
  );
  const chosen = useMemo(() => chooseProfiles(previewableProfiles(bootstrap.profiles, selectedDevice?.serial), stored), [bootstrap.profiles, selectedDevice?.serial, stored]);
  const { primary, left, right } = chosen;
  const primaryStreamId = primary?.streamId;
  const previewAvailable = !!selectedDevice && !!primary && !!left && !!right && bootstrap.runtimeCapabilities.preview && !fixture;
  const connected = connectedSerial !== undefined && connectedSerial === selectedDevice?.serial;
  const connecting = connected && (liveStatus === "starting" || liveStatus === "waiting");

  // Bootstrap at mount (or the one asked for before it); the first camera is
  // selected, not connected. A reply the shell started from sets the same
  // values again, which renders nothing.
  const early = useRef(earlyBootstrap);
  useEffect(() => {
    let current = true;
    const asked = early.current ?? askBootstrap(api);
    void asked.outcome.then((outcome) => {
      if (!current) return;
      if (outcome.ok) {
        setBootstrap(outcome.info);
        const first = outcome.info.devices[0];
        if (first) {
          setSelectedDeviceId(first.id);
          setSelectedSerial(first.serial);
        }
      } else {
        reportError(outcome.error);
      }
      setLoading(false);
    });
    return () => {
      current = false;
    };
  }, [api, reportError]);

  // A station configuration loaded earlier is loaded again when the backend holds another.
  const stationConfigPath = preferences.stationConfigPath;
  useEffect(() => {
    if (fixture || stationConfigPath === "") return;
    api.listStationSerialPorts().then(
      (outcome) => {
        if (outcome.ok && outcome.result.configPath !== stationConfigPath) api.loadStationConfig(stationConfigPath).catch(() => {});
      },
      () => {},
    );
  }, [api, fixture, stationConfigPath]);

  // The chosen profiles become the stored ones.
  useEffect(() => {
    const next = { primary: primary?.profileIndex ?? stored.primary, left: left?.profileIndex ?? stored.left, right: right?.profileIndex ?? stored.right };
    if (next.primary !== stored.primary || next.left !== stored.left || next.right !== stored.right) setStored(next);
  }, [primary, left, right, stored]);

  const memory = useDeviceWatch({
    api,
    running: !loading && !fixture,
    connectedSerial,
    selectedSerial,
    refreshed: (info) => {
      setBootstrap(info);
      const next = selectionAfterRefresh(info.devices, connectedSerial, selectedSerial);
      setSelectedDeviceId(next.selectedDeviceId);
      if (next.selectedSerial !== undefined) setSelectedSerial(next.selectedSerial);
      if (next.kept) return;
      frameStore.clearFrames();
      setSessionId(undefined);
      setLiveStatus(next.selectedDeviceId !== undefined ? "idle" : "disconnected");
    },
    diagnostics: (read) => setBackendDiagnostics((shown) => (sameLog(shown, read) ? shown : read)),
    report: reportError,
  });

  // Views.
  const views = viewList(chosen, visibleViews);
  const focused = focusedView !== undefined && views.some((view) => view.id === focusedView) ? focusedView : undefined;
  useEffect(() => {
    if (focusedView !== undefined && focused === undefined) setFocusedView(undefined);
  }, [focusedView, focused]);

  const setViewVisible = useCallback(
    (view: string, visible: boolean) => {
      const next = { ...visibleViews, [view as ViewId]: visible };
      setVisibleViews(next);
      setFocusedView(focusAfterVisibility(next));
      frameStore.retainStreams(new Set(streamsOfViews(next, primaryStreamId)));
    },
    [visibleViews, primaryStreamId],
  );

  useEffect(() => {
    if (!stationOpen && primaryStreamId !== undefined) frameStore.retainStreams(new Set(streamsOfViews(visibleViews, primaryStreamId)));
  }, [stationOpen, primaryStreamId, visibleViews]);

  // The live session.
  const wanted = useMemo(() => {
    const streams = new Set(streamsOfViews(visibleViews, primaryStreamId));
    if (stationOpen && pictureMode === "stereo") [STREAM_LEFT, STREAM_RIGHT].forEach((stream) => streams.add(stream));
    if (stationOpen && pictureMode === "depth" && primaryStreamId !== undefined) streams.add(primaryStreamId);
    return [...streams];
  }, [visibleViews, primaryStreamId, stationOpen, pictureMode]);

  const colorMap = preferences.colorMap;
  const depthPalette = useMemo(() => palette(colorMap), [colorMap]);
  const renderOptions = {
    options: {
      autoRange: preferences.autoDepthRange,
      minimumDepthMm: preferences.previewMinDistanceMm,
      maximumDepthMm: preferences.previewMaxDistanceMm,
      spatialFilter: preferences.spatialFilter,
      spatialFilterDeltaMm: preferences.spatialFilterDeltaMm,
      holeFilling: preferences.holeFilling,
      holeFillingRadius: preferences.holeFillingRadius,
      holeFillingDeltaMm: preferences.holeFillingDeltaMm,
    },
    palette: depthPalette,
  };

  const sessionMayRun = selectedSerial !== undefined && primary && left && right && connected && !fixture && bootstrap.runtimeCapabilities.preview;
  const request: StartLiveSessionRequest | null = sessionMayRun
    ? { serial: selectedSerial, primaryStreamId: primary.streamId, primaryProfileIndex: primary.profileIndex, leftProfileIndex: left.profileIndex, rightProfileIndex: right.profileIndex }
    : null;
  useLiveSession({
    api,
    request,
    reconnectEpoch,
    wanted,
    renderOptions,
    counters,
    setStatus: setLiveStatus,
    setSessionId,
    setDepthRange: depthRange.set,
    report: reportError,
  });
  useEffect(() => depthRange.clear(), [depthRange, sessionId]);

  const statistics = useStatistics({ api, sessionId, counters, setStatus: setLiveStatus, report: reportError });
  const workerError = statistics.statistics?.workerError ?? null;

  // Operations the children are given.
  const connect = (deviceId: string) => {
    const device = bootstrap.devices.find((candidate) => candidate.id === deviceId);
    if (!device) return;
    setConnectedSerial(device.serial);
    setSelectedDeviceId(device.id);
    setSelectedSerial(device.serial);
    setLiveStatus("idle");
  };
  const disconnect = () => {
    setConnectedSerial(undefined);
    frameStore.clearFrames();
    setLiveStatus("idle");
  };
  const reconnect = async (serial: string): Promise<boolean> => {
    if (fixture) return true;
    try {
      await api.refreshDevices();
      const info = await api.getPelvaronBootstrap();
      const device = info.devices.find((candidate) => candidate.serial === serial);
      if (!device) return false;
      setBootstrap(info);
      setSelectedDeviceId(device.id);
      setSelectedSerial(device.serial);
      setConnectedSerial(device.serial);
      setLiveStatus("idle");
      setReconnectEpoch((epoch) => epoch + 1);
      return true;
    } catch (error) {
      reportError(error);
      return false;
    }
  };
  const clearLogs = () => {
    memory.diagnosticsGeneration += 1;
    api.clearDiagnostics().then(
      () => {
        setBootstrap((current) => ({ ...current, diagnostics: [] }));
        setBackendDiagnostics([]);
        clearNotices();
      },
      reportError,
    );
  };
  const exportLogs = () => {
    setExporting(true);
    api
      .chooseDiagnosticsExport()
      // Saved all the same; the warning says it may not be on disk yet.
      .then((warning) => {
        if (warning) reportExportWarning(warning);
      }, reportError)
      .finally(() => setExporting(false));
  };
  const unlockLogs = () => {
    setLogsUnlocked(true);
    updatePreferences({ logsOpen: true });
  };

  const panes =
    connected && previewAvailable && primary
      ? shellPanes({
          t,
          profiles: chosen,
          visible: visibleViews,
          focused,
          liveStatus,
          statistics: statistics.statistics,
          rates: statistics,
          pointCloudFps,
          pointCloudSettings,
          preferences,
          paneGeneration,
          retryPanes: () => setPaneGeneration((generation) => generation + 1),
          setFocused: setFocusedView,
          setViewVisible,
          setPointCloudFps,
          updatePreferences,
          reportError,
          addAccuracyNotice,
        })
      : [];
  const empty = emptyState({
    loading,
    fixture,
    connected,
    hasDevices: bootstrap.devices.length > 0,
    deviceSelected: selectedDevice !== undefined,
    previewAvailable,
    hasPrimary: primary !== undefined,
    panesShown: panes.length,
  });

  const logs = logList(bootstrap.diagnostics, backendDiagnostics, localNotices);
  const recordingSupported = bootstrap.runtimeCapabilities.recording && primary?.recordSupport.supported === true;

  return (
    <div className="pelvaron-shell flex h-screen min-h-0 flex-col bg-background text-foreground" data-live-status={liveStatus}>
      {/* Above the body, so the device flyout it opens is not covered. */}
      <div className="relative z-30">
      <TitleBar
        resolvedTheme={theme}
        preferences={preferences}
        updatePreferences={updatePreferences}
        setLocale={setLocale}
        deviceMenu={
          <DeviceMenu
            devices={bootstrap.devices}
            connectedDeviceId={connected ? (selectedDeviceId ?? null) : null}
            connecting={connecting}
            connectableDeviceIds={new Set(bootstrap.devices.map((device) => device.id))}
            onConnect={connect}
            onDisconnect={disconnect}
          />
        }
      />
      </div>
      <div className={cn("pelvaron-body grid min-h-0 flex-1 grid-cols-[auto_minmax(0,1fr)_20rem]", stationOpen && "pelvaron-body--station")}>
        <DeviceRail
          stationOpen={stationOpen}
          onOpenPelvaron={() => setStationOpen(false)}
          onOpenStation={station ? () => setStationOpen(true) : undefined}
        />
        <main className={cn("workspace flex min-h-0 min-w-0 flex-col gap-2 p-3", stationOpen && "hidden")}>
          <div className="workspace-heading flex flex-wrap items-center justify-between gap-2">
            <h1 className="m-0 text-sm font-semibold">{selectedDevice ? t("device.friendlyName") : t("nav.pelvaron")}</h1>
            <CaptureControls key={sessionId ?? ""} sessionId={sessionId ?? null} serial={selectedSerial ?? null} recordingSupported={recordingSupported} onError={reportError} onWarning={reportCaptureWarning} />
          </div>
          <PreviewWorkspace
            panes={panes}
            focused={focused !== undefined}
            empty={
              empty && (
                <div className="m-auto grid max-w-md gap-1 text-center" data-empty={empty.titleKey}>
                  <p className="m-0 text-sm font-semibold">{t(empty.titleKey)}</p>
                  <p className="m-0 text-xs text-muted-foreground">{empty.hintKey ? t(empty.hintKey) : "—"}</p>
                </div>
              )
            }
          />
          {logsUnlocked && (
            <LogsPanel logs={logs} open={preferences.logsOpen} setOpen={(open) => updatePreferences({ logsOpen: open })} onClear={clearLogs} onExport={exportLogs} exporting={exporting} />
          )}
        </main>
        <div className={cn("min-h-0 border-l border-border-soft", stationOpen && "hidden")}>
          <ShellInspector
            depthRange={depthRange}
            device={selectedDevice ?? null}
            profiles={deviceProfiles}
            primaryProfileIndex={primary?.profileIndex ?? -1}
            setPrimaryProfileIndex={(index) => setStored((current) => ({ ...current, primary: index }))}
            leftProfileIndex={left?.profileIndex ?? -1}
            setLeftProfileIndex={(index) => setStored((current) => ({ ...current, left: index }))}
            rightProfileIndex={right?.profileIndex ?? -1}
            setRightProfileIndex={(index) => setStored((current) => ({ ...current, right: index }))}
            preferences={preferences}
            updatePreferences={updatePreferences}
            previewAvailable={previewAvailable}
            capabilitiesKnown={!loading}
            views={views.map((view) => ({ id: view.id, label: t(view.labelKey), visible: view.visible }))}
            setViewVisible={setViewVisible}
            pointCloudSettings={pointCloudSettings}
            updatePointCloudSettings={(partial) => setPointCloudSettings((current) => ({ ...current, ...partial }))}
            reconnect={reconnect}
            unlockLogs={unlockLogs}
          />
        </div>
        {stationOpen &&
          station?.({
            onCalibrationDeployed: () => {
              setStationOpen(false);
              setVisibleViews((current) => ({ ...current, pseudoColor: true }));
              setFocusedView("pseudoColor");
            },
            preferences,
            updatePreferences,
            onPictureChange: setPictureMode,
            primaryStreamId: primaryStreamId ?? 1,
            onFrameError: () => {},
            streamReason: workerError,
          })}
      </div>
      {loading && (
        <div role="status" className="loading-overlay layer-motion fixed inset-0 z-50 grid place-items-center bg-background/80 backdrop-blur-sm" data-state="open">
          <span className="eyebrow">{t("app.initializing")}</span>
        </div>
      )}
    </div>
  );
}

/** The inspector with the newest render's range: it renders for a new range, the shell does not. */
function ShellInspector({ depthRange, ...props }: Omit<ComponentProps<typeof Inspector>, "effectiveDepthRange"> & { depthRange: DepthRangeStore }) {
  const effectiveDepthRange = useSyncExternalStore(depthRange.subscribe, depthRange.shown);
  return <Inspector {...props} effectiveDepthRange={effectiveDepthRange} />;
}
