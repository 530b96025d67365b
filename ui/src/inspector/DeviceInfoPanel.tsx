import { RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopApi, queryDeviceInfo, uploadCalibrationUsb, uploadFirmwareUsb } from "../api/desktopApi";
import type { DeviceRecord } from "../api/schemas";
import { Button, cn } from "../ui";
import { formatCalibrationTime, unlockClick, type UnlockCount } from "./deviceInfo";
import {
  deviceInfoController,
  updateUnderWay,
  type DeviceInfoCalls,
  type DeviceInfoView,
} from "./deviceInfoController";
import { usePanelText } from "./PanelMessageText";
import { UpdateToast } from "./UpdateToast";

export interface DeviceInfoPanelProps {
  device: DeviceRecord | null;
  onReconnect?: (serial: string) => unknown;
  onUnlockLogs?: () => void;
  /** The backend calls; the desktop call layer unless a test supplies its own. */
  calls?: DeviceInfoCalls;
}

export function useDesktopDeviceCalls(): DeviceInfoCalls {
  const { t } = useTranslation();
  const translate = useRef(t);
  translate.current = t;
  const [calls] = useState<DeviceInfoCalls>(() => ({
    query: (serial) => queryDeviceInfo(serial),
    choosePackage: (titleKey) => desktopApi.chooseUsbPackage(translate.current(titleKey)),
    upload: (kind, serial, path, onProgress) =>
      kind === "firmware" ? uploadFirmwareUsb(serial, path, onProgress) : uploadCalibrationUsb(serial, path, onProgress),
  }));
  return calls;
}

/** The camera's identity, firmware and calibration time, and its USB updates. */
export function DeviceInfoPanel({ device, onReconnect, onUnlockLogs, calls }: DeviceInfoPanelProps) {
  const { t } = useTranslation();
  const text = usePanelText();
  const desktopCalls = useDesktopDeviceCalls();
  const used = calls ?? desktopCalls;
  const latest = useRef({ onReconnect, onUnlockLogs });
  latest.current = { onReconnect, onUnlockLogs };
  const [controller, setController] = useState<ReturnType<typeof deviceInfoController> | null>(null);
  const [view, setView] = useState<DeviceInfoView | null>(null);
  const unlock = useRef<UnlockCount>({ count: 0, lastClick: 0 });
  const serial = device?.serial ?? null;

  useEffect(() => {
    const created = deviceInfoController(used, {
      onChange: setView,
      onReconnect: (target) => (latest.current.onReconnect ? latest.current.onReconnect(target) : true),
    });
    setController(created);
    setView(created.view());
    return () => created.dispose();
  }, [used]);

  useEffect(() => {
    controller?.setSerial(serial);
  }, [controller, serial]);

  if (!view || !controller) return null;
  const busy = updateUnderWay(view.phase);
  // Also off while waiting for the restart: a refresh then would overtake the quiet query counting the attempts.
  const refreshDisabled = !serial || view.reading || busy;
  const updateDisabled = !serial || busy || view.reading;
  const fact = (value: string | null | undefined) =>
    view.reading ? t("deviceInfo.reading") : value ? value : t("deviceInfo.unreported");
  const firmware = fact(view.info?.firmwareVersion || device?.firmware);
  const mtime = view.info?.calibrationMtime;
  const calibration = fact(mtime === null || mtime === undefined ? null : formatCalibrationTime(mtime));
  const onSerialClick = () => {
    const step = unlockClick(unlock.current, Date.now());
    unlock.current = step.next;
    if (step.unlocked) latest.current.onUnlockLogs?.();
  };
  const row = (label: string, value: string, onClick?: () => void) => (
    <div className="fact-row flex justify-between gap-2" onClick={onClick} data-fact={label}>
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="m-0 truncate text-right font-mono">{value}</dd>
    </div>
  );
  return (
    <div className="device-info-panel grid gap-3 text-xs">
      <div className="flex items-center justify-between">
        <span className="font-medium">{t("deviceInfo.usb")}</span>
        <Button size="icon" variant="ghost" aria-label={t("deviceInfo.refresh")} disabled={refreshDisabled} onClick={() => controller.refresh()}>
          <RefreshCw size={14} aria-hidden className={cn(view.reading && "animate-spin")} />
        </Button>
      </div>
      <dl className="m-0 grid gap-1">
        {row(t("deviceInfo.serial"), serial ?? "—", onSerialClick)}
        {row(t("deviceInfo.usb"), device?.usbIdentity || "—")}
        {row(t("deviceInfo.firmware"), firmware)}
        {row(t("deviceInfo.calibrationTime"), calibration)}
      </dl>
      <p role="status" className="m-0 min-h-4">
        {text(view.message)}
      </p>
      <div className="flex flex-wrap gap-2">
        <Button title={t("deviceInfo.usbOtaPlatformHint")} disabled={updateDisabled} onClick={() => void controller.startUpdate("firmware")}>
          {t("deviceInfo.updateFirmware")}
        </Button>
        <Button variant="secondary" title={t("deviceInfo.usbCalibrationHint")} disabled={updateDisabled} onClick={() => void controller.startUpdate("calibration")}>
          {t("deviceInfo.updateCalibration")}
        </Button>
      </div>
      <UpdateToast
        phase={view.phase}
        kind={view.kind}
        detail={view.detail}
        progress={view.progress}
        dismissed={view.dismissed}
        onClose={() => controller.dismiss()}
      />
    </div>
  );
}
