// Calibrate mode's status and run cards: the state with its dot and the stop
// button; the automatic-mode box, the primary button with its hint and the
// upload of a finished calibration.
import { useTranslation } from "react-i18next";
import type { Preferences } from "../preferences/record";
import { Button, Tooltip, cn } from "../ui";
import type { BoardDetection } from "./boardCheck";
import { StationCard } from "./StationCard";
import type { StationSnapshot } from "./station-client";

const DOT: Record<string, string> = { IDLE: "bg-data-green", RUNNING: "bg-data-cyan", COMPUTING: "bg-data-cyan" };

const runInProgress = (snapshot: StationSnapshot) => snapshot.state === "RUNNING" || snapshot.state === "COMPUTING";
const heldByHand = (snapshot: StationSnapshot) => snapshot.manual.released || snapshot.manual.pending;

export function StatusCard({ snapshot, busy, onStop }: { snapshot: StationSnapshot; busy: boolean; onStop(): void }) {
  const { t } = useTranslation();
  const progressInLog = snapshot.progress !== "" && snapshot.progress === snapshot.result.line;
  return (
    <StationCard data-station-status>
      <div className="flex flex-wrap items-center gap-3">
        <span className={cn("inline-block size-2.5 shrink-0 rounded-full", DOT[snapshot.state] ?? "bg-muted-foreground")} data-state={snapshot.state} aria-hidden />
        <strong className="text-lg">{snapshot.state_label}</strong>
        {runInProgress(snapshot) && (
          <Button
            variant="secondary"
            size="compact"
            className="ml-auto border-destructive text-destructive hover:bg-destructive/10"
            disabled={busy}
            onClick={onStop}
          >
            {t("station.actions.stop")}
          </Button>
        )}
      </div>
      {!progressInLog && snapshot.progress !== "" && <p className="m-0 truncate text-sm text-muted-foreground">{snapshot.progress}</p>}
    </StationCard>
  );
}

export interface RunCardProps {
  snapshot: StationSnapshot;
  busy: boolean;
  automatic: boolean;
  setAutomatic(on: boolean): void;
  preferences: Preferences;
  updatePreferences(change: Partial<Preferences>): void;
  detection: BoardDetection | null;
  addNotice(line: string): void;
  onTeach(): void;
  onPrimary(): void;
  onDeploy(): void;
}

export function RunCard(props: RunCardProps) {
  const { t } = useTranslation();
  const { snapshot, busy, automatic, detection } = props;
  const running = runInProgress(snapshot);
  const primary = snapshot.primary;
  const hint = !primary.enabled ? "station.primaryHint.disabled" : primary.action === "continue" ? "station.primaryHint.continue" : null;
  const deployable = snapshot.result.ok && (snapshot.deploy.state === "idle" || snapshot.deploy.state === "failed");
  return (
    <StationCard data-station-run>
      <div className="flex flex-col gap-2 rounded-md border border-border-soft p-2 text-xs">
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={automatic} disabled={running || busy} onChange={(event) => props.setAutomatic(event.target.checked)} />
          {t("station.auto.mode")}
        </label>
        {automatic && (
          <>
            <Button variant="secondary" size="compact" disabled={running || busy || heldByHand(snapshot)} onClick={props.onTeach}>
              {t("station.auto.teach")}
            </Button>
            <Tooltip content={t("station.auto.autoUploadHint")}>
              <label className="flex items-center gap-2">
                <input
                  type="checkbox"
                  checked={props.preferences.autoUploadCalibration}
                  onChange={(event) => {
                    const on = event.target.checked;
                    props.updatePreferences({ autoUploadCalibration: on });
                    props.addNotice(t(on ? "station.auto.autoUploadOn" : "station.auto.autoUploadOff"));
                  }}
                />
                {t("station.auto.autoUpload")}
              </label>
            </Tooltip>
            <p className="m-0 text-muted-foreground">{t("station.auto.hint")}</p>
            {detection !== null && (
              <p className={cn("m-0", detection.found ? "text-data-yellow-text" : "text-destructive")} data-teach-detection={detection.found ? "found" : "missing"}>
                {detection.found
                  ? t("station.auto.found", {
                      x: detection.detection.center[0].toFixed(0),
                      y: detection.detection.center[1].toFixed(0),
                      margin: detection.detection.margin_px.toFixed(0),
                    })
                  : t("station.auto.notFound", { reason: detection.reason })}
              </p>
            )}
          </>
        )}
      </div>
      <Button
        className="h-11 w-full text-sm"
        disabled={!primary.enabled || heldByHand(snapshot)}
        onClick={props.onPrimary}
        data-primary={primary.action}
      >
        {primary.label}
      </Button>
      {hint !== null && <p className="m-0 text-xs text-muted-foreground">{t(hint)}</p>}
      {deployable && (
        <Button variant="secondary" disabled={busy} onClick={props.onDeploy}>
          {t("station.actions.deploy")}
        </Button>
      )}
    </StationCard>
  );
}
