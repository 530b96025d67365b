// The Poses card's two header forms: add a pose copied from another pose of
// a group, and add a group cloned from a template group.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../ui";
import { defaultCloneName, groupsOf, posesOf } from "./rules";
import type { CommandOutcome, PoseRow } from "./station-client";

export interface PoseFormsProps {
  rows: readonly PoseRow[];
  busy: boolean;
  send(name: string, args: Record<string, unknown>): Promise<CommandOutcome>;
  /** clone_movement, which does not make the screen busy */
  clone(args: Record<string, unknown>): Promise<CommandOutcome>;
}

export function PoseForms({ rows, busy, send, clone }: PoseFormsProps) {
  const { t } = useTranslation();
  const groups = groupsOf(rows);
  const [open, setOpen] = useState<"pose" | "group" | null>(null);
  const [group, setGroup] = useState("");
  const [name, setName] = useState("");
  const [from, setFrom] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const posesOfGroup = posesOf(rows, group);

  // A group or copy source that disappeared falls back to the first one.
  useEffect(() => {
    if (open === "pose" && !groups.includes(group) && groups.length > 0) setGroup(groups[0]);
    if (open === "pose" && !posesOfGroup.includes(from) && posesOfGroup.length > 0) setFrom(posesOfGroup[0]);
  }, [open, groups, group, posesOfGroup, from]);

  const firstPose = (movement: string) => rows.find((row) => row.movement === movement)?.pose ?? "";
  const openForm = (which: "pose" | "group") => {
    if (open === which) return setOpen(null);
    const first = groups[0] ?? "";
    setOpen(which);
    setGroup(first);
    setName(which === "group" ? defaultCloneName(first, groups) : "");
    setFrom(firstPose(first));
    setError(null);
  };
  const submit = async () => {
    setSending(true);
    const outcome =
      open === "pose" ? await send("add_pose", { movement: group, pose: name.trim(), from }) : await clone({ source: group, name: name.trim() });
    setSending(false);
    if (outcome.ok) setOpen(null);
    else setError(outcome.error);
  };

  return (
    <div className="relative flex flex-col items-end gap-1">
      <div className="flex gap-1">
        <Button size="compact" variant="secondary" disabled={busy || groups.length === 0} data-form-open="pose" onClick={() => openForm("pose")}>
          {t("station.addPose.open")}
        </Button>
        <Button size="compact" variant="secondary" disabled={busy || groups.length === 0} data-form-open="group" onClick={() => openForm("group")}>
          {t("station.clone.open")}
        </Button>
      </div>
      {open !== null && (
        <div role="dialog" aria-label={t(open === "pose" ? "station.addPose.title" : "station.clone.title")} className="absolute top-full right-0 z-20 mt-1 flex w-72 flex-col gap-1 rounded-lg border border-border bg-popover p-2 text-xs text-popover-foreground shadow-md">
          <label>
            {t(open === "pose" ? "station.addPose.movement" : "station.clone.source")}{" "}
            <select
              value={group}
              onChange={(event) => {
                setGroup(event.target.value);
                if (open === "group") setName(defaultCloneName(event.target.value, groups));
                else setFrom(firstPose(event.target.value));
              }}
            >
              {groups.map((entry) => (
                <option key={entry}>{entry}</option>
              ))}
            </select>
          </label>
          <label>
            {t(open === "pose" ? "station.addPose.pose" : "station.clone.name")}{" "}
            <input
              value={name}
              placeholder={t(open === "pose" ? "station.addPose.poseHint" : "station.clone.nameHint")}
              onChange={(event) => setName(event.target.value)}
            />
          </label>
          {open === "pose" && (
            <>
              <label>
                {t("station.addPose.from")}{" "}
                <select value={from} onChange={(event) => setFrom(event.target.value)}>
                  {posesOfGroup.map((pose) => (
                    <option key={pose}>{pose}</option>
                  ))}
                </select>
              </label>
              <p>{t("station.addPose.warning")}</p>
            </>
          )}
          {error !== null && <p className="text-destructive">{error}</p>}
          <div className="flex justify-end gap-1">
            <Button size="compact" variant="ghost" onClick={() => setOpen(null)}>
              {t(open === "pose" ? "station.addPose.cancel" : "station.clone.cancel")}
            </Button>
            <Button size="compact" disabled={sending || (open === "pose" && name.trim() === "")} data-form-submit={open} onClick={() => void submit()}>
              {t(open === "pose" ? "station.addPose.submit" : "station.clone.submit")}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
