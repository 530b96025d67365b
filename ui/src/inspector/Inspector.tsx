import { Camera, Image as ImageIcon, Info } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { DeviceRecord, ExposureSettings, StreamProfileRecord } from "../api/schemas";
import { PointCloudSettingsControls } from "../pointcloud/PointCloudSettingsControls";
import type { PointCloudSettings } from "../pointcloud/settings";
import type { Preferences } from "../preferences/record";
import { Select, Switch, cn } from "../ui";
import { DepthPreviewSettings, type DepthRange } from "./DepthPreviewSettings";
import { DeviceInfoPanel } from "./DeviceInfoPanel";
import type { DeviceInfoCalls } from "./deviceInfoController";
import { ExposurePanel } from "./ExposurePanel";
import type { ExposureCalls } from "./exposureController";
import { Section } from "./Section";

export type ImageTab = "pseudoColor" | "left" | "right" | "pointCloud";

export interface InspectorViewEntry {
  id: string;
  label: string;
  visible: boolean;
}

export interface InspectorProps {
  device: DeviceRecord | null;
  profiles: StreamProfileRecord[];
  primaryProfileIndex: number;
  setPrimaryProfileIndex(index: number): void;
  leftProfileIndex: number;
  setLeftProfileIndex(index: number): void;
  rightProfileIndex: number;
  setRightProfileIndex(index: number): void;
  preferences: Preferences;
  updatePreferences(partial: Partial<Preferences>): void;
  previewAvailable: boolean;
  capabilitiesKnown: boolean;
  views: InspectorViewEntry[];
  setViewVisible(id: string, visible: boolean): void;
  effectiveDepthRange: DepthRange | null;
  pointCloudSettings: PointCloudSettings;
  updatePointCloudSettings(partial: Partial<PointCloudSettings>): void;
  reconnect?: (serial: string) => unknown;
  unlockLogs?: () => void;
  exposureCalls?: ExposureCalls;
  deviceCalls?: DeviceInfoCalls;
}

const TABS: { id: ImageTab; key: string }[] = [
  { id: "pseudoColor", key: "inspector.imageTabPseudo" },
  { id: "left", key: "inspector.leftView" },
  { id: "right", key: "inspector.rightView" },
  { id: "pointCloud", key: "inspector.imageTabPointCloud" },
];

const STREAM_DEPTH = 1;
const PSEUDO_STREAMS = [STREAM_DEPTH, 4];

const size = (p: StreamProfileRecord) => `${p.width}×${p.height}`;
export const primaryLabel = (p: StreamProfileRecord) => `${[p.stream, p.nativeFormat, size(p)].join(" · ")} @ ${p.fps}`;
export const irLabel = (p: StreamProfileRecord) => `${[p.nativeFormat, size(p)].join(" · ")} @ ${p.fps}`;

