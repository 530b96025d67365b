// JPEGs decoded to bitmaps on a few workers of their own, so the two pictures
// of a frame set decode at the same time as each other and as the depth's
// colouring, and the reader's thread goes on reading. Used where the engine
// decodes from a Blob (no ImageDecoder): there a 1280×800 picture costs its
// thread tens of milliseconds. The JPEG goes as a Blob (the engine's blob
// store hands it over by reference), so the frame keeps its bytes whatever
// becomes of a worker. A worker that cannot start or dies fails what it was
// decoding (the page then decodes those pictures itself and shows what is
// wrong, as it does for any picture not made ready) and the pool decodes on
// the calling thread from then on.
import { jpegBitmap } from "./jpegBitmap";
import { settled } from "./settleBitmap";

export interface DecodeRequest {
  id: number;
  jpeg: Blob;
}

export type DecodeAnswer = { id: number; bitmap: ImageBitmap } | { id: number; error: string };

export interface JpegDecoders {
  decode(bytes: Uint8Array<ArrayBuffer>): Promise<ImageBitmap>;
}

/** Two pictures a frame set. */
export const DECODE_WORKERS = 2;

/** On the calling thread, as the reader decodes without workers. */
export const decodeHere = (bytes: Uint8Array<ArrayBuffer>): Promise<ImageBitmap> => jpegBitmap(bytes).then(settled);

interface Waiting {
  resolve: (bitmap: ImageBitmap) => void;
  reject: (error: Error) => void;
}

interface Decoder {
  worker: Worker;
  waiting: Map<number, Waiting>;
}

export class DecodePool implements JpegDecoders {
  #create: () => Worker;
  #size: number;
  #decoders: Decoder[] = [];
  #failed = false;
  #ids = 0;

  constructor(create: () => Worker, size = DECODE_WORKERS) {
    this.#create = create;
    this.#size = size;
  }

  decode(bytes: Uint8Array<ArrayBuffer>): Promise<ImageBitmap> {
    const decoder = this.#failed ? undefined : this.#pick();
    if (!decoder) return decodeHere(bytes);
    const id = ++this.#ids;
    return new Promise<ImageBitmap>((resolve, reject) => {
      decoder.waiting.set(id, { resolve, reject });
      const request: DecodeRequest = { id, jpeg: new Blob([bytes], { type: "image/jpeg" }) };
      decoder.worker.postMessage(request);
    });
  }

  /** Ends the workers; what they were decoding fails. */
  close(): void {
    this.#fail(new Error("Decoding was stopped"));
  }

  /** The decoder with least to do, a new one while there are fewer than the pool's size. */
  #pick(): Decoder | undefined {
    const idle = this.#decoders.find((decoder) => decoder.waiting.size === 0);
    if (idle) return idle;
    if (this.#decoders.length < this.#size) {
      try {
        const decoder: Decoder = { worker: this.#create(), waiting: new Map() };
        decoder.worker.onmessage = (event: MessageEvent<DecodeAnswer>) => this.#answer(decoder, event.data);
        const failed = () => this.#fail(new Error("JPEG decoding worker failed"));
        decoder.worker.onerror = failed;
        decoder.worker.onmessageerror = failed;
        this.#decoders.push(decoder);
        return decoder;
      } catch {
        this.#fail(new Error("JPEG decoding worker failed"));
        return undefined;
      }
    }
    return this.#decoders.reduce((a, b) => (b.waiting.size < a.waiting.size ? b : a));
  }

  #answer(decoder: Decoder, answer: DecodeAnswer): void {
    const waiting = decoder.waiting.get(answer.id);
    if (!waiting) {
      if ("bitmap" in answer) answer.bitmap.close();
      return;
    }
    decoder.waiting.delete(answer.id);
    if ("bitmap" in answer) waiting.resolve(answer.bitmap);
    else waiting.reject(new Error(answer.error));
  }

  #fail(error: Error): void {
    this.#failed = true;
    const decoders = this.#decoders;
    this.#decoders = [];
    for (const decoder of decoders) {
      decoder.worker.terminate();
      for (const waiting of decoder.waiting.values()) waiting.reject(error);
    }
  }
}

/** The name a decoding worker is started under: the reader's script takes this role by it. */
export const DECODER_NAME = "decode";

/**
 * Decoders running `script` (the reader's own), where the engine decodes JPEGs from a Blob and this
 * thread can start workers; elsewhere none, and the caller decodes on its own thread.
 */
export function workerDecoders(script: string): DecodePool | undefined {
  if (typeof ImageDecoder === "function" || typeof Worker !== "function" || typeof createImageBitmap !== "function") return undefined;
  return new DecodePool(() => new Worker(script, { type: "module", name: DECODER_NAME }));
}

/** The decoding worker's body: each JPEG to a settled bitmap, transferred back, or the reason it is none. */
export function createDecodeService(post: (answer: DecodeAnswer, transfer?: Transferable[]) => void): (request: DecodeRequest) => Promise<void> {
  return async ({ id, jpeg }) => {
    try {
      const bitmap = settled(await createImageBitmap(jpeg));
      post({ id, bitmap }, [bitmap]);
    } catch (error) {
      post({ id, error: error instanceof Error ? error.message : String(error) });
    }
  };
}
