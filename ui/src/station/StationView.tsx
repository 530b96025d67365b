// The calibration station screen: status, run controls and the log. Every
// text that comes from the station (labels, messages, log lines, errors) is
// rendered as text only.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { StationSlotProps } from "../shell/AppShell";
import { Badge, Button, cn } from "../ui";
import { primaryCommand, waitingKey } from "./rules";
import { ServoCard, type ServoApi } from "./ServoCard";
import { ViewsCard } from "./ViewsCard";
import { PosesTable } from "./PosesTable";
import { PoseForms } from "./PoseForms";
import { stationErrorText } from "./boardCheck";
import type { DesktopBoundaryError } from "../api/boundary";
import type { StationSnapshot } from "./station-client";
import type { StationCalls } from "./stationPoll";
import { useStationScreen } from "./useStationScreen";

export interface StationViewProps extends StationSlotProps {
  /** the station's calls; the real backend unless a test hands in fakes */
  calls?: StationCalls;
  detect?: () => Promise<unknown>;
  servoApi?: ServoApi;
}

const DOT: Record<string, string> = { IDLE: "bg-green-500", RUNNING: "bg-cyan-400", COMPUTING: "bg-cyan-400" };
const ERROR_WORDS = ["失败", "错误", "Error"];
const PANE_ERROR_MS = 8000;

export function StationView(props: StationViewProps) {
  const { t } = useTranslation();
  const screen = useStationScreen({
    onCalibrationDeployed: props.onCalibrationDeployed,
    onPictureChange: props.onPictureChange,
    calls: props.calls,
    detect: props.detect,
  });
  const [automatic, setAutomatic] = useState(false);
  const snapshot = screen.snapshot;
  const newest = screen.running.at(-1);
  const [paneError, setPaneError] = useState<string | null>(null);
  useEffect(() => {
    if (paneError === null) return;
    const timer = setTimeout(() => setPaneError(null), PANE_ERROR_MS);
    return () => clearTimeout(timer);
  }, [paneError]);
  const onPaneError = (error: DesktopBoundaryError) => {
    setPaneError(stationErrorText(error));
    props.onFrameError(error);
  };

  const pressPrimary = (current: StationSnapshot) => {
    screen.boardCheck.stop();
    const command = primaryCommand(current, automatic, props.preferences);
    void screen.poll.general(command.name, command.args);
  };
  const teach = async () => {
    const outcome = await screen.poll.general("start", { auto: true, teach: true });
    if (outcome.ok) screen.boardCheck.start();
  };

  return (
    <section className="station-view col-start-2 -col-end-1 flex min-h-0 flex-col gap-3 overflow-auto p-3" data-station-mode={screen.mode}>
      <header className="flex flex-wrap items-center justify-between gap-2">
        <div role="group" aria-label={t("station.mode.label")} className="flex gap-1">
          {(["calib", "teach"] as const).map((mode) => (
            <Button
              key={mode}
              variant={screen.mode === mode ? "default" : "ghost"}
              size="compact"
              aria-pressed={screen.mode === mode}
              data-mode={mode}
              onClick={() => screen.setMode(mode)}
            >
              {t(`station.mode.${mode}`)}
            </Button>
          ))}
        </div>
        {newest !== undefined && (
          <Badge data-command-busy={newest}>
            <span className="mr-1 inline-block size-2 animate-pulse rounded-full bg-yellow-400" aria-hidden />
            {t("station.command.running", { name: t(`station.command.${newest}`) })}
          </Badge>
        )}
      </header>
      {snapshot === null ? (
        <p role="status" className="text-muted-foreground">
          {t(waitingKey(screen.unreachable))}
        </p>
      ) : (
        <>
          <div className="grid min-h-0 gap-3 lg:grid-cols-[minmax(0,1fr)_320px]">
            <div className="flex min-h-0 flex-col gap-3">
              {screen.mode === "calib" && (
            <div className="rounded-md border border-border-soft p-3" data-station-status>
                <div className="flex items-center gap-2">
                  <span className={cn("inline-block size-2.5 rounded-full", DOT[snapshot.state] ?? "bg-muted-foreground")} aria-hidden />
                  <strong>{snapshot.state_label}</strong>
                </div>
                {snapshot.message !== "" && <p className="mt-1 text-sm">{snapshot.message}</p>}
                {snapshot.progress !== "" && <p className="mt-1 text-sm text-muted-foreground">{snapshot.progress}</p>}
              </div>
              )}
              <ViewsCard
                snapshot={snapshot}
                preferences={props.preferences}
                primaryStreamId={props.primaryStreamId}
                streamReason={props.streamReason}
                busy={screen.busy}
                teachFrame={screen.boardCheck.running()}
                onPicture={(mode) => void screen.poll.general("set_view_mode", { mode })}
                onError={onPaneError}
              />
              {screen.mode === "teach" && (
                <section className="flex min-h-0 flex-col gap-2 rounded-md border border-border-soft p-3" data-station-poses>
                  <header className="flex flex-wrap items-start justify-between gap-2">
                    <h3 className="text-sm font-semibold">{t("station.poses.title")}</h3>
                    <PoseForms
                      rows={snapshot.poses.rows}
                      busy={screen.busy}
                      send={(name, args) => screen.poll.pose(name, args)}
                      clone={(args) => screen.poll.pose("clone_movement", args, { busy: false })}
                    />
                  </header>
                  <PosesTable
                    snapshot={snapshot}
                    automatic={automatic}
                    excluded={props.preferences.stationDisabledPoses}
                    setExcluded={(next) => props.updatePreferences({ stationDisabledPoses: next })}
                    send={(name, args) => screen.poll.pose(name, args)}
                  />
                </section>
              )}
            </div>
            <div className="flex flex-col gap-3">
            <ServoCard
              api={props.servoApi}
              busy={screen.busy}
              addNotice={screen.addNotice}
              onConfigLoaded={(path) => props.updatePreferences({ stationConfigPath: path })}
            />
            {screen.mode === "calib" && (
            <div className="flex flex-col gap-2 rounded-md border border-border-soft p-3" data-station-run>
              <Button disabled={!snapshot.primary.enabled} onClick={() => pressPrimary(snapshot)} data-primary={snapshot.primary.action}>
                {snapshot.primary.label}
              </Button>
              <Button variant="secondary" onClick={() => void screen.poll.general("stop", {})}>
                {t("station.actions.stop")}
              </Button>
              <Button variant="secondary" disabled={!snapshot.result.ok || screen.busy} onClick={() => void screen.poll.general("deploy", {})}>
                {t("station.actions.deploy")}
              </Button>
              <label className="flex items-center gap-2 text-sm">
                <input
                  type="checkbox"
                  checked={automatic}
                  onChange={(event) => {
                    screen.boardCheck.stop();
                    setAutomatic(event.target.checked);
                  }}
                />
                {t("station.auto.mode")}
              </label>
              {automatic && (
                <Button variant="secondary" disabled={screen.busy} onClick={() => void teach()}>
                  {t("station.auto.teach")}
                </Button>
              )}
              {screen.detection !== null && (
                <p className={cn("text-sm", screen.detection.found ? "text-yellow-400" : "text-destructive")} data-teach-detection={screen.detection.found ? "found" : "missing"}>
                  {screen.detection.found
                    ? t("station.auto.found", {
                        x: screen.detection.detection.center[0].toFixed(0),
                        y: screen.detection.detection.center[1].toFixed(0),
                        margin: screen.detection.detection.margin_px.toFixed(0),
                      })
                    : t("station.auto.notFound", { reason: screen.detection.reason })}
                </p>
              )}
            </div>
            )}
            </div>
          </div>
          <StationLog snapshot={snapshot} notices={screen.notices} alert={screen.lastCommandError ?? paneError} />
        </>
      )}
    </section>
  );
}

