// The title bar, the device menu and the logs panel on one page, wired the
// way the shell wires them, against the mock backend over the HTTP bridge.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { desktopApi } from "../../src/api/desktopApi";
import type { DeviceRecord, DiagnosticEntry } from "../../src/api/schemas";
import { LogsPanel } from "../../src/logs/LogsPanel";
import { usePreferences } from "../../src/preferences/usePreferences";
import { DeviceMenu } from "../../src/titlebar/DeviceMenu";
import { DeviceRail } from "../../src/titlebar/DeviceRail";
import { TitleBar } from "../../src/titlebar/TitleBar";

const NOTICES: DiagnosticEntry[] = [
  { id: "n1", timestamp: "2026-12-13T10:00:00.000Z", severity: "info", subsystem: "sdk", code: "SDK_READY", summaryKey: "logs.sdkReady", raw: "<b>x</b>" },
  { id: "n2", timestamp: "2026-12-13T10:00:01.000Z", severity: "warning", subsystem: "webview", code: "WEBVIEW_SLOW", summaryKey: "logs.deviceChanged", raw: "renderer took 2 s" },
  { id: "n3", timestamp: "2026-12-13T10:00:02.000Z", severity: "error", subsystem: "live", code: "LIVE_FRAME_FETCH_FAILED", summaryKey: "errors.streamFailed", raw: "fetch failed" },
];

function Page() {
  const { preferences, theme, updatePreferences, setLocale } = usePreferences();
  const [devices, setDevices] = useState<DeviceRecord[]>([]);
  const [connected, setConnected] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exported, setExported] = useState("");
  useEffect(() => {
    void desktopApi.getPelvaronBootstrap().then((info) => setDevices(info.devices));
  }, []);
  const exportLogs = () => {
    setExporting(true);
    desktopApi.chooseDiagnosticsExport().then(
      () => setExported("done"),
      (error: unknown) => setExported(`failed ${String(error)}`),
    ).finally(() => setExporting(false));
  };
  return (
    <div className="flex min-h-screen flex-col bg-background text-foreground" data-exported={exported}>
      <TitleBar
        resolvedTheme={theme}
        preferences={preferences}
        updatePreferences={updatePreferences}
        setLocale={setLocale}
        deviceMenu={
          <DeviceMenu
            devices={devices}
            connectedDeviceId={connected}
            connecting={false}
            connectableDeviceIds={new Set(devices.slice(0, 1).map((device) => device.id))}
            onConnect={setConnected}
            onDisconnect={() => setConnected(null)}
          />
        }
      />
      <div className="flex flex-1">
        <DeviceRail stationOpen={false} onOpenPelvaron={() => {}} />
        <main className="flex flex-1 flex-col justify-end p-4">
          <LogsPanel
            logs={NOTICES}
            open={preferences.logsOpen}
            setOpen={(open) => updatePreferences({ logsOpen: open })}
            onClear={() => {}}
            onExport={exportLogs}
            exporting={exporting}
          />
        </main>
      </div>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<Page />);
