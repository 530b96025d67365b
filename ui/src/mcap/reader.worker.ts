// The recording reader runs off the page's script thread; the page only draws.
import { createReaderService } from "./readerService";
import type { WorkerMessage } from "./protocol";

const scope = self as unknown as DedicatedWorkerGlobalScope;
const handle = createReaderService((answer, transfer = []) => scope.postMessage(answer, transfer));
scope.onmessage = (event: MessageEvent<WorkerMessage>) => void handle(event.data);
