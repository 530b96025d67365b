import "./ui/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { desktopApi } from "./api/desktopApi";
import { applyLanguage, resolveLanguage } from "./i18n/language";
import { loadPreferences, pageStorage } from "./preferences/record";
import { AppShell } from "./shell/AppShell";
import { askBootstrap, settledWithin } from "./shell/earlyBootstrap";
import { StationView } from "./station/StationView";
import { RootErrorBoundary } from "./ui";

const root = document.getElementById("root");
if (root) {
  // The stored language is in place before the first paint; from then on the
  // shell's preferences keep it.
  void applyLanguage(resolveLanguage(loadPreferences(pageStorage()).locale, navigator.language));
  // The backend enumerates the cameras while the page waits a moment for it
  // (earlyBootstrap.ts).
  const bootstrap = askBootstrap(desktopApi);
  void settledWithin(bootstrap).then(() =>
    createRoot(root).render(
      <StrictMode>
        <RootErrorBoundary>
          <AppShell station={(slot) => <StationView {...slot} />} earlyBootstrap={bootstrap} />
        </RootErrorBoundary>
      </StrictMode>,
    ),
  );
}
