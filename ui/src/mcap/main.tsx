import "../ui/styles.css";
import "./mcap.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createReaderWorker } from "./readerWorker";

function McapPreview() {
  return <main className="mcap-preview" data-reader={typeof createReaderWorker} />;
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <McapPreview />
    </StrictMode>,
  );
}
