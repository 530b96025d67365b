import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopApi } from "../api/desktopApi";
import { isDesktopRuntime } from "../api/bridge";
import type { ExposureSettings } from "../api/schemas";
import { Switch, cn } from "../ui";
import { withAutoExposure } from "./exposure";
import { exposureController, type ExposureCalls, type ExposureController, type ExposureView } from "./exposureController";
import { usePanelText } from "./PanelMessageText";

export interface ExposurePanelProps {
  serial: string | null;
  persisted: ExposureSettings | null;
  onPersist(settings: ExposureSettings): void;
  /** The camera calls; the desktop call layer unless a test supplies its own. */
  calls?: ExposureCalls;
}

const DESKTOP_CALLS: ExposureCalls = {
  read: (serial) => desktopApi.getDeviceExposure(serial),
  apply: (serial, settings) => desktopApi.applyDeviceExposure(serial, settings),
};

/** The camera's exposure over USB vendor control: read on creation, written 400 ms after the last edit. */
export function ExposurePanel({ serial, persisted, onPersist, calls = DESKTOP_CALLS }: ExposurePanelProps) {
  const { t } = useTranslation();
  const text = usePanelText();
  const desktop = isDesktopRuntime();
  const latest = useRef({ persisted, onPersist });
  latest.current = { persisted, onPersist };
  const [controller, setController] = useState<ExposureController | null>(null);
  const [view, setView] = useState<ExposureView | null>(null);

  useEffect(() => {
    const created = exposureController(calls, {
      persisted: () => latest.current.persisted,
      onPersist: (settings) => latest.current.onPersist(settings),
      onChange: setView,
    });
    setController(created);
    setView(created.view());
    return () => created.dispose();
  }, [calls]);

  useEffect(() => {
    controller?.setSerial(desktop ? serial : null);
  }, [controller, serial, desktop]);

  if (!view || !controller) return null;
  const { settings } = view;
  const disabled = !serial || !desktop || !view.loaded || view.status === "reading";
  const range = (label: string, value: number, min: number, max: number, step: number, change: (n: number) => void) => (
    <label className="control-field grid gap-1 text-xs">
      <span className="field-label">{label}</span>
      <input type="range" min={min} max={max} step={step} value={value} disabled={disabled} aria-label={label} onChange={(event) => change(Number(event.target.value))} />
    </label>
  );
  return (
    <div className="exposure-panel grid gap-3 text-xs">
      {(!serial || !desktop) && <p className="m-0 text-muted-foreground">{t(desktop ? "exposure.connectHint" : "exposure.desktopHint")}</p>}
      <div className="flex items-center justify-between">
        <span>{t("exposure.auto")}</span>
        <Switch
          aria-label={t("exposure.autoLabel")}
          checked={settings.aeEnabled}
          disabled={disabled}
          onCheckedChange={(checked) => controller.edit(withAutoExposure(settings, checked))}
        />
      </div>
      <p className="m-0 text-muted-foreground">{t("exposure.operationHint")}</p>
      {settings.aeEnabled
        ? range(t("exposure.setpoint", { value: settings.aeSetpoint }), settings.aeSetpoint, 1, 254, 1, (aeSetpoint) => controller.edit({ aeSetpoint }))
        : (
          <>
            {range(t("exposure.exposureTime", { value: (settings.shutterUs / 1000).toFixed(1) }), settings.shutterUs, 30, 28000, 10, (shutterUs) =>
              controller.edit({ shutterUs }),
            )}
            {range(t("exposure.again", { value: (settings.againX100 / 100).toFixed(2) }), settings.againX100, 100, 198, 1, (againX100) =>
              controller.edit({ againX100 }),
            )}
          </>
        )}
      <p aria-live="polite" className={cn("m-0 min-h-4", view.status === "error" && "text-destructive")}>
        {text(view.message)}
      </p>
    </div>
  );
}
