// The Servo device card: the arm's serial port, a read-only arm check and the
// station configuration file. One operation at a time; port descriptions,
// paths and errors come from outside and are shown as text only.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Activity, RefreshCw } from "lucide-react";
import { desktopApi } from "../api/desktopApi";
import type { SerialPortListing } from "../api/schemas";
import { Button } from "../ui";
import { stationErrorText } from "./boardCheck";
import { dialogDefaultPath, portLabel } from "./rules";
import { StationCard } from "./StationCard";

export type ServoApi = Pick<
  typeof desktopApi,
  "listStationSerialPorts" | "setStationSerialPort" | "probeStationArm" | "loadStationConfig" | "chooseStationConfig"
>;

export interface ServoCardProps {
  api?: ServoApi;
  busy: boolean;
  addNotice(line: string): void;
  onConfigLoaded(path: string): void;
}

export function ServoCard({ api = desktopApi, busy, addNotice, onConfigLoaded }: ServoCardProps) {
  const { t } = useTranslation();
  const [listing, setListing] = useState<SerialPortListing | null>(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const pathBox = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    api.listStationSerialPorts().then(
      (outcome) => mounted.current && outcome.ok && setListing(outcome.result),
      () => {},
    );
    return () => {
      mounted.current = false;
    };
  }, [api]);

  const configPath = listing?.configPath ?? "";
  useEffect(() => {
    if (configPath !== "") setTyped(configPath);
  }, [configPath]);
  useEffect(() => {
    const box = pathBox.current;
    if (box) box.scrollLeft = box.scrollWidth;
  }, [typed]);

  // The card's operations: a failure without an outcome only ends the busy state.
  const operate = async (work: () => Promise<void>) => {
    setRunning(true);
    setError(null);
    try {
      await work();
    } catch {
      // nothing to show: the call never answered
    } finally {
      if (mounted.current) setRunning(false);
    }
  };

  const choosePort = (port: string) =>
    operate(async () => {
      const outcome = await api.setStationSerialPort(port);
      if (!outcome.ok) return setError(outcome.error);
      setListing(outcome.result);
      addNotice(t("station.port.applied", { port: outcome.result.currentPort }));
    });
  const rescan = () =>
    operate(async () => {
      const outcome = await api.listStationSerialPorts();
      if (outcome.ok) setListing(outcome.result);
      else setError(outcome.error);
    });
  const probe = () =>
    operate(async () => {
      const outcome = await api.probeStationArm();
      if (outcome.ok) addNotice(outcome.result.line);
      else setError(outcome.error);
    });
  const choose = async () => {
    try {
      const chosen = await api.chooseStationConfig(dialogDefaultPath(typed));
      if (chosen !== null) setTyped(chosen);
    } catch (failure) {
      setError(stationErrorText(failure));
    }
  };
  const load = () => {
    const path = typed.trim();
    if (path === "") return setError(t("station.port.noConfig"));
    return operate(async () => {
      const outcome = await api.loadStationConfig(path);
      if (!outcome.ok) return setError(outcome.error);
      const listed = await api.listStationSerialPorts();
      if (listed.ok) setListing(listed.result);
      onConfigLoaded(path);
      addNotice(t("station.port.loaded", { config: path }));
    });
  };

  const disabled = running || busy;
  const currentPort = listing?.currentPort ?? "";
  const ports = listing?.ports ?? [];
  const baseline = listing?.configBaselineMm;
  const trimmed = typed.trim();
  return (
    <StationCard title={t("station.port.title")} collapsible data-station-servo>
      <label className="flex flex-col gap-1 text-xs">
        {t("station.port.candidates")}
        <select
          value={currentPort}
          disabled={disabled}
          onChange={(event) => {
            const port = event.target.value;
            if (port !== "" && port !== currentPort) void choosePort(port);
          }}
        >
          {!ports.some((port) => port.path === currentPort) && <option value={currentPort}>{currentPort || t("station.port.none")}</option>}
          {ports.map((port) => (
            <option key={port.path} value={port.path}>
              {portLabel(port)}
            </option>
          ))}
        </select>
      </label>
      <div className="flex gap-2">
        <Button variant="secondary" size="icon" disabled={disabled} aria-label={t("station.port.refresh")} title={t("station.port.refresh")} onClick={() => void rescan()}>
          <RefreshCw size={14} aria-hidden />
        </Button>
        <Button variant="secondary" size="icon" disabled={disabled} aria-label={t("station.port.probe")} title={t("station.port.probeHint")} onClick={() => void probe()}>
          <Activity size={14} aria-hidden />
        </Button>
      </div>
      <label className="flex flex-col gap-1 text-xs">
        {t("station.port.configPath")}
        <input
          ref={pathBox}
          className="font-mono"
          value={typed}
          title={typed}
          disabled={disabled}
          onChange={(event) => setTyped(event.target.value)}
          onFocus={(event) => (event.target.scrollLeft = event.target.scrollWidth)}
        />
      </label>
      <div className="flex gap-2">
        <Button variant="secondary" size="compact" disabled={disabled} onClick={() => void choose()}>
          {t("station.port.choose")}
        </Button>
        <Button size="compact" disabled={disabled} onClick={() => void load()}>
          {t("station.port.load")}
        </Button>
      </div>
      {listing !== null && (
        <div className="text-xs" data-station-config>
          <p>{baseline ? t("station.port.configBaseline", { mm: baseline.toFixed(3) }) : t("station.port.noConfigBaseline")}</p>
          {trimmed !== "" && configPath !== "" && trimmed !== configPath && (
            <p className="text-data-yellow-text">{t("station.port.configMismatch", { typed: trimmed, loaded: configPath })}</p>
          )}
          {listing.note !== null && <p className="text-data-yellow-text">{listing.note}</p>}
        </div>
      )}
      {error !== null && (
        <p role="alert" className="text-xs text-destructive">
          {error}
        </p>
      )}
    </StationCard>
  );
}
