// The calibration station screen: the mode switch, the two columns of cards
// for Calibrate and Teach, and the log section. Every text that comes from
// the station (labels, messages, log lines, errors) is rendered as text only.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { StationSlotProps } from "../shell/AppShell";
import { Badge, Button } from "../ui";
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
import { RunCard, StatusCard } from "./RunCard";
import { StationCard } from "./StationCard";
import { StationLog } from "./StationLog";

export interface StationViewProps extends StationSlotProps {
  /** the station's calls; the real backend unless a test hands in fakes */
  calls?: StationCalls;
  detect?: () => Promise<unknown>;
  servoApi?: ServoApi;
}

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
  const [configuration, setConfiguration] = useState(0);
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
    <section className="station-view" data-station-mode={screen.mode}>
      <header className="flex flex-wrap items-center justify-between gap-2">
        <div role="group" aria-label={t("station.mode.label")} className="station-mode">
          {(["calib", "teach"] as const).map((mode) => (
            <Button
              key={mode}
              variant="ghost"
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
            <span className="mr-1 inline-block size-2 animate-pulse rounded-full bg-data-yellow" aria-hidden />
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
          <div className="station-split">
            <div className="station-split__column">
              {screen.mode === "calib" && (
                <StatusCard snapshot={snapshot} busy={screen.busy} onStop={() => void screen.poll.general("stop", {})} />
              )}
              <ViewsCard
                snapshot={snapshot}
                preferences={props.preferences}
                primaryStreamId={props.primaryStreamId}
                streamReason={props.streamReason}
                collapsible={screen.mode === "teach"}
                teachFrame={screen.mode === "calib" && screen.boardCheck.running()}
                onPicture={(mode) => void screen.poll.general("set_view_mode", { mode })}
                onError={onPaneError}
              />
              {screen.mode === "teach" && (
                <StationCard
                  title={t("station.poses.title")}
                  collapsible
                  className="min-h-[240px] flex-[1_1_0] max-lg:max-h-[70vh]"
                  bodyClassName="overflow-hidden"
                  data-station-poses
                  actions={
                    <PoseForms
                      rows={snapshot.poses.rows}
                      busy={screen.busy}
                      send={(name, args) => screen.poll.pose(name, args)}
                      clone={(args) => screen.poll.pose("clone_movement", args, { busy: false })}
                    />
                  }
                >
                  <PosesTable
                    snapshot={snapshot}
                    automatic={automatic}
                    excluded={props.preferences.stationDisabledPoses}
                    setExcluded={(next) => props.updatePreferences({ stationDisabledPoses: next })}
                    send={(name, args) => screen.poll.pose(name, args)}
                    configuration={configuration}
                  />
                </StationCard>
              )}
            </div>
            <div className="station-split__column">
              <ServoCard
                api={props.servoApi}
                busy={screen.busy}
                addNotice={screen.addNotice}
                onConfigLoaded={(path) => {
                  setConfiguration((loads) => loads + 1);
                  props.updatePreferences({ stationConfigPath: path });
                }}
              />
              {screen.mode === "calib" && (
                <RunCard
                  snapshot={snapshot}
                  busy={screen.busy}
                  automatic={automatic}
                  setAutomatic={(on) => {
                    screen.boardCheck.stop();
                    setAutomatic(on);
                  }}
                  preferences={props.preferences}
                  updatePreferences={props.updatePreferences}
                  detection={screen.detection}
                  addNotice={screen.addNotice}
                  onTeach={() => void teach()}
                  onPrimary={() => pressPrimary(snapshot)}
                  onDeploy={() => void screen.poll.general("deploy", {})}
                />
              )}
            </div>
          </div>
          <StationLog snapshot={snapshot} notices={screen.notices} alert={screen.lastCommandError ?? paneError} />
        </>
      )}
    </section>
  );
}
