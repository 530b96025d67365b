import { Pause, Play, StepBack, StepForward } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button, Tooltip } from "../ui";
import { DEPTH_MINIMUM_MM, DEPTH_RANGES_MM } from "./colorMap";
import { elapsedMs, recordingDurationMs, seconds } from "./timing";
import type { Preview } from "./usePreview";

const SPEEDS = [0.5, 1, 2, 4];

export function PlaybackControls({ preview }: { preview: Preview }) {
  const { t } = useTranslation();
  const { frames, position, indexing, playing } = preview;
  const none = frames.length === 0 || indexing;
  const current = frames[position];
  const timeMs = current ? elapsedMs(frames[0].deviceTimestampUs, current.deviceTimestampUs) : 0;

  const iconButton = (label: string, icon: React.ReactNode, onClick: () => void, disabled: boolean) => (
    <Tooltip content={label}>
      <Button variant="secondary" size="icon" aria-label={label} onClick={onClick} disabled={disabled}>
        {icon}
      </Button>
    </Tooltip>
  );

  return (
    <section className="mcap-controls">
      <div className="mcap-row">
        {iconButton(t("mcapWeb.previous"), <StepBack size={16} />, preview.previous, none || position <= 0)}
        {playing
          ? iconButton(t("mcapWeb.pause"), <Pause size={16} />, preview.pause, none)
          : iconButton(t("mcapWeb.play"), <Play size={16} />, preview.play, none)}
        {iconButton(t("mcapWeb.next"), <StepForward size={16} />, preview.next, none || position >= frames.length - 1)}
        <label className="mcap-field">
          {t("mcapWeb.speed")}
          <select value={preview.speed} onChange={(event) => preview.setSpeed(Number(event.currentTarget.value))}>
            {SPEEDS.map((speed) => (
              <option key={speed} value={speed}>
                {speed}×
              </option>
            ))}
          </select>
        </label>
        <span className="mcap-time" data-time>
          {seconds(timeMs)} / {seconds(recordingDurationMs(frames))} s
        </span>
      </div>
      <input
        type="range"
        className="mcap-timeline"
        aria-label={t("mcapWeb.timeline")}
        min={0}
        max={Math.max(0, frames.length - 1)}
        value={position}
        disabled={none}
        onChange={(event) => preview.seek(Number(event.currentTarget.value))}
      />
      <dl className="mcap-details">
        <dt>{t("mcapWeb.frameId")}</dt>
        <dd data-frame-id>{current?.id ?? "-"}</dd>
        <dt>{t("mcapWeb.frame")}</dt>
        <dd data-frame-position>
          {frames.length === 0 ? 0 : position + 1} / {frames.length}
        </dd>
        <dt>
          <label htmlFor="mcap-range">{t("mcapWeb.range")}</label>
        </dt>
        <dd>
          <select id="mcap-range" value={preview.maximumMm} onChange={(event) => preview.setMaximumMm(Number(event.currentTarget.value))}>
            {DEPTH_RANGES_MM.map((maximum) => (
              <option key={maximum} value={maximum}>
                {DEPTH_MINIMUM_MM}–{maximum} mm
              </option>
            ))}
          </select>
        </dd>
      </dl>
    </section>
  );
}
