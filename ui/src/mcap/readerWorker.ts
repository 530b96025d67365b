export function createReaderWorker(): Worker {
  return new Worker(new URL("./reader.worker.ts", import.meta.url), { type: "module", name: "reader" });
}
