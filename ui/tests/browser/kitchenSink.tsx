// A page of every shared control, for screenshots in each theme and language.
// It loads the built style sheet; its own layout uses inline styles only.
import { createRoot } from "react-dom/client";
import { useTranslation } from "react-i18next";
import { Play, Square } from "lucide-react";
import { applyLanguage } from "../../src/i18n/language";
import { Button, Hint, RootErrorBoundary, Tooltip } from "../../src/ui";

const TOKENS = [
  "background", "foreground", "card", "popover", "primary", "muted", "muted-foreground", "accent", "border",
  "border-soft", "ring", "destructive", "data-cyan", "data-green", "data-yellow", "data-cyan-text",
  "data-green-text", "data-yellow-text", "viewport-chip-solid", "viewport-danger",
];

const row = { display: "flex", gap: 12, alignItems: "center", flexWrap: "wrap" } as const;
const section = { display: "grid", gap: 12, padding: 16, borderRadius: 12, background: "var(--card)", boxShadow: "var(--shadow-sm)" } as const;

function Broken(): never {
  throw new Error("kitchen sink render failure");
}

function Sink() {
  const { t } = useTranslation();
  return (
    <main style={{ display: "grid", gap: 16, padding: 24, maxWidth: 1100 }}>
      <p className="eyebrow">SHARED CONTROLS</p>
      <h1 data-glyph style={{ margin: 0, fontSize: 22, fontWeight: 700 }}>{t("app.name")} · {t("nav.station")}</h1>
      <p data-glyph style={{ margin: 0 }}>{t("mcapWeb.hint")}</p>
      <section style={section}>
        {(["default", "secondary", "ghost", "danger"] as const).map((variant) => (
          <div key={variant} style={row}>
            <Button variant={variant} data-glyph>{t("actions.retry")}</Button>
            <Button variant={variant} size="compact" data-glyph>{t("actions.record")}</Button>
            <Button variant={variant} size="icon" aria-label={t("mcapWeb.play")}><Play size={16} /></Button>
            <Button variant={variant} disabled data-glyph>{t("actions.stop")}</Button>
          </div>
        ))}
        <div style={row}>
          <Tooltip content={<span data-glyph>{t("exposure.operationHint")}</span>}>
            <Button variant="secondary" id="tooltip-trigger"><Square size={14} />{t("actions.help")}</Button>
          </Tooltip>
          <span data-glyph>{t("inspector.autoRange")}</span>
          <Hint label={t("actions.help")} content={t("inspector.autoRangeHint")} />
          <span className="status-dot" /> <span data-glyph>{t("logs.severityInfo")}</span>
          <span className="status-dot status-dot--warning" /> <span data-glyph>{t("logs.severityWarning")}</span>
          <span className="status-dot status-dot--error" /> <span data-glyph>{t("logs.severityError")}</span>
        </div>
        <p data-glyph style={{ margin: 0, color: "var(--muted-foreground)" }}>{t("station.manual.confirmBody")}</p>
      </section>
      <section style={{ ...section, gridTemplateColumns: "repeat(5, 1fr)" }}>
        {TOKENS.map((token) => (
          <div key={token} style={{ display: "grid", gap: 4, fontSize: 11 }}>
            <div style={{ height: 28, borderRadius: 7, background: `var(--${token})`, border: "1px solid var(--border)" }} />
            <code>--{token}</code>
          </div>
        ))}
      </section>
    </main>
  );
}

const params = new URLSearchParams(location.search);
if (params.get("theme") === "dark") document.documentElement.classList.add("dark");
void applyLanguage(params.get("lang") === "zh-CN" ? "zh-CN" : "en").then(() => {
  const failure = params.get("view") === "failure";
  createRoot(document.getElementById("root")!).render(
    failure ? (
      <RootErrorBoundary onRetry={() => document.body.setAttribute("data-retried", "yes")}>
        <Broken />
      </RootErrorBoundary>
    ) : (
      <Sink />
    ),
  );
});
