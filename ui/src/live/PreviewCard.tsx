import { useLayoutEffect, useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Maximize2, Minimize2, X } from "lucide-react";
import { Badge, Button, Tooltip, cn } from "../ui";
import { frameStore } from "./frameStore";
import { writeWithPictures } from "./pictureDrawn";

export type PaneStatus = "streaming" | "timeout" | "disconnected" | "error" | "loading" | "unsupported";

export interface PreviewCardProps {
  title: string;
  profile: string;
  frameSetId?: string;
  telemetry?: ReactNode;
  showFrameSet?: boolean;
  status: PaneStatus;
  primary?: boolean;
  focused?: boolean;
  onFocus?(): void;
  onClose?(): void;
  children: ReactNode;
}

function dotStyle(status: PaneStatus) {
  if (status === "streaming") return undefined;
  const colour = status === "error" ? "var(--destructive)" : status === "timeout" ? "var(--data-yellow)" : "var(--muted-foreground)";
  return { background: colour };
}

/** The frame of one pane: header (the drag handle of the workspace), picture, footer. */
export function PreviewCard(props: PreviewCardProps) {
  const { title, profile, telemetry, showFrameSet = true, status, primary = false, focused = false, onFocus, onClose, children } = props;
  const { t } = useTranslation();
  const dot = <span className="status-dot" style={dotStyle(status)} data-status={status} aria-hidden />;
  const focusLabel = t(focused ? "actions.restorePreview" : "actions.focusPreview");
  // Each part is clipped by its own square box, never by the card's rounded
  // corners: a composited picture (the cloud's WebGL canvas) under a rounded
  // clip is masked again by the compositor on every frame it shows, which
  // without a GPU cost the software rasteriser several times the cloud's own draw.
  return (
    <article
      className={cn("preview-card flex h-full min-h-0 flex-col rounded-xl border border-border-soft bg-card shadow-sm", primary && "preview-card--primary", focused && "preview-card--focused")}
      aria-label={title}
    >
      <header data-pane-header className="flex cursor-grab shrink-0 items-center justify-between gap-2 overflow-hidden px-3 py-1.5 select-none">
        <div className="grid min-w-0">
          <div className="flex items-center gap-2 text-xs font-semibold">
            {dot}
            <span className="truncate">{title}</span>
            {status === "streaming" && <Badge>{t("stream.streaming")}</Badge>}
          </div>
          <span className="truncate text-[11px] text-muted-foreground">{profile}</span>
        </div>
        <div className="flex items-center gap-1">
          {onFocus && (
            <Tooltip content={focusLabel}>
              <Button variant="ghost" size="compact" aria-label={focusLabel} onClick={onFocus}>
                {focused ? <Minimize2 size={14} aria-hidden /> : <Maximize2 size={14} aria-hidden />}
              </Button>
            </Tooltip>
          )}
          {onClose && (
            <Tooltip content={t("actions.closePreview")}>
              <Button variant="ghost" size="compact" aria-label={t("actions.closePreview")} onClick={onClose}>
                <X size={14} aria-hidden />
              </Button>
            </Tooltip>
          )}
        </div>
      </header>
      <div className="preview-image relative min-h-0 flex-1 overflow-hidden bg-black">{children}</div>
      <footer className="telemetry flex shrink-0 items-center gap-3 overflow-hidden px-3 py-1 font-mono text-[10px] text-muted-foreground">
        <span className="flex items-center gap-1.5">
          {dot}
          {t(`live.status.${status}`)}
        </span>
        {telemetry}
        {showFrameSet && (
          <Tooltip content={t("stream.frameSetId")}>
            <span className="ml-auto">{props.frameSetId !== undefined ? `#${props.frameSetId}` : <NewestFrameSetId />}</span>
          </Tooltip>
        )}
      </footer>
    </article>
  );
}

const newestText = () => `#${frameStore.frameSet()?.frameSetId ?? "—"}`;

/**
 * The store's newest frame-set id, written straight into the text: it changes
 * with every frame set, and a render of the card each time would cost the
 * live panes their frames. It is written when a live picture is drawn (one
 * paint for both), or a moment later when none is.
 */
function NewestFrameSetId() {
  const text = useRef<HTMLSpanElement>(null);
  // The text belongs to this effect alone; React renders the span empty.
  useLayoutEffect(() => {
    const write = () => {
      const next = newestText();
      if (text.current && text.current.textContent !== next) text.current.textContent = next;
    };
    const written = writeWithPictures(write);
    write();
    const unsubscribeStore = frameStore.subscribe(() => {
      if (text.current?.textContent !== newestText()) written.changed();
    });
    return () => {
      unsubscribeStore();
      written.close();
    };
  }, []);
  return <span ref={text} />;
}
