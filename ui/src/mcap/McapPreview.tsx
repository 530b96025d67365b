// The MCAP preview page: open a recording locally, step or play its frame sets.
import { CircleHelp, Film, FolderOpen, Languages } from "lucide-react";
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../ui";
import { applyLanguage } from "../i18n/language";
import { ImageCard } from "./ImageCard";
import { PlaybackControls } from "./PlaybackControls";
import { recordingDurationMs, seconds } from "./timing";
import { usePreview, type PreviewOptions } from "./usePreview";
import { createReaderWorker } from "./readerWorker";

function LanguageButton() {
  const { i18n } = useTranslation();
  const english = i18n.language === "en";
  return (
    <Button variant="ghost" data-language-toggle onClick={() => void applyLanguage(english ? "zh-CN" : "en")}>
      <Languages size={16} aria-hidden="true" />
      {english ? "Chinese" : "English"}
    </Button>
  );
}

export function McapPreview(options: Partial<PreviewOptions>) {
  const { t } = useTranslation();
  const preview = usePreview({ createWorker: createReaderWorker, ...options });
  const chooser = useRef<HTMLInputElement>(null);
  const { frames, indexing, progress, error, fileName } = preview;

  const info = indexing
    ? t("mcapWeb.indexing", { count: progress })
    : frames.length > 0
      ? `${frames.length} ${t("mcapWeb.frames")} · ${seconds(recordingDurationMs(frames))} s`
      : "";

  return (
    <main className="mcap-preview" data-indexing={indexing || undefined}>
      <header className="mcap-header">
        <div>
          <h1 className="mcap-title">
            <Film size={20} aria-hidden="true" />
            {t("mcapWeb.title")}
          </h1>
          <p className="mcap-muted">{t("mcapWeb.localOnly")}</p>
        </div>
        <div className="mcap-actions">
          <LanguageButton />
          <Button onClick={() => chooser.current?.click()}>
            <FolderOpen size={16} aria-hidden="true" />
            {t("mcapWeb.open")}
          </Button>
          <input
            ref={chooser}
            type="file"
            accept=".mcap"
            hidden
            data-testid="mcap-file"
            onChange={(event) => {
              const file = event.currentTarget.files?.[0];
              // Reset so choosing the same file again opens it again.
              event.currentTarget.value = "";
              if (file) preview.open(file);
            }}
          />
        </div>
      </header>

      <p className="mcap-info" data-info>
        <span>{fileName || t("mcapWeb.noFile")}</span>
        {info && <span>{info}</span>}
      </p>
      {error && (
        <p role="alert" className="mcap-error">
          {error}
        </p>
      )}
      {!fileName && (
        <p className="mcap-muted mcap-hint">
          <CircleHelp size={16} aria-hidden="true" />
          {t("mcapWeb.hint")}
        </p>
      )}

      <section className="mcap-grid">
        <ImageCard className="mcap-depth" title={t("mcapWeb.depth")} canvasRef={(c) => void (preview.canvases.current[1] = c)} />
        <ImageCard title={t("mcapWeb.left")} canvasRef={(c) => void (preview.canvases.current[2] = c)} />
        <ImageCard title={t("mcapWeb.right")} canvasRef={(c) => void (preview.canvases.current[3] = c)} />
      </section>

      <PlaybackControls preview={preview} />
    </main>
  );
}
