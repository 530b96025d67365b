// The rate line and its tooltip under a stream pane.
import type { TFunction } from "i18next";
import type { LiveSessionStatistics } from "../api/schemas";

export interface ShownRates {
  frameSetFps?: string;
  uiFps?: string;
  perStreamFps: Readonly<Record<number, string>>;
}

export interface Telemetry {
  text: string;
  tooltip: string;
}

const DASH = "—";

export function paneTelemetry(t: TFunction, statistics: LiveSessionStatistics, shown: ShownRates, streamId: number): Telemetry {
  const fps = shown.perStreamFps[streamId] ?? shown.uiFps ?? shown.frameSetFps ?? DASH;
  const dropped = BigInt(statistics.droppedOverflow) + BigInt(statistics.droppedIncomplete);
  const text = dropped > 0n ? `${fps} fps · ${dropped} ${t("workspace.droppedShort")}` : `${fps} fps`;
  const s = statistics;
  const tooltip = [
    t("workspace.uiFps", { fps: shown.uiFps ?? DASH }),
    t("workspace.frameSetFps", { fps: shown.frameSetFps ?? DASH }),
    t("workspace.dropDetail", { overflow: s.droppedOverflow, incomplete: s.droppedIncomplete }),
    t("workspace.rejectedDetail", { metadata: s.rejectedMetadata, repeated: s.rejectedRepeated, duplicate: s.rejectedDuplicate }),
    t("workspace.discontinuityDetail", { count: s.consumerReplaced }),
    t("workspace.streamReplacedDetail", { count: s.streamReplaced }),
    t("workspace.streamDetail", {
      frames: s.streamFrames,
      pairs: s.streamPairs,
      held: s.streamGateHeld,
      overwritten: s.streamGateOverwritten,
      rounds: s.workerRounds,
    }),
    t("workspace.streamWorkerDetail", { frames: s.workerFrames, rounds: s.workerRounds }),
  ].join("\n");
  return { text, tooltip };
}
