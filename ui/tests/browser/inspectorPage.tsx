// The inspector against the mock backend over the HTTP bridge, fed the way
// the shell feeds it; "?lang=zh-CN" draws it in Chinese.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../src/i18n/i18n";
import { desktopApi } from "../../src/api/desktopApi";
import type { DeviceRecord } from "../../src/api/schemas";
import { Inspector } from "../../src/inspector/Inspector";
import { streamProfiles } from "../../src/mock/mockCamera";
import { DEFAULT_POINT_CLOUD_SETTINGS, type PointCloudSettings } from "../../src/pointcloud/settings";
import { usePreferences } from "../../src/preferences/usePreferences";

const language = new URLSearchParams(location.search).get("lang") === "zh-CN" ? "zh-CN" : "en";

function Page() {
  const { preferences, updatePreferences, setLocale } = usePreferences();
  const [device, setDevice] = useState<DeviceRecord | null>(null);
  const [visible, setVisible] = useState<Record<string, boolean>>({ pseudoColor: true, left: true, right: true, pointCloud: false });
  const [cloud, setCloud] = useState<PointCloudSettings>({ ...DEFAULT_POINT_CLOUD_SETTINGS });
  useEffect(() => setLocale(language), [setLocale]);
  useEffect(() => {
    void desktopApi.getPelvaronBootstrap().then((info) => setDevice(info.devices[0] ?? null));
  }, []);
  if (!device) return null;
  const labels: Record<string, string> = { pseudoColor: "Pseudo color", left: "Left IR", right: "Right IR", pointCloud: "Point cloud" };
  return (
    <div className="flex min-h-screen justify-end bg-background text-foreground" data-ready="true">
      <div className="w-80 border-l border-border">
        <Inspector
          device={device}
          profiles={streamProfiles(device.serial)}
          primaryProfileIndex={0}
          setPrimaryProfileIndex={() => {}}
          leftProfileIndex={1}
          setLeftProfileIndex={() => {}}
          rightProfileIndex={2}
          setRightProfileIndex={() => {}}
          preferences={preferences}
          updatePreferences={updatePreferences}
          previewAvailable
          capabilitiesKnown
          views={Object.entries(visible).map(([id, on]) => ({ id, label: labels[id], visible: on }))}
          setViewVisible={(id, on) => setVisible((current) => ({ ...current, [id]: on }))}
          effectiveDepthRange={{ minMm: 412, maxMm: 3870 }}
          pointCloudSettings={cloud}
          updatePointCloudSettings={(partial) => setCloud((current) => ({ ...current, ...partial }))}
        />
      </div>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<Page />);
