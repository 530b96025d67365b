// The Views card: the live panes of the running session, fed by the shell's
// loops, and the switch between the stereo pair and the depth picture.
import { useTranslation } from "react-i18next";
import type { DesktopBoundaryError } from "../api/boundary";
import { LiveCanvas, type StreamKind } from "../live/LiveCanvas";
import type { Preferences } from "../preferences/record";
import { STREAM_LEFT, STREAM_RIGHT } from "../shell/views";
import { Button, cn } from "../ui";
import { StationCard } from "./StationCard";
import { stationPictures, type StationSnapshot, type StationPicture } from "./station-client";

export interface ViewsCardProps {
  snapshot: StationSnapshot;
  preferences: Preferences;
  primaryStreamId: number;
  streamReason: string | null;
  /** the left pane shows the teach frame while the board-in-frame check runs */
  teachFrame: boolean;
  /** the Teach mode's Views card can be collapsed */
  collapsible: boolean;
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
    <StationCard
      title={t("station.panes.title")}
      collapsible={props.collapsible}
      className="min-h-[300px] flex-1"
      data-station-views
      actions={
        <div role="group" aria-label={t("station.panes.view")} className="flex gap-1">
          {stationPictures.map((picture) => (
            <Button
              key={picture}
              size="compact"
              variant={mode === picture ? "default" : "ghost"}
              aria-pressed={mode === picture}
              data-picture={picture}
              onClick={() => props.onPicture(picture)}
            >
              {t(`station.panes.${picture}`)}
            </Button>
          ))}
        </div>
      }
    >
      <div className={cn("grid min-h-0 flex-1 gap-2", panes.length === 2 && "grid-cols-2")} data-view={mode} data-pane-stage={mode}>
        {panes.map(([name, kind, streamId]) => {
          const availability = props.snapshot.panes[name];
          return (
            <figure key={name} className="relative m-0 min-h-0 overflow-hidden rounded-md bg-viewport-chip-solid" data-pane={name}>
              <LiveCanvas
                stream={kind}
                streamId={streamId}
                preferences={props.preferences}
                label={t(`station.panes.${name}`)}
                refused={!availability.available}
                reason={availability.available ? props.streamReason : (availability.reason ?? props.streamReason)}
                measure={false}
                onError={props.onError}
              />
              <figcaption className="pointer-events-none absolute inset-x-0 bottom-0 bg-linear-to-t from-black/70 to-transparent px-2 pt-4 pb-1 text-xs font-semibold text-viewport-foreground">
                {t(`station.panes.${name}`)}
              </figcaption>
              {name === "left" && props.teachFrame && (
                <div className="pointer-events-none absolute inset-[12%] border-2 border-dashed border-data-yellow" data-teach-frame>
                  <span className="bg-viewport-chip-solid/70 px-1 text-xs text-data-yellow">{t("station.auto.teachFrame")}</span>
                </div>
              )}
            </figure>
          );
        })}
      </div>
    </StationCard>
  );
}
