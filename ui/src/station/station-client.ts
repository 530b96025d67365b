// The station screen's calls and the shapes it accepts from the station. The
// station is a separate process with its own release cycle, so its snapshot
// is checked key by key: keys the screen does not know are ignored, keys
// added in later station versions get defaults, and a snapshot missing a key
// the screen needs is refused as a whole.
import { z } from "../api/zod";
import { errorSpec, toBoundaryError } from "../api/boundary";
import { SPECS } from "../api/errorSpecs";
import { invokeChecked, invokeOutcome, invokePlain } from "../api/invoke";
import { OutcomeFailureSchema } from "../api/schemas";

export const stationPictures = ["stereo", "depth"] as const;
export type StationPicture = (typeof stationPictures)[number];

export const stationStates = ["IDLE", "RUNNING", "COMPUTING", "TEACHING", "MANUAL", "ERROR"] as const;
export type StationState = (typeof stationStates)[number];

const text = z.string();
const textOrNull = text.nullable();

export const PaneAvailabilitySchema = z.object({
  available: z.boolean(),
  reason: textOrNull.default(null),
});
export type PaneAvailability = z.infer<typeof PaneAvailabilitySchema>;

export const PoseRowSchema = z.object({
  label: text,
  movement: text,
  pose: text,
  cells: z.array(text),
  status: text,
  running: z.boolean(),
});
export type PoseRow = z.infer<typeof PoseRowSchema>;

export const StationSnapshotSchema = z.object({
  state: z.enum(stationStates),
  state_label: text,
  primary: z.object({ action: z.enum(["start", "continue", "wait"]), label: text, enabled: z.boolean() }),
  progress: text,
  message: text,
  index: z.number(),
  total: z.number(),
  label: text,
  movement: text,
  pose: text,
  captured: z.number(),
  result: z.object({ ok: z.boolean(), line: text, run_dir: text }),
  deploy: z.object({ state: text, line: text }),
  speed: z
    .object({ move_speed: z.number(), park_speed: z.number(), park_time_ms: z.number(), exact_speed: z.number() })
    .default({ move_speed: 300, park_speed: 300, park_time_ms: 800, exact_speed: 25 }),
  device: z.object({ line: text, readiness: textOrNull }),
  readout: text,
  log: z.array(text),
  panes: z.object({
    left: PaneAvailabilitySchema,
    right: PaneAvailabilitySchema,
    depth: PaneAvailabilitySchema.default({ available: false, reason: null }),
  }),
  view: z
    .object({ mode: z.enum(stationPictures), pair: z.boolean(), depth: z.boolean() })
    .default({ mode: "stereo", pair: true, depth: false }),
  manual: z
    .object({
      released: z.boolean(),
      seconds_left: z.number().nullable().default(null),
      pending: z.boolean().default(false),
    })
    .default({ released: false, seconds_left: null, pending: false }),
  poses: z.object({
    columns: z.array(text),
    joints: z.array(text),
    labels: z.array(text),
    rows: z.array(PoseRowSchema),
    ranges: z.record(text, z.array(z.number())),
    missing: z.array(text).default([]),
  }),
});
export type StationSnapshot = z.infer<typeof StationSnapshotSchema>;

// The backend may add code and detail to a failure; the screen reads only the
// error text, and an ok answer may carry no result at all.
export const CommandOutcomeSchema = z.union([
  z.object({ ok: z.literal(true), result: z.unknown().optional() }),
  z.object({ ok: z.literal(false), error: text }),
]);
export type CommandOutcome = z.infer<typeof CommandOutcomeSchema>;

export const walkRequests = ["moving", "queued", "replaced", "unchanged", "refused"] as const;

export const WalkAnswerSchema = z.object({
  label: text.optional().transform((value) => value ?? ""),
  requested: z.enum(walkRequests),
  reason: text.optional().transform((value) => value ?? ""),
});
export type WalkAnswer = z.infer<typeof WalkAnswerSchema>;

const numericText = z.union([z.number(), text.trim().regex(/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/).transform(Number)]);

export const AxisAnswerSchema = z.object({
  after: numericText,
  before: z.number().optional(),
  delta: z.number().optional(),
  requested: z.number().optional(),
  joint: text.optional(),
  clamped: z.boolean().optional(),
  changed: z.boolean().optional(),
  reloaded: z.boolean().optional(),
  walk: WalkAnswerSchema.optional(),
});
export type AxisAnswer = z.infer<typeof AxisAnswerSchema>;

// A walk asked for alone (nudge_to with walk true): the station answers the
// walk under "walk", with no cell edit around it.
export const WalkAloneSchema = z.object({ walk: WalkAnswerSchema });

// Every result of set_axis and nudge_to that the screen reads as more than a
// plain success; the contract holds the station's answers to it.
export const AxisResultSchema = z.union([AxisAnswerSchema, WalkAloneSchema, WalkAnswerSchema]);

export type AxisResult = { kind: "axis"; answer: AxisAnswer } | { kind: "walk"; walk: WalkAnswer } | { kind: "bare" };

// A set_axis or nudge_to result: an axis answer first, a walk alone next
// (under "walk" as the station sends it, or bare), anything else counts as a
// plain success.
export function readAxisResult(result: unknown): AxisResult {
  const axis = AxisAnswerSchema.safeParse(result);
  if (axis.success) return { kind: "axis", answer: axis.data };
  const carried = WalkAloneSchema.safeParse(result);
  if (carried.success) return { kind: "walk", walk: carried.data.walk };
  const walk = WalkAnswerSchema.safeParse(result);
  if (walk.success) return { kind: "walk", walk: walk.data };
  return { kind: "bare" };
}

export const SNAPSHOT_INVALID = "station snapshot unavailable (station_snapshot returned an invalid answer)";
export const commandInvalid = (name: string) => `station command "${name}" returned an invalid answer`;

const snapshotSpec = errorSpec("STATION_SNAPSHOT_FAILED", "protocol", true, "errors.protocolInvalidResponse", "actions.retry");

function checkSnapshot(reply: unknown): StationSnapshot {
  const parsed = StationSnapshotSchema.safeParse(reply);
  if (!parsed.success) throw new Error(SNAPSHOT_INVALID);
  return parsed.data;
}

export function fetchStationSnapshot(): Promise<StationSnapshot> {
  return invokeChecked("station_snapshot", checkSnapshot, snapshotSpec);
}

export async function sendStationCommand(name: string, args: Record<string, unknown>): Promise<CommandOutcome> {
  try {
    return await invokeOutcome("station_command", CommandOutcomeSchema, { name, args });
  } catch (error) {
    if (error instanceof z.ZodError) throw new Error(commandInvalid(name));
    throw error;
  }
}

/**
 * One board-in-frame pass. The station's refusal stays the station's object,
 * whether it arrives as the answer or as the rejection; other failures become
 * backend errors for the screen's error text rule.
 */
export async function detectBoardInFrame(): Promise<unknown> {
  try {
    return await invokePlain("detect_station_chessboard", { pattern: "8x6" });
  } catch (error) {
    if (OutcomeFailureSchema.safeParse(error).success) throw error;
    throw toBoundaryError(error, SPECS.detectStationChessboard);
  }
}
