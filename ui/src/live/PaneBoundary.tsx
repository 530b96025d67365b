import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

function Fallback() {
  const { t } = useTranslation();
  return (
    <div role="alert" className="preview-card preview-card--crashed grid h-full place-items-center rounded-xl border border-destructive/40 bg-card p-4 text-center text-xs">
      <span className="eyebrow">UI_RENDER_ERROR</span>
      <span>{t("live.frameFailed")}</span>
    </div>
  );
}

/** One pane's crash stays in that pane; the others keep drawing. */
export class PaneBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("preview pane crashed", error, info.componentStack);
  }

  render() {
    return this.state.failed ? <Fallback /> : this.props.children;
  }
}
