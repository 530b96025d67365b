import "./ui/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { createPrepareWorker } from "./pointcloud/prepareWorker";

// The point-cloud view starts its preparation worker on demand.
export const pointCloudWorker = createPrepareWorker;

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
