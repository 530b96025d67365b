import { useTranslation } from "react-i18next";
import type { ColorMap, Preferences } from "../preferences/record";
import { Button, Hint, Select, Switch } from "../ui";
import { NumberField } from "./NumberField";

export interface DepthRange {
  minMm: number;
  maxMm: number;
}

export interface DepthPreviewSettingsProps {
  preferences: Preferences;
  updatePreferences(partial: Partial<Preferences>): void;
  /** The range the newest depth render used while the range is automatic. */
  effectiveDepthRange: DepthRange | null;
}

const COLOR_MAPS: { value: ColorMap; label: string }[] = [
  { value: "turbo", label: "Turbo" },
  { value: "viridis", label: "Viridis" },
  { value: "magma", label: "Magma" },
];

export const SPATIAL_DELTA_DEFAULT = 80;
export const HOLE_FILLING_DEFAULTS = { holeFillingRadius: 8, holeFillingDeltaMm: 200 } as const;

/** The pseudo-color preview's colour map, range and preview-only filters, all kept in the preferences. */
export function DepthPreviewSettings({ preferences: p, updatePreferences: update, effectiveDepthRange }: DepthPreviewSettingsProps) {
  const { t } = useTranslation();
  const auto = p.autoDepthRange;
  const shown = auto && effectiveDepthRange ? effectiveDepthRange : { minMm: p.previewMinDistanceMm, maxMm: p.previewMaxDistanceMm };
  const group = (title: string, reset: (() => void) | null, enabled: boolean, children: React.ReactNode) => (
    <fieldset role="group" aria-label={title} className="settings-group grid gap-2 border-0 p-0">
      <div className="flex items-center justify-between text-xs font-medium">
        <span>{title}</span>
        {reset && (
          <Button size="compact" variant="ghost" disabled={!enabled} onClick={reset}>
            {t("actions.resetFilter", { name: title })}
          </Button>
        )}
      </div>
      {children}
    </fieldset>
  );
  const toggle = (label: string, checked: boolean, change: (on: boolean) => void, hint?: string) => (
    <div className="settings-toggle flex items-center justify-between text-xs">
      <span className="flex items-center gap-1">
        {label}
        {hint && <Hint label={hint} content={hint} />}
      </span>
      <Switch aria-label={label} checked={checked} onCheckedChange={change} />
    </div>
  );
  return (
    <div className="depth-preview-settings grid gap-3">
      {group(t("inspector.rangeGroup"), null, true, (
        <>
          <label className="control-field grid gap-1 text-xs">
            <span className="field-label">{t("inspector.colorMap")}</span>
            <Select label={t("inspector.colorMap")} value={p.colorMap} options={COLOR_MAPS} onValueChange={(colorMap) => update({ colorMap })} />
          </label>
          {toggle(t("inspector.autoRange"), auto, (autoDepthRange) => update({ autoDepthRange }), t("inspector.autoRangeHint"))}
          <NumberField label={t("inspector.previewMinimum")} value={shown.minMm} min={0} max={10000} integer disabled={auto} onValue={(previewMinDistanceMm) => update({ previewMinDistanceMm })} />
          <NumberField label={t("inspector.previewMaximum")} value={shown.maxMm} min={1} max={10000} integer disabled={auto} onValue={(previewMaxDistanceMm) => update({ previewMaxDistanceMm })} />
        </>
      ))}
      {group(t("inspector.spatial"), () => update({ spatialFilterDeltaMm: SPATIAL_DELTA_DEFAULT }), p.spatialFilter, (
        <>
          {toggle(t("inspector.enable"), p.spatialFilter, (spatialFilter) => update({ spatialFilter }))}
          {p.spatialFilter && (
            <NumberField label={t("inspector.previewSpatialDelta")} value={p.spatialFilterDeltaMm} min={0} max={65535} integer onValue={(spatialFilterDeltaMm) => update({ spatialFilterDeltaMm })} />
          )}
        </>
      ))}
      {group(t("inspector.holeFilling"), () => update({ ...HOLE_FILLING_DEFAULTS }), p.holeFilling, (
        <>
          {toggle(t("inspector.enable"), p.holeFilling, (holeFilling) => update({ holeFilling }))}
          {p.holeFilling && (
            <>
              <NumberField label={t("inspector.previewHoleFillingRadius")} value={p.holeFillingRadius} min={0} max={32} integer onValue={(holeFillingRadius) => update({ holeFillingRadius })} />
              <NumberField label={t("inspector.previewHoleFillingDelta")} value={p.holeFillingDeltaMm} min={0} max={65535} integer onValue={(holeFillingDeltaMm) => update({ holeFillingDeltaMm })} />
              <p className="m-0 text-xs text-muted-foreground">{t("inspector.holeFillingHint")}</p>
            </>
          )}
        </>
      ))}
    </div>
  );
}