function StationLog({ snapshot, notices, alert }: { snapshot: StationSnapshot; notices: readonly string[]; alert: string | null }) {
  const { t } = useTranslation();
  const failed = !snapshot.result.ok && snapshot.state !== "IDLE";
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (failed) setOpen(true);
  }, [failed]);
  const lines = [...snapshot.log, ...notices];
  return (
    <section className="diagnostics diagnostics--panel rounded-md border border-border-soft">
      <button type="button" className="flex w-full items-center gap-2 p-2" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={cn("inline-block size-2 rounded-full", failed ? "bg-destructive" : "bg-cyan-400")} aria-hidden />
        <span>{t("station.log.title")}</span>
        <Badge>{t("logs.eventCount", { count: snapshot.log.length })}</Badge>
      </button>
      <div className={cn("px-2 pb-2", !open && "hidden")} inert={!open}>
        {snapshot.message !== "" && (
          <p className={cn("line-clamp-2 text-sm", failed && "text-destructive")} title={snapshot.message}>
            {snapshot.message}
          </p>
        )}
        {snapshot.result.ok && snapshot.deploy.state === "done" && <p className="text-sm">{t("station.result.deployedLine")}</p>}
        {snapshot.progress !== "" && snapshot.progress === snapshot.result.line && (
          <p className={cn("line-clamp-3 text-sm", !snapshot.result.ok && "text-destructive")} data-station-log-line="progress">
            {snapshot.progress}
          </p>
        )}
        {alert !== null && (
          <p role="alert" className="text-sm text-destructive">
            {alert}
          </p>
        )}
        <ul className="max-h-[132px] overflow-auto font-mono text-xs">
          {lines.map((line, index) => (
            <li key={index} className={cn(ERROR_WORDS.some((word) => line.includes(word)) && "text-destructive")}>
              {line}
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}
