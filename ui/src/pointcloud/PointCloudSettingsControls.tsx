import { useId } from "react";
import { useTranslation } from "react-i18next";
import { Hint, Select, Switch, cn } from "../ui";
import { clipValid, type PointCloudSettings } from "./settings";

export interface PointCloudSettingsControlsProps {
  settings: PointCloudSettings;
  update(partial: Partial<PointCloudSettings>): void;
}

const DECIMATIONS = [1, 2, 4, 8] as const;
const FPS_CAPS = [5, 10, 15] as const;

/** A depth entry as the backend takes it: rounded, 0 to 65535; anything else reads as 0. */
export function clipEntry(text: string): number {
  const value = Number(text);
  if (text.trim() === "" || !Number.isFinite(value)) return 0;
  return Math.min(65535, Math.max(0, Math.round(value)));
}

export function decimationOf(text: string): PointCloudSettings["decimation"] {
  const value = Number(text);
  return (DECIMATIONS as readonly number[]).includes(value) ? (value as PointCloudSettings["decimation"]) : 2;
}

/** The point-cloud settings; the inspector places them on its point-cloud tab. */
export function PointCloudSettingsControls({ settings, update }: PointCloudSettingsControlsProps) {
  const { t } = useTranslation();
  const id = useId();
  const invalid = !clipValid(settings);
  const field = "control-field grid gap-1 text-xs";
  const input = cn("h-8 rounded-md border border-border bg-card px-2 text-xs", invalid && "border-destructive");
  return (
    <div className="settings-stack grid gap-3">
      <fieldset role="group" aria-label={t("pointCloud.settings")} className="settings-group grid gap-2 border-0 p-0">
        <label className={field}>
          <span className="field-label">{t("pointCloud.decimation")}</span>
          <Select
            label={t("pointCloud.decimation")}
            value={String(settings.decimation)}
            onValueChange={(value) => update({ decimation: decimationOf(value) })}
            options={DECIMATIONS.map((value) => ({ value: String(value), label: String(value) }))}
          />
        </label>
        {(["minimumDepthMm", "maximumDepthMm"] as const).map((key) => (
          <label key={key} className={field}>
            <span className="field-label">{t(key === "minimumDepthMm" ? "pointCloud.clipMinimum" : "pointCloud.clipMaximum")}</span>
            <input
              type="number"
              min={0}
              max={65535}
              className={input}
              value={settings[key]}
              aria-invalid={invalid}
              aria-describedby={invalid ? `${id}-clip` : undefined}
              onChange={(event) => update({ [key]: clipEntry(event.target.value) })}
            />
          </label>
        ))}
        {invalid && (
          <p id={`${id}-clip`} role="status" className="settings-error m-0 text-xs text-destructive">
            {t("pointCloud.invalidClip")}
          </p>
        )}
        <label className={field}>
          <span className="field-label flex justify-between">
            {t("pointCloud.pointSize")}
            <output className="font-mono">{settings.pointSize}</output>
          </span>
          <input type="range" min={1} max={8} step={1} value={settings.pointSize} onChange={(event) => update({ pointSize: Number(event.target.value) })} />
        </label>
      </fieldset>
      <fieldset role="group" aria-label={t("pointCloud.viewOptions")} className="settings-group grid gap-2 border-0 p-0">
        {(["axesVisible", "gridVisible"] as const).map((key) => (
          <label key={key} className="settings-toggle flex items-center justify-between text-xs">
            {t(key === "axesVisible" ? "pointCloud.axes" : "pointCloud.grid")}
            <Switch checked={settings[key]} onCheckedChange={(checked) => update({ [key]: checked })} />
          </label>
        ))}
        <label className={field}>
          <span className="field-label">{t("pointCloud.fpsCap")}</span>
          <Select
            label={t("pointCloud.fpsCap")}
            value={String(settings.fpsCap)}
            onValueChange={(value) => update({ fpsCap: Number(value) as PointCloudSettings["fpsCap"] })}
            options={FPS_CAPS.map((value) => ({ value: String(value), label: String(value) }))}
          />
        </label>
        <div className="settings-hint flex items-center gap-1 text-xs text-muted-foreground">
          <Hint label={t("actions.help")} content={t("pointCloud.interactionHint")} />
          {t("pointCloud.interactionHint")}
        </div>
      </fieldset>
    </div>
  );
}
