export function createPrepareWorker(): Worker {
  return new Worker(new URL("./prepare.worker.ts", import.meta.url), { type: "module", name: "prepare" });
}
