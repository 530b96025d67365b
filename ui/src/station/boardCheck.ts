// The board-in-frame check: asks the station whether the 8x6 board is in the
// camera's view, again 1200 ms after each answer, until stopped. Answers that
// arrive after a stop belong to a check nobody watches any more and are dropped.
import { DesktopBoundaryError } from "../api/boundary";
import { ChessboardDetectionSchema, OutcomeFailureSchema, type ChessboardDetection } from "../api/schemas";
import { errorText } from "../i18n/language";

export const BOARD_CHECK_PAUSE_MS = 1200;

export type BoardDetection = { found: true; detection: ChessboardDetection } | { found: false; reason: string };

/** The screen's error text: a backend error's translated message, raw text or code; else the message. */
export function stationErrorText(error: unknown): string {
  if (error instanceof DesktopBoundaryError) return errorText(error.detail);
  if (error instanceof Error) return error.message;
  return String(error);
}

function read(answer: unknown): BoardDetection | null {
  const found = ChessboardDetectionSchema.safeParse(answer);
  if (found.success) return { found: true, detection: found.data };
  const refused = OutcomeFailureSchema.safeParse(answer);
  if (refused.success) return { found: false, reason: refused.data.error };
  return null;
}

export interface BoardCheck {
  start(): void;
  stop(): void;
  running(): boolean;
}

export function createBoardCheck(
  detect: () => Promise<unknown>,
  onDetection: (detection: BoardDetection | null) => void,
): BoardCheck {
  let generation = 0;
  let active = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  async function pass(own: number) {
    let detection: BoardDetection;
    try {
      detection = read(await detect()) ?? { found: false, reason: stationErrorText(new Error("invalid answer")) };
    } catch (error) {
      detection = read(error) ?? { found: false, reason: stationErrorText(error) };
    }
    if (own !== generation) return;
    onDetection(detection);
    timer = setTimeout(() => void pass(own), BOARD_CHECK_PAUSE_MS);
  }

  return {
    start() {
      if (active) return;
      active = true;
      generation += 1;
      void pass(generation);
    },
    stop() {
      generation += 1;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (!active) return;
      active = false;
      onDetection(null);
    },
    running: () => active,
  };
}
