// The Teach mode's pose table: run selection, joint counts edited in place
// (set_axis, or nudge_to while the row's edit-walks-the-arm toggle is on),
// the toggle itself and deletion with a confirmation.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, cn } from "../ui";
import { isTaught, selectionLocked, setRunIncluded, walkAllowed, walkBlockedReason, walkMessage } from "./rules";
import { readAxisResult, type CommandOutcome, type PoseRow, type StationSnapshot } from "./station-client";

export interface PosesTableProps {
  snapshot: StationSnapshot;
  automatic: boolean;
  excluded: readonly string[];
  setExcluded(next: string[]): void;
  send(name: string, args: Record<string, unknown>): Promise<CommandOutcome>;
  /** Changes whenever this screen loads a configuration: the rows are then another file's. */
  configuration?: number;
}

const rowKey = (label: string) => `${label}\u0000`;
const cellKey = (row: PoseRow, index: number) => `${rowKey(row.label)}${index}`;

/**
 * A cell's current edit. Typing starts a new one; it keeps its typed text and
 * the text of a commit still waiting for its answer. An ok answer ends the
 * typing: the cell is unedited again, showing what was written.
 */
interface CellEdit {
  edit: number;
  /** absent: nothing typed (or the typing was dropped or answered) */
  text?: string;
  sending?: string;
  /**
   * The snapshot the table held when it sent the commit an ok answer
   * ended. While it still holds that one, Enter would only repeat the
   * answered commit; any later snapshot may show another count.
   */
  answeredUnder?: StationSnapshot;
}

interface Written {
  /** the snapshot's text the value was written over */
  over: string;
  value: string;
}

type WrittenCells = Record<string, Written>;

/**
 * The written values the rows still stand behind: one goes for good once its
 * row is gone or its cell shows another text, so an older text coming back
 * later (the pose added again, the file edited back) is shown as the file's.
 */
function stillWritten(written: WrittenCells, rows: readonly PoseRow[]): WrittenCells {
  const current = new Map<string, string>();
  for (const row of rows) row.cells.forEach((cell, index) => current.set(cellKey(row, index), cell));
  const kept = Object.entries(written).filter(([key, value]) => current.get(key) === value.over);
  return kept.length === Object.keys(written).length ? written : Object.fromEntries(kept);
}

/** A cell's text without typing: the value this table wrote while the snapshot still shows what it was written over. */
function cellText(written: WrittenCells, row: PoseRow, index: number): string {
  const mine = written[cellKey(row, index)];
  return mine && mine.over === row.cells[index] ? mine.value : row.cells[index];
}

