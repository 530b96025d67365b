import { useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../ui";
import { PaneBoundary } from "./PaneBoundary";
import { keyResize, layoutKey, minimumSize, moveRect, resizeRect, resolveLayout, type PaneLayout, type PaneRect } from "./paneLayout";

export interface Pane {
  id: string;
  title: string;
  content: ReactNode;
}

export interface PreviewWorkspaceProps {
  panes: readonly Pane[];
  focused: boolean;
  empty?: ReactNode;
}

interface Drag {
  id: string;
  kind: "move" | "resize";
  pointerId: number;
  startX: number;
  startY: number;
  start: PaneRect;
  areaWidth: number;
  areaHeight: number;
}

const NOT_A_HANDLE = "button, input, select, a, [role=button], [role=combobox]";
const percent = (value: number) => `${value * 100}%`;

/**
 * The pane area. User layouts live in memory per set of panes, so hiding a
 * pane and showing it again brings the earlier arrangement back.
 */
export function PreviewWorkspace({ panes, focused, empty }: PreviewWorkspaceProps) {
  const { t } = useTranslation();
  const area = useRef<HTMLDivElement>(null);
  const [kept, setKept] = useState<Record<string, PaneLayout>>({});
  const [raised, setRaised] = useState<string | null>(null);
  const drag = useRef<Drag | null>(null);
  const ids = panes.map((pane) => pane.id);
  const key = layoutKey(ids);
  const layout = resolveLayout(ids, kept[key]);

  const keep = (id: string, rect: PaneRect) => setKept((all) => ({ ...all, [key]: { ...resolveLayout(ids, all[key]), [id]: rect } }));

  const begin = (event: PointerEvent<HTMLElement>, id: string, kind: Drag["kind"]) => {
    if (focused || event.button !== 0 || !area.current) return;
    if (kind === "move" && (event.target as Element).closest(NOT_A_HANDLE)) return;
    const box = area.current.getBoundingClientRect();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { id, kind, pointerId: event.pointerId, startX: event.clientX, startY: event.clientY, start: layout[id], areaWidth: box.width, areaHeight: box.height };
    setRaised(id);
    event.preventDefault();
  };
  const track = (event: PointerEvent<HTMLElement>) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId || current.areaWidth <= 0 || current.areaHeight <= 0) return;
    const dx = (event.clientX - current.startX) / current.areaWidth;
    const dy = (event.clientY - current.startY) / current.areaHeight;
    keep(
      current.id,
      current.kind === "move" ? moveRect(current.start, dx, dy) : resizeRect(current.start, dx, dy, minimumSize(current.areaWidth, current.areaHeight)),
    );
  };
  const end = (event: PointerEvent<HTMLElement>, cancelled: boolean) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    drag.current = null;
    if (cancelled) keep(current.id, current.start);
  };
  const handlers = {
    onPointerMove: track,
    onPointerUp: (event: PointerEvent<HTMLElement>) => end(event, false),
    onPointerCancel: (event: PointerEvent<HTMLElement>) => end(event, true),
  };
  const keyboard = (event: KeyboardEvent, id: string) => {
    const next = keyResize(layout[id], event.key);
    if (!next) return;
    event.preventDefault();
    keep(id, next);
  };

  if (empty !== undefined && empty !== null) return <div className="preview-workspace preview-empty relative flex min-h-0 flex-1">{empty}</div>;

  return (
    <div ref={area} className="preview-workspace relative min-h-0 flex-1">
      {panes.map((pane) => {
        const rect = focused ? { x: 0, y: 0, width: 1, height: 1 } : layout[pane.id];
        return (
          <div
            key={pane.id}
            data-pane={pane.id}
            className="absolute p-1"
            style={{ left: percent(rect.x), top: percent(rect.y), width: percent(rect.width), height: percent(rect.height), zIndex: raised === pane.id ? 2 : 1 }}
          >
            <div className="relative h-full" data-pane-header-scope onPointerDown={(event) => {
              if ((event.target as Element).closest("[data-pane-header]")) begin(event, pane.id, "move");
            }} {...handlers}>
              <PaneBoundary>{pane.content}</PaneBoundary>
              {!focused && (
                <div
                  role="separator"
                  tabIndex={0}
                  aria-label={t("actions.resizePreview", { title: pane.title })}
                  aria-valuenow={Math.round(rect.width * 100)}
                  className={cn("absolute right-1 bottom-1 z-10 size-4 cursor-nwse-resize rounded-sm", "focus-visible:outline-2 focus-visible:outline-ring")}
                  onPointerDown={(event) => {
                    event.stopPropagation();
                    begin(event, pane.id, "resize");
                  }}
                  {...handlers}
                  onKeyDown={(event) => keyboard(event, pane.id)}
                />
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}
