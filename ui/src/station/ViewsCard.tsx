// The Views card: the live panes of the running session, fed by the shell's
// loops, and the switch between the stereo pair and the depth picture.
import { useTranslation } from "react-i18next";
import type { DesktopBoundaryError } from "../api/boundary";
import { LiveCanvas, type StreamKind } from "../live/LiveCanvas";
import type { Preferences } from "../preferences/record";
import { STREAM_LEFT, STREAM_RIGHT } from "../shell/views";
import { Button, cn } from "../ui";
import { stationPictures, type StationSnapshot, type StationPicture } from "./station-client";

export interface ViewsCardProps {
  snapshot: StationSnapshot;
  preferences: Preferences;
  primaryStreamId: number;
  streamReason: string | null;
  busy: boolean;
  teachFrame: boolean;
  onPicture(mode: StationPicture): void;
  onError(error: DesktopBoundaryError): void;
}

type PaneName = "left" | "right" | "depth";

export function ViewsCard(props: ViewsCardProps) {
  const { t } = useTranslation();
  const mode = props.snapshot.view.mode;
  const panes: [PaneName, StreamKind, number][] =
    mode === "stereo"
      ? [
          ["left", "leftIr", STREAM_LEFT],
          ["right", "rightIr", STREAM_RIGHT],
        ]
      : [["depth", "pseudoColor", props.primaryStreamId]];
  return (
    <section className="flex min-h-[300px] flex-col gap-2 rounded-md border border-border-soft p-3" data-station-views>
      <header className="flex flex-wrap items-center justify-between gap-2">
        <h3 className="text-sm font-semibold">{t("station.panes.title")}</h3>
        <div role="group" aria-label={t("station.panes.view")} className="flex gap-1">
          {stationPictures.map((picture) => (
            <Button
              key={picture}
              size="compact"
              variant={mode === picture ? "default" : "ghost"}
              aria-pressed={mode === picture}
              data-picture={picture}
              disabled={props.busy}
              onClick={() => mode !== picture && props.onPicture(picture)}
            >
              {t(`station.panes.${picture}`)}
            </Button>
          ))}
        </div>
      </header>
      <div className={cn("relative grid min-h-0 flex-1 gap-2", panes.length === 2 && "grid-cols-2")} data-view={mode} data-pane-stage={mode}>
        {panes.map(([name, kind, streamId]) => {
          const availability = props.snapshot.panes[name];
          return (
            <div key={name} className="relative min-h-0" data-pane={name}>
              <LiveCanvas
                stream={kind}
                streamId={streamId}
                preferences={props.preferences}
                label={t(`station.panes.${name}`)}
                reason={availability.available ? props.streamReason : (availability.reason ?? props.streamReason)}
                measure={false}
                onError={props.onError}
              />
            </div>
          );
        })}
        {props.teachFrame && (
          <div className="pointer-events-none absolute inset-[12%] border-2 border-dashed border-yellow-400" data-teach-frame>
            <span className="bg-background/70 px-1 text-xs text-yellow-400">{t("station.auto.teachFrame")}</span>
          </div>
        )}
      </div>
    </section>
  );
}
