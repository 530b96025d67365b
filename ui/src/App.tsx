import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopApi } from "./api/desktopApi";
import { DesktopBoundaryError } from "./api/boundary";
import { EMPTY_BOOTSTRAP } from "./api/fixture";
import type { BootstrapInfo } from "./api/schemas";

type Load = { state: "loading" } | { state: "ready"; info: BootstrapInfo } | { state: "failed"; error: string };

export function App() {
  const { t } = useTranslation();
  const [load, setLoad] = useState<Load>({ state: "loading" });
  useEffect(() => {
    let live = true;
    desktopApi.getPelvaronBootstrap().then(
      (info) => live && setLoad({ state: "ready", info }),
      (error: unknown) =>
        live && setLoad({ state: "failed", error: error instanceof DesktopBoundaryError ? error.detail.code : String(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  const info = load.state === "ready" ? load.info : EMPTY_BOOTSTRAP;
  return (
    <main data-load={load.state}>
      <h1>{t("app.name")}</h1>
      {load.state === "failed" && <p role="alert">{load.error}</p>}
      <ul aria-label="devices">
        {info.devices.map((device) => (
          <li key={device.id} data-serial={device.serial}>
            {device.model} {device.serial}
          </li>
        ))}
      </ul>
    </main>
  );
}
