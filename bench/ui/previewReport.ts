// The preview benchmark's lines, the same for every engine it runs in.
export interface PreviewFigures {
  engine: string;
  frameSets: number;
  sizeBytes: number;
  rounds: number;
  readOnlyMs: number;
  crcMs: number;
  crcMemoryMs: number;
  opened: { ms: number; frames: number; largestRead: number; bytesRead: number };
  /** What memory was measured and how: before and at peak while opening, in bytes. */
  memory: { what: string; before: number; peak: number };
  spread: { read: number[]; prepare: number[]; draw: number[] };
  /**
   * `answered`: the worker's frame answers and the frames it gave ahead unasked (`ahead`, absent before it did), and in how
   * many of them it had coloured the depth and decoded the JPEGs (absent before it could).
   */
  playback: {
    total: number[];
    period: number[];
    answered?: { frames: number; ahead?: number; depth: number; bitmaps: number };
    /** Frames already given ahead when the player asked for them; screen updates with a change while playing; 0 ms timers' lateness; time in canvas calls (absent before they were counted). */
    heldWhenAsked?: number;
    updates?: number;
    lateness?: number[];
    drawMs?: number;
  };
}

const MiB = 1024 * 1024;
const fmt = (ms: number) => `${ms.toFixed(1)} ms`;

export function quantile(values: number[], q: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
}

const spreadOf = (values: number[]) => `median ${fmt(quantile(values, 0.5))}, p95 ${fmt(quantile(values, 0.95))}`;

export function reportLines(f: PreviewFigures, machine: string): string[] {
  const throughput = (ms: number) => `${(f.sizeBytes / MiB / (ms / 1000)).toFixed(0)} MiB/s`;
  const { read, prepare, draw } = f.spread;
  const total = read.map((ms, i) => ms + prepare[i] + draw[i]);
  const frames = read.length;
  return [
    `${f.engine}: recording of ${f.frameSets} frame sets, ${(f.sizeBytes / MiB).toFixed(0)} MiB; ${machine}`,
    `plain read pass in the page:   ${fmt(f.readOnlyMs)} (${throughput(f.readOnlyMs)}); CRC-32 in memory ${(64 / (f.crcMemoryMs / 1000)).toFixed(0)} MiB/s`,
    `best of ${f.rounds} rounds each:`,
    `plain CRC-32 pass in the page: ${fmt(f.crcMs)} (${throughput(f.crcMs)})`,
    `open and index:               ${fmt(f.opened.ms)} (${throughput(f.opened.ms)}), ${(f.opened.ms / f.crcMs).toFixed(2)}× the plain pass (goal ≤ 1.5×)`,
    `  frame sets ${f.opened.frames}, bytes read ${(f.opened.bytesRead / MiB).toFixed(0)} MiB, largest read ${(f.opened.largestRead / MiB).toFixed(2)} MiB`,
    `  ${f.memory.what}: ${(f.memory.before / MiB).toFixed(1)} MiB before, peak ${(f.memory.peak / MiB).toFixed(1)} MiB while opening (file ${(f.sizeBytes / MiB).toFixed(0)} MiB)`,
    `per frame read           ${spreadOf(read)}  (${frames} frames spread over the recording)`,
    `per frame prepare        ${spreadOf(prepare)}  (colour map, JPEG bitmaps: the reader worker's part)`,
    `per frame draw           ${spreadOf(draw)}`,
    `per frame total          ${spreadOf(total)}  (goal: median ≤ 60 ms)`,
    `playing at 1×, per frame ${spreadOf(f.playback.total)}  (request to pictures drawn, ${f.playback.total.length} consecutive frames; goal: median ≤ 33 ms, p95 ≤ 50 ms)`,
    `playing at 1×, shown every ${spreadOf(f.playback.period)}  (recorded every 33.3 ms)`,
    ...(f.playback.answered
      ? [
          `  the worker's ${f.playback.answered.frames} frame answers and ${f.playback.answered.ahead ?? 0} frames given ahead came with the depth coloured in ${f.playback.answered.depth} and ${f.playback.answered.bitmaps} JPEG bitmaps`,
        ]
      : []),
    ...(f.playback.updates !== undefined
      ? [
          `  ${f.playback.heldWhenAsked} of ${f.playback.total.length} frames were at the page before it asked; ${(f.playback.updates / Math.max(1, f.playback.total.length)).toFixed(2)} screen updates with a change per frame shown; canvas calls ${((f.playback.drawMs ?? 0) / Math.max(1, f.playback.total.length)).toFixed(1)} ms per frame; a 0 ms timer ran late by ${spreadOf(f.playback.lateness ?? [])}`,
        ]
      : []),
  ];
}

export function machineLine(cores: number, load: string): string {
  return `${cores} cores, load ${load}`;
}
