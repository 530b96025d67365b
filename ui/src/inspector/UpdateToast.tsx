import { Check, Loader2, X, XCircle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { toastContent, type ToastState } from "./deviceInfo";
import { usePanelText } from "./PanelMessageText";

export interface UpdateToastProps extends ToastState {
  dismissed: boolean;
  onClose(): void;
}

/** The USB update's progress and result, bottom right above the page. */
export function UpdateToast({ dismissed, onClose, ...state }: UpdateToastProps) {
  const { t } = useTranslation();
  const text = usePanelText();
  const content = toastContent(state);
  if (!content || dismissed) return null;
  const { progress } = content;
  return (
    <div
      role={state.phase === "error" ? "alert" : "status"}
      data-phase={state.phase}
      className="update-toast fixed right-4 bottom-4 z-50 grid w-80 gap-2 rounded-lg border border-border bg-popover p-3 text-xs text-popover-foreground shadow-lg"
    >
      <div className="flex items-center gap-2">
        {content.icon === "check" && <Check size={16} aria-hidden className="text-primary" />}
        {content.icon === "cross" && <XCircle size={16} aria-hidden className="text-destructive" />}
        {content.icon === "spinner" && <Loader2 size={16} aria-hidden className="animate-spin" />}
        <strong className="flex-1">{t(content.title)}</strong>
        {content.closable && (
          <button type="button" aria-label={t("deviceInfo.closeUpdateResult")} onClick={onClose} className="cursor-pointer">
            <X size={14} aria-hidden />
          </button>
        )}
      </div>
      <p className="toast-text m-0">{text(content.text)}</p>
      {typeof progress === "number" && (
        <div className="flex items-center gap-2">
          <progress max={100} value={progress} className="flex-1" />
          <span className="toast-percent font-mono">{progress}%</span>
        </div>
      )}
      {progress === "indeterminate" && <progress className="w-full" />}
    </div>
  );
}
