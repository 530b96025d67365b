// The screen's view of the station: a snapshot poll on a fixed interval and
// the commands sent through it. Polls overlap freely; poll numbers decide
// which answer counts, so an old answer never replaces a newer one, and no
// poll that started before a command ended replaces the state that command
// produced. A plain module so fake timers and fake calls drive it directly.
import type { CommandOutcome, StationSnapshot } from "./station-client";

export const POLL_INTERVAL_MS = 500;

export interface StationCalls {
  snapshot(): Promise<StationSnapshot>;
  command(name: string, args: Record<string, unknown>): Promise<CommandOutcome>;
}

export interface StationPollState {
  snapshot: StationSnapshot | null;
  unreachable: boolean;
  running: readonly string[];
  lastCommandError: string | null;
}

export interface StationPoll {
  start(): void;
  stop(): void;
  state(): StationPollState;
  /** start, continue, stop, deploy, set_view_mode */
  general(name: string, args: Record<string, unknown>): Promise<CommandOutcome>;
  /** set_axis, nudge_to, add_pose, delete_pose; clone_movement with busy false */
  pose(name: string, args: Record<string, unknown>, options?: { busy?: boolean }): Promise<CommandOutcome>;
}

export interface StationPollOptions {
  calls: StationCalls;
  onChange: (state: StationPollState) => void;
  onSnapshot?: (snapshot: StationSnapshot) => void;
  /** the text of a command that failed without an outcome */
  unreachedText: () => string;
}

export function createStationPoll({ calls, onChange, onSnapshot, unreachedText }: StationPollOptions): StationPoll {
  let state: StationPollState = { snapshot: null, unreachable: false, running: [], lastCommandError: null };
  let mounted = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  let pollCounter = 0;
  let lastApplied = 0;

  const update = (change: Partial<StationPollState>) => {
    state = { ...state, ...change };
    onChange(state);
  };

  async function poll(): Promise<void> {
    const number = ++pollCounter;
    try {
      const snapshot = await calls.snapshot();
      if (!mounted || number <= lastApplied) return;
      lastApplied = number;
      update({ snapshot, unreachable: false });
      onSnapshot?.(snapshot);
    } catch {
      if (!mounted || number <= lastApplied) return;
      update({ unreachable: true });
    }
  }

  const enter = (name: string) => {
    if (mounted) update({ running: [...state.running, name] });
  };
  const leave = (name: string) => {
    if (!mounted) return;
    const index = state.running.lastIndexOf(name);
    if (index < 0) return;
    update({ running: [...state.running.slice(0, index), ...state.running.slice(index + 1)] });
  };

  async function send(name: string, args: Record<string, unknown>): Promise<CommandOutcome> {
    let outcome: CommandOutcome;
    try {
      outcome = await calls.command(name, args);
    } catch {
      outcome = { ok: false, error: unreachedText() };
    }
    // Answers of polls that started before the command ended describe the
    // station before it, so they must not land after it.
    lastApplied = pollCounter;
    return outcome;
  }

  return {
    start() {
      if (mounted) return;
      mounted = true;
      void poll();
      timer = setInterval(() => void poll(), POLL_INTERVAL_MS);
    },
    stop() {
      mounted = false;
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
    state: () => state,
    async general(name, args) {
      enter(name);
      try {
        const outcome = await send(name, args);
        if (mounted) update({ lastCommandError: outcome.ok ? null : outcome.error });
        await poll();
        return outcome;
      } finally {
        leave(name);
      }
    },
    async pose(name, args, options = {}) {
      const busy = options.busy ?? true;
      if (busy) enter(name);
      try {
        const outcome = await send(name, args);
        if (outcome.ok) await poll();
        return outcome;
      } finally {
        if (busy) leave(name);
      }
    },
  };
}
