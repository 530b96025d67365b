import { useTranslation } from "react-i18next";
import { Crosshair, ScanEye } from "lucide-react";
import { Button, Tooltip, cn } from "../ui";

export interface DeviceRailProps {
  stationOpen: boolean;
  onOpenPelvaron(): void;
  /** Opens the calibration station screen; without it the rail shows no station button. */
  onOpenStation?(): void;
}

/** The narrow left rail with the page's mode buttons. */
export function DeviceRail({ stationOpen, onOpenPelvaron, onOpenStation }: DeviceRailProps) {
  const { t } = useTranslation();
  return (
    <aside className="device-rail flex w-14 shrink-0 flex-col items-center gap-2 border-r border-border-soft bg-card py-3" aria-label={t("nav.title")}>
      <Tooltip content={t("nav.pelvaron")} side="right">
        <Button
          variant="ghost"
          size="icon"
          aria-label={t("nav.pelvaron")}
          aria-pressed={!stationOpen}
          className={cn(!stationOpen && "bg-accent text-primary")}
          onClick={onOpenPelvaron}
        >
          <ScanEye size={18} aria-hidden />
        </Button>
      </Tooltip>
      {onOpenStation && (
        <Tooltip content={t("nav.station")} side="right">
          <Button
            variant="ghost"
            size="icon"
            aria-label={t("nav.station")}
            aria-pressed={stationOpen}
            data-rail="station"
            className={cn(stationOpen && "bg-accent text-primary")}
            onClick={onOpenStation}
          >
            <Crosshair size={18} aria-hidden />
          </Button>
        </Tooltip>
      )}
    </aside>
  );
}
