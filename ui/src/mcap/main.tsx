import "../ui/styles.css";
import "./mcap.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { applyLanguage } from "../i18n/language";
import { RootErrorBoundary } from "../ui";
import { McapPreview } from "./McapPreview";

const root = document.getElementById("root");
if (root) {
  // The preview page opens in Chinese; its header toggles the language.
  void applyLanguage("zh-CN").then(() =>
    createRoot(root).render(
      <StrictMode>
        <RootErrorBoundary>
          <McapPreview />
        </RootErrorBoundary>
      </StrictMode>,
    ),
  );
}
