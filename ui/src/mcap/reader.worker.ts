// The recording reader runs off the page's script thread; the page only draws.
import { createReaderService } from "./readerService";
import type { ReaderRequest } from "./protocol";

const scope = self as unknown as DedicatedWorkerGlobalScope;
const handle = createReaderService((answer, transfer = []) => scope.postMessage(answer, transfer));
scope.onmessage = (event: MessageEvent<ReaderRequest>) => void handle(event.data);
