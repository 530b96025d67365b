import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../ui";

function Failed({ onRetry }: { onRetry?: () => void }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="grid h-full place-items-center content-center gap-2 p-4 text-center text-xs text-white">
      <span>{t("workspace.renderFailed")}</span>
      {onRetry && (
        <Button size="compact" variant="secondary" onClick={onRetry}>
          {t("actions.retry")}
        </Button>
      )}
    </div>
  );
}

interface Props {
  children: ReactNode;
  /** Recreates the crashed content; absent, the fallback offers no retry. */
  onRetry?: () => void;
}

/** A crashed picture inside a pane card; the card and the other panes stay. */
export class PaneFallback extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.warn("pane content crashed", error, info.componentStack);
  }

  render() {
    return this.state.failed ? <Failed onRetry={this.props.onRetry} /> : this.props.children;
  }
}