export function PosesTable({ snapshot, automatic, excluded, setExcluded, send, configuration = 0 }: PosesTableProps) {
  const { t } = useTranslation();
  const [unsaved, setUnsaved] = useState<Record<string, string>>({});
  const [failed, setFailed] = useState<Record<string, string>>({});
  const [written, setWritten] = useState<WrittenCells>({});
  // The newest written values, ahead of the render that shows them.
  const writtenNow = useRef(written);
  const [toggles, setToggles] = useState<Record<string, boolean>>({});
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  // The backend applies a trim to the count it finds, so an edit is sent
  // once however Enter and leaving the cell follow each other, and never
  // again once answered. A ref, because the blur follows the Enter, and may
  // follow the answer, before React renders again.
  const edits = useRef(new Map<string, CellEdit>());
  const poses = snapshot.poses;
  const locked = selectionLocked(snapshot, automatic);
  const allowed = walkAllowed(snapshot);

  useEffect(() => {
    if (!allowed) setToggles({});
  }, [allowed]);

  const keepWritten = (kept: WrittenCells) => {
    if (kept === writtenNow.current) return;
    writtenNow.current = kept;
    setWritten(kept);
  };
  // Before the browser hands the page another event, so no handler reads a
  // value the snapshot has already left behind.
  useLayoutEffect(() => keepWritten(stillWritten(writtenNow.current, poses.rows)), [poses.rows, written]);
  const loadedConfiguration = useRef(configuration);
  useLayoutEffect(() => {
    if (loadedConfiguration.current === configuration) return;
    loadedConfiguration.current = configuration;
    keepWritten({});
    for (const [key, entry] of edits.current) edits.current.set(key, { ...entry, answeredUnder: undefined });
  }, [configuration]);

  const shown = (row: PoseRow, index: number) => unsaved[cellKey(row, index)] ?? cellText(written, row, index);
  const dropUnsaved = (key: string) => {
    setUnsaved(({ [key]: _, ...rest }) => rest);
    setFailed(({ [key]: _, ...rest }) => rest);
  };
  /** The typed text goes: what the cell shows is a commit's text again. */
  const discard = (key: string) => {
    const entry = edits.current.get(key);
    if (entry?.text !== undefined) edits.current.set(key, { edit: entry.edit + 1 });
    dropUnsaved(key);
  };
  const remember = (key: string, value: Written) => keepWritten({ ...writtenNow.current, [key]: value });
  const walkText = (walk: Parameters<typeof walkMessage>[0]) => {
    const message = walkMessage(walk);
    return t(message.key, message.values);
  };

  const typed = (key: string, text: string) => {
    const entry = edits.current.get(key);
    edits.current.set(key, { edit: (entry?.edit ?? 0) + 1, text });
    setUnsaved((current) => ({ ...current, [key]: text }));
  };

  const commit = async (row: PoseRow, index: number) => {
    const key = cellKey(row, index);
    const entry = edits.current.get(key) ?? { edit: 0 };
    // Nothing typed: what the cell shows, where a count this table wrote
    // stands in for the older one the snapshot still holds, which would undo
    // it. Under the snapshot the answered commit was sent under, that would
    // only repeat the commit.
    if (entry.text === undefined && entry.answeredUnder === snapshot) return;
    const text = entry.text ?? cellText(writtenNow.current, row, index);
    if (entry.sending === text) return;
    const edit = entry.edit;
    edits.current.set(key, { edit: entry.edit, text: entry.text, sending: text });
    const walking = toggles[row.label] === true;
    const outcome = await send(walking ? "nudge_to" : "set_axis", {
      movement: row.movement,
      pose: row.pose,
      joint: poses.joints[index] ?? "",
      text,
    });
    const sameEdit = edits.current.get(key)?.edit === edit;
    if (!outcome.ok) {
      if (sameEdit) {
        edits.current.set(key, { edit, text: entry.text });
        setFailed((failures) => ({ ...failures, [key]: outcome.error }));
      }
      setError(outcome.error);
      return;
    }
    // Text typed while the answer was on its way is a new edit: it stays.
    if (sameEdit) {
      edits.current.set(key, { edit, answeredUnder: snapshot });
      dropUnsaved(key);
    }
    setError(null);
    const read = readAxisResult(outcome.result);
    if (read.kind !== "axis") return;
    const answer = read.answer;
    remember(key, { over: row.cells[index], value: String(answer.after) });
    const parts = [
      answer.clamped === true ? t("station.poses.savedClamped", { after: String(answer.after), joint: answer.joint ?? "" }) : "",
      answer.reloaded === false ? t("station.poses.savedNoReload") : "",
      walking && answer.walk ? walkText(answer.walk) : "",
    ].filter((part) => part !== "");
    if (parts.length > 0) setNotice(parts.join(" "));
  };

  const toggle = async (row: PoseRow) => {
    const on = !(toggles[row.label] === true);
    setToggles((current) => ({ ...current, [row.label]: on }));
    if (!on) return;
    if (!isTaught(row)) return setNotice(t("station.poses.syncNotTaught", { label: row.label }));
    const outcome = await send("nudge_to", { movement: row.movement, pose: row.pose, walk: true });
    if (!outcome.ok) return setError(outcome.error);
    setError(null);
    const read = readAxisResult(outcome.result);
    const walk = read.kind === "walk" ? read.walk : read.kind === "axis" ? read.answer.walk : undefined;
    if (!walk) return;
    setNotice(walk.requested === "unchanged" ? t("station.poses.syncAlreadyQueued", { label: walk.label || row.label }) : walkText(walk));
  };

  const remove = async (label: string) => {
    setConfirm(null);
    const row = poses.rows.find((candidate) => candidate.label === label);
    if (!row) return;
    const outcome = await send("delete_pose", { movement: row.movement, pose: row.pose });
    if (!outcome.ok) return setError(outcome.error);
    // A pose added again under this label holds whatever it was copied from.
    keepWritten(Object.fromEntries(Object.entries(writtenNow.current).filter(([key]) => !key.startsWith(rowKey(label)))));
    setNotice(t("station.poses.deleted", { label }));
  };

  const enabled = poses.rows.filter((row) => !excluded.includes(row.label)).length;
  const blockedReason = t("station.poses.syncBusy", { reason: t(walkBlockedReason(snapshot)) });
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-2">
      <div className="flex flex-wrap items-start justify-between gap-2 text-xs">
        <div>
          {error !== null && <p className="text-destructive">{error}</p>}
          {notice !== null && <p role="status">{notice}</p>}
          {confirm !== null && (
            <div
              role="alertdialog"
              className="rounded border border-border-soft p-2"
              data-delete-confirm={confirm}
              onKeyDown={(event) => event.key === "Escape" && setConfirm(null)}>
              <strong>{t("station.poses.deleteTitle", { label: confirm })}</strong>
              <p>{t("station.poses.deleteBody")}</p>
              <Button size="compact" variant="danger" autoFocus data-delete-ok={confirm} onClick={() => void remove(confirm)}>
                {t("station.poses.deleteOk")}
              </Button>
              <Button size="compact" variant="ghost" data-delete-cancel={confirm} onClick={() => setConfirm(null)}>
                {t("station.poses.deleteCancel")}
              </Button>
            </div>
          )}
        </div>
        <span data-run-summary={enabled} className={cn(enabled === 0 && "font-bold text-destructive")}>
          {enabled === 0 ? t("station.poses.runNone") : t("station.poses.runSummary", { enabled, total: poses.rows.length })}
        </span>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        <table className="w-full text-xs">
          <thead className="sticky top-0 bg-card">
            <tr>
              <th>{t("station.poses.run")}</th>
              <th>{poses.columns[0] ?? t("station.poses.group")}</th>
              {poses.labels.map((label) => (
                <th key={label} className="w-[76px] min-w-[52px] text-right">
                  {label}
                </th>
              ))}
              <th>{t("station.poses.sync")}</th>
              <th>{t("station.poses.status")}</th>
              <th>{t("station.poses.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {poses.rows.map((row) => {
              const runs = !excluded.includes(row.label);
              const on = allowed && toggles[row.label] === true;
              return (
                <tr
                  key={row.label}
                  className={cn(row.running && "bg-data-cyan/10", !runs && "opacity-60")}
                  data-movement={row.movement}
                  data-pose={row.pose}
                  data-running={row.running}
                  data-status={row.status}
                  data-runs={runs}
                >
                  <td>
                    <input
                      type="checkbox"
                      checked={runs}
                      disabled={locked}
                      title={t(locked ? "station.poses.runLocked" : "station.poses.runPose", { label: row.label })}
                      data-run-toggle={row.label}
                      onChange={(event) => setExcluded(setRunIncluded(excluded, row.label, event.target.checked))}
                    />
                  </td>
                  <td>
                    <span className={cn(row.status.startsWith("Captured") && "text-data-green-text")}>{row.movement}</span> · {row.pose}
                  </td>
                  {poses.labels.map((_label, index) => {
                    const key = cellKey(row, index);
                    const dirty = unsaved[key] !== undefined;
                    return (
                      <td key={index}>
                        <input
                          className={cn("w-full text-right font-mono", dirty && "outline outline-data-yellow", failed[key] && "outline outline-destructive")}
                          value={shown(row, index) ?? ""}
                          title={failed[key]}
                          aria-label={t("station.poses.cell", { movement: row.movement, pose: row.pose, joint: poses.labels[index] })}
                          data-joint={poses.joints[index] ?? ""}
                          data-dirty={dirty}
                          onChange={(event) => typed(key, event.target.value)}
                          onKeyDown={(event) => {
                            if (event.key === "Enter") void commit(row, index);
                            if (event.key === "Escape") discard(key);
                          }}
                          onBlur={() => {
                            // The record, not this render's unsaved text: an answer may
                            // have ended the typing before React draws it.
                            const text = edits.current.get(key)?.text;
                            if (text === undefined) return;
                            if (text.trim() === (cellText(writtenNow.current, row, index) ?? "").trim()) discard(key);
                            else void commit(row, index);
                          }}
                        />
                      </td>
                    );
                  })}
                  <td>
                    <Button
                      size="compact"
                      variant={on ? "default" : "ghost"}
                      disabled={!allowed}
                      aria-pressed={on}
                      aria-label={t(on ? "station.poses.syncOn" : "station.poses.syncOff", { movement: row.movement, pose: row.pose })}
                      title={allowed ? t(on ? "station.poses.syncOn" : "station.poses.syncOff", { movement: row.movement, pose: row.pose }) : blockedReason}
                      data-sync={on ? "on" : "off"}
                      onClick={() => void toggle(row)}
                    >
                      {t(on ? "station.poses.syncOnLabel" : "station.poses.syncOffLabel")}
                    </Button>
                  </td>
                  <td>
                    {row.status !== "" && (
                      <span className={cn("rounded border px-1", row.running ? "border-data-cyan" : "border-data-green")}>{row.status}</span>
                    )}
                  </td>
                  <td>
                    <Button
                      size="compact"
                      variant="ghost"
                      aria-label={t("station.poses.deleteCell", { label: row.label })}
                      title={t("station.poses.deleteCell", { label: row.label })}
                      data-delete={row.label}
                      onClick={() => {
                        setError(null);
                        setConfirm(row.label);
                      }}
                    >
                      ×
                    </Button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}
