import "./ui/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { applyLanguage, resolveLanguage } from "./i18n/language";
import { RootErrorBoundary } from "./ui";
import { createPrepareWorker } from "./pointcloud/prepareWorker";

// The point-cloud view starts its preparation worker on demand.
export const pointCloudWorker = createPrepareWorker;

const root = document.getElementById("root");
if (root) {
  // The locale preference defaults to following the system.
  void applyLanguage(resolveLanguage("system", navigator.language));
  createRoot(root).render(
    <StrictMode>
      <RootErrorBoundary>
        <App />
      </RootErrorBoundary>
    </StrictMode>,
  );
}
