import "./ui/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { applyLanguage, resolveLanguage } from "./i18n/language";
import { RootErrorBoundary } from "./ui";

// The shell mounts the point-cloud view; until it does, this keeps the view
// and its preparation worker in the page's build graph.
export { PointCloudView } from "./pointcloud/PointCloudView";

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
