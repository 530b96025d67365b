// The panes of the pane area, in their fixed order, each only while visible
// and while nothing else is focused.
import { Suspense, type ReactNode } from "react";
import type { TFunction } from "i18next";
import type { LiveSessionStatistics, StreamProfileRecord } from "../api/schemas";
import { LiveCanvas, type StreamKind } from "../live/LiveCanvas";
import type { PaneStatus } from "../live/PreviewCard";
import { PreviewCard } from "../live/PreviewCard";
import type { Pane } from "../live/PreviewWorkspace";
import type { PointCloudSettings } from "../pointcloud/settings";
import type { Preferences } from "../preferences/record";
import { Tooltip } from "../ui";
import { LazyPointCloudView } from "./LazyPointCloudView";
import type { LiveStatus } from "./liveSession";
import { PaneFallback } from "./PaneFallback";
import { paneTelemetry, type ShownRates } from "./telemetry";
import { STREAM_DEPTH, STREAM_LEFT, STREAM_RIGHT, type ChosenProfiles, type ViewId, type VisibleViews } from "./views";

export interface PaneInputs {
  t: TFunction;
  profiles: ChosenProfiles;
  visible: VisibleViews;
  focused: ViewId | undefined;
  liveStatus: LiveStatus;
  statistics: LiveSessionStatistics | undefined;
  rates: ShownRates;
  pointCloudFps: string | undefined;
  pointCloudSettings: PointCloudSettings;
  preferences: Preferences;
  /** Bumped by a pane's retry: the stream panes are made anew. */
  paneGeneration: number;
  retryPanes(): void;
  setFocused(view: ViewId | undefined): void;
  setViewVisible(view: ViewId, visible: boolean): void;
  setPointCloudFps(rate: string | undefined): void;
  updatePreferences(partial: Partial<Preferences>): void;
  reportError(error: unknown): void;
  addAccuracyNotice(text: string): void;
}

export function paneStatus(liveStatus: LiveStatus): PaneStatus {
  return liveStatus === "streaming" || liveStatus === "timeout" || liveStatus === "disconnected" || liveStatus === "error" ? liveStatus : "loading";
}

export const profileLine = (profile: StreamProfileRecord) => `${[profile.nativeFormat, `${profile.width}×${profile.height}`].join(" · ")} @ ${profile.fps}`;

function TelemetryText({ text, tooltip }: { text: string; tooltip: string }) {
  return (
    <Tooltip content={<span className="whitespace-pre-line">{tooltip}</span>}>
      <span data-telemetry>{text}</span>
    </Tooltip>
  );
}

const STREAM_PANES: { view: Exclude<ViewId, "pointCloud">; titleKey: string; kind: StreamKind; profile: keyof ChosenProfiles }[] = [
  { view: "pseudoColor", titleKey: "workspace.pseudoColor", kind: "pseudoColor", profile: "primary" },
  { view: "left", titleKey: "workspace.left", kind: "leftIr", profile: "left" },
  { view: "right", titleKey: "workspace.right", kind: "rightIr", profile: "right" },
];

export function shellPanes(p: PaneInputs): Pane[] {
  const { t, profiles } = p;
  const primary = profiles.primary;
  if (!primary) return [];
  const shows = (view: ViewId) => p.visible[view] && (p.focused === undefined || p.focused === view);
  const panes: Pane[] = [];
  const status = paneStatus(p.liveStatus);
  const reason = p.statistics?.workerError ?? null;

  if (primary.streamId === STREAM_DEPTH && shows("pointCloud")) {
    const support = primary.pointCloudSupport;
    const title = t("pointCloud.title");
    const content: ReactNode = support.supported ? (
      <PaneFallback>
        <Suspense fallback={null}>
          <LazyPointCloudView settings={p.pointCloudSettings} embedded onError={p.reportError} onMeasuredFps={p.setPointCloudFps} />
        </Suspense>
      </PaneFallback>
    ) : (
      <p className="grid h-full place-items-center text-xs text-white/70">{t("pointCloud.unavailable")}</p>
    );
    panes.push({
      id: "pointCloud",
      title,
      content: (
        <PreviewCard
          title={title}
          profile={support.supported ? t("pointCloud.depthSource") : (support.reason ?? t("pointCloud.unavailable"))}
          showFrameSet={false}
          telemetry={p.pointCloudFps === undefined ? undefined : <span data-telemetry>{`${p.pointCloudFps} fps`}</span>}
          status={support.supported ? status : "unsupported"}
          focused={p.focused === "pointCloud"}
          onFocus={() => p.setFocused(p.focused === "pointCloud" ? undefined : "pointCloud")}
          onClose={() => p.setViewVisible("pointCloud", false)}
        >
          {content}
        </PreviewCard>
      ),
    });
  }

  for (const pane of STREAM_PANES) {
    const profile = profiles[pane.profile];
    if (!profile || !shows(pane.view)) continue;
    const streamId = pane.view === "pseudoColor" ? primary.streamId : pane.view === "left" ? STREAM_LEFT : STREAM_RIGHT;
    const title = t(pane.titleKey);
    const telemetry = p.statistics ? paneTelemetry(t, p.statistics, p.rates, streamId) : null;
    panes.push({
      id: pane.view,
      title,
      content: (
        <PreviewCard
          key={`${pane.view}:${p.paneGeneration}`}
          title={title}
          profile={profileLine(profile)}
          telemetry={telemetry ? <TelemetryText {...telemetry} /> : undefined}
          status={status}
          primary={pane.view === "pseudoColor"}
          focused={p.focused === pane.view}
          onFocus={() => p.setFocused(p.focused === pane.view ? undefined : pane.view)}
          onClose={() => p.setViewVisible(pane.view, false)}
        >
          <PaneFallback onRetry={p.retryPanes}>
            <LiveCanvas
              stream={pane.kind}
              streamId={streamId}
              preferences={p.preferences}
              reason={reason}
              onError={p.reportError}
              onNotice={p.addAccuracyNotice}
              onBaselineChange={(baselineMm) => p.updatePreferences({ accuracyBaselineMm: baselineMm ?? 0 })}
            />
          </PaneFallback>
        </PreviewCard>
      ),
    });
  }
  return panes;
}