/** The right-hand panel: images and their settings, exposure, and device information. */
export function Inspector(props: InspectorProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<ImageTab>("pseudoColor");
  const { device, profiles, views, capabilitiesKnown } = props;
  const viewOf = (id: string) => views.find((view) => view.id === id);
  const previewing = (streams: number[]) =>
    profiles.filter((p) => streams.includes(p.streamId) && p.previewSupport.supported);

  const viewSwitch = (id: ImageTab) => {
    const view = viewOf(id);
    if (!view) {
      const key = !capabilitiesKnown
        ? "app.initializing"
        : device
          ? "inspector.streamUnavailable"
          : "inspector.visibleViewsUnavailable";
      return <p className="view-row m-0 text-xs text-muted-foreground">{t(key)}</p>;
    }
    const label =
      id === "pseudoColor"
        ? t("inspector.showPseudoColorImage")
        : id === "pointCloud"
          ? t("inspector.showPointCloudImage")
          : t("inspector.toggleView", { name: view.label });
    return (
      <div className="view-row flex items-center justify-between text-xs">
        <span>{label}</span>
        <Switch aria-label={label} checked={view.visible} onCheckedChange={(visible) => props.setViewVisible(id, visible)} />
      </div>
    );
  };

  const profileSelect = (label: string, options: StreamProfileRecord[], value: number, set: (i: number) => void, text: (p: StreamProfileRecord) => string) => (
    <label className="control-field grid gap-1 text-xs">
      <span className="field-label">{label}</span>
      <Select
        label={label}
        value={String(value)}
        options={options.map((p) => ({ value: String(p.profileIndex), label: text(p) }))}
        onValueChange={(index) => set(Number(index))}
      />
    </label>
  );

  const primary = profiles.find((p) => p.profileIndex === props.primaryProfileIndex && PSEUDO_STREAMS.includes(p.streamId));
  const pseudoPanel = () => (
    <>
      {!capabilitiesKnown ? (
        <p className="m-0 text-xs text-muted-foreground">{t("app.initializing")}</p>
      ) : !props.previewAvailable ? (
        <p className="m-0 text-xs text-muted-foreground">{t("inspector.previewUnavailable")}</p>
      ) : (
        profileSelect(t("inspector.depthView"), previewing(PSEUDO_STREAMS), props.primaryProfileIndex, props.setPrimaryProfileIndex, primaryLabel)
      )}
      {viewSwitch("pseudoColor")}
      {viewOf("pseudoColor")?.visible &&
        (primary?.streamId === STREAM_DEPTH ? (
          <DepthPreviewSettings preferences={props.preferences} updatePreferences={props.updatePreferences} effectiveDepthRange={props.effectiveDepthRange} />
        ) : (
          primary && <p className="m-0 text-xs text-muted-foreground">{t("inspector.depthOnlyUnavailable")}</p>
        ))}
      {profiles
        .filter((p) => !p.previewSupport.supported)
        .map((p) => (
          <p key={p.profileIndex} className="unpreviewable m-0 text-xs text-muted-foreground">
            {`${p.stream} / ${p.nativeFormat}: ${p.previewSupport.reason ?? ""}`}
          </p>
        ))}
    </>
  );

  const irPanel = (id: "left" | "right") => (
    <>
      {id === "left"
        ? profileSelect(t("inspector.leftView"), previewing([2]), props.leftProfileIndex, props.setLeftProfileIndex, irLabel)
        : profileSelect(t("inspector.rightView"), previewing([3]), props.rightProfileIndex, props.setRightProfileIndex, irLabel)}
      {viewSwitch(id)}
    </>
  );

  const exposure = props.preferences.exposure;
  return (
    <aside aria-label={t("inspector.title")} className="inspector grid content-start gap-1 overflow-y-auto px-3">
      <Section title={t("inspector.images")} icon={ImageIcon} hint={t("inspector.imagesHint")} initiallyOpen>
        <div role="tablist" aria-label={t("inspector.images")} className="flex gap-1">
          {TABS.map(({ id, key }) => {
            const view = viewOf(id);
            return (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={tab === id}
                data-tab={id}
                onClick={() => setTab(id)}
                className={cn("flex cursor-pointer items-center gap-1 rounded-md px-2 py-1 text-xs", tab === id && "bg-accent")}
              >
                {view && (
                  <span
                    aria-hidden
                    data-visible={view.visible}
                    className={cn("size-1.5 rounded-full", view.visible ? "bg-primary" : "bg-muted")}
                  />
                )}
                {t(key)}
              </button>
            );
          })}
        </div>
        <div role="tabpanel" className="grid gap-3" data-panel={tab}>
          {tab === "pseudoColor" && pseudoPanel()}
          {(tab === "left" || tab === "right") && irPanel(tab)}
          {tab === "pointCloud" && (
            <>
              {viewSwitch("pointCloud")}
              {viewOf("pointCloud")?.visible && (
                <PointCloudSettingsControls settings={props.pointCloudSettings} update={props.updatePointCloudSettings} />
              )}
            </>
          )}
        </div>
      </Section>
      <Section title={t("exposure.title")} icon={Camera}>
        <ExposurePanel
          serial={device?.serial ?? null}
          persisted={exposure}
          onPersist={(settings: ExposureSettings) => props.updatePreferences({ exposure: settings })}
          {...(props.exposureCalls ? { calls: props.exposureCalls } : {})}
        />
      </Section>
      <Section title={t("device.information")} icon={Info}>
        <DeviceInfoPanel
          device={device}
          {...(props.reconnect ? { onReconnect: props.reconnect } : {})}
          {...(props.unlockLogs ? { onUnlockLogs: props.unlockLogs } : {})}
          {...(props.deviceCalls ? { calls: props.deviceCalls } : {})}
        />
      </Section>
    </aside>
  );
}
