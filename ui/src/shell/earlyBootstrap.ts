// The bootstrap asked for as soon as the page's script runs, before the shell
// mounts. The backend answers in a few milliseconds, so the page waits a
// moment for it: when it is here, the shell's first render already shows the
// cameras. Mounted first with the loading overlay instead, the whole page
// rendered twice in a row and start-up waited for a screen update of an
// overlay that was gone at once. An enumeration that takes longer (a stalled
// camera) finds the overlay up after the wait; the page is usable no later
// than before, since that waits for the enumeration either way. The wait is
// generous because on a busy machine the answer's way back through the
// window's main thread alone took over 150 ms.
import type { BootstrapInfo } from "../api/schemas";
import type { ShellApi } from "./shellApi";

/** How long the page waits for the bootstrap before it mounts with the overlay. */
export const BOOTSTRAP_WAIT_MS = 500;

export type BootstrapOutcome = { ok: true; info: BootstrapInfo } | { ok: false; error: unknown };

export interface EarlyBootstrap {
  /** The one request's outcome; never rejects. */
  readonly outcome: Promise<BootstrapOutcome>;
  /** The outcome once the request has settled. */
  settled(): BootstrapOutcome | undefined;
}

export function askBootstrap(api: Pick<ShellApi, "getPelvaronBootstrap">): EarlyBootstrap {
  let settled: BootstrapOutcome | undefined;
  const settle = (outcome: BootstrapOutcome) => (settled = outcome);
  const outcome = api.getPelvaronBootstrap().then(
    (info) => settle({ ok: true, info }),
    (error: unknown) => settle({ ok: false, error }),
  );
  return { outcome, settled: () => settled };
}

/** Resolves when the request has settled, or after `ms` at the latest. */
export function settledWithin(early: EarlyBootstrap, ms: number = BOOTSTRAP_WAIT_MS): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    void early.outcome.then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}
