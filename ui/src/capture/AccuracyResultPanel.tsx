import { useTranslation } from "react-i18next";
import type { AccuracyResult } from "../api/schemas";
import { cn, Tooltip } from "../ui";
import { accuracyNote, accuracyRows, referenceLine, type Verdict } from "./accuracyRows";

const VERDICT_STYLE: Record<Exclude<Verdict, null>, string> = {
  good: "accuracy-verdict--good text-emerald-400",
  fair: "accuracy-verdict--fair text-amber-400",
  poor: "accuracy-verdict--poor text-red-400",
};

/** The measures of one accuracy run over the pane's region. */
export function AccuracyResultPanel({ result }: { result: AccuracyResult }) {
  const { t } = useTranslation();
  return (
    <section
      aria-label={t("live.accuracy.title")}
      className="accuracy-result absolute top-2 left-2 z-10 grid max-w-[min(24rem,90%)] gap-1 rounded-md border border-border bg-popover/95 p-2 text-xs shadow-md"
    >
      <strong>{t("live.accuracy.title")}</strong>
      <dl className="grid grid-cols-[auto_1fr_auto] items-center gap-x-2 gap-y-0.5">
        {accuracyRows(result, t).map((row) => (
          <div key={row.key} className="contents" data-row={row.key}>
            <dt className="text-muted-foreground">{t(`live.accuracy.${row.key}`)}</dt>
            <dd className={cn("accuracy-value font-mono", row.verdict && VERDICT_STYLE[row.verdict])} data-verdict={row.verdict ?? undefined}>
              {row.value}
            </dd>
            <Tooltip content={t(`live.accuracy.explain.${row.key}`)}>
              <span className="accuracy-help cursor-help text-muted-foreground" tabIndex={0} aria-label={t(`live.accuracy.explain.${row.key}`)}>
                !
              </span>
            </Tooltip>
          </div>
        ))}
      </dl>
      <p className="accuracy-note text-muted-foreground">{accuracyNote(result, t)}</p>
      <p className="accuracy-reference text-muted-foreground">{referenceLine(result, t)}</p>
      {result.note && (
        <p role="alert" className="accuracy-result-note text-amber-400">
          {result.note}
        </p>
      )}
    </section>
  );
}
