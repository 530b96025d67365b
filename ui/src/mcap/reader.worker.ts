// The recording reader runs off the page's script thread; the page only draws.
// The same script, started by the reader under the decoders' name, is one of
// the reader's JPEG decoders: one bundle for both, and a decoder's address is
// simply the reader's own.
import { createReaderService } from "./readerService";
import { DECODER_NAME, createDecodeService, workerDecoders, type DecodeRequest } from "./decodePool";
import type { WorkerMessage } from "./protocol";

const scope = self as unknown as DedicatedWorkerGlobalScope;

if (scope.name === DECODER_NAME) {
  const decode = createDecodeService((answer, transfer = []) => scope.postMessage(answer, transfer));
  scope.onmessage = (event: MessageEvent<DecodeRequest>) => void decode(event.data);
} else {
  const handle = createReaderService((answer, transfer = []) => scope.postMessage(answer, transfer), workerDecoders(scope.location.href));
  scope.onmessage = (event: MessageEvent<WorkerMessage>) => void handle(event.data);
}
