import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "./Button";

function ErrorCard({ onRetry }: { onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="flex min-h-screen items-center justify-center bg-background p-6">
      <div className="w-full max-w-md rounded-xl border border-destructive/40 bg-card p-6 shadow-lg">
        <p className="eyebrow">UI_RENDER_ERROR</p>
        <h1 className="mt-2 text-lg font-semibold text-card-foreground">{t("errors.title")}</h1>
        <p className="mt-1 text-sm text-muted-foreground">{t("errors.body")}</p>
        <Button className="mt-5" onClick={onRetry}>
          {t("actions.retry")}
        </Button>
      </div>
    </div>
  );
}

interface Props {
  children: ReactNode;
  /** What the retry button does; reloading the page unless a test says otherwise. */
  onRetry?: () => void;
}

/** Shows an error card instead of the page when rendering fails anywhere below it. */
export class RootErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("Pelvaron render failed", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return <ErrorCard onRetry={this.props.onRetry ?? (() => window.location.reload())} />;
  }
}
