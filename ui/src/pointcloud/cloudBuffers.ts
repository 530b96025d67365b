// The buffers one cloud passes through, kept for the next cloud instead of
// fresh ones: a cloud of a few megabytes in a fresh buffer costs a page
// fault per 4 KiB and, sooner or later, a collection on the page's script
// thread, the thread the live panes draw on. A byte reply over shared memory
// cannot be handed to the worker, which gets a copy: the reply is free once
// copied and holds the next reply of its size, and the copy, once the
// geometry took the points, takes the next cloud's copy.

export interface CloudBufferSink {
  /** A prepared buffer nothing reads any more. */
  recycle(buffer: ArrayBufferLike): void;
}

export class CloudBuffers {
  private spareReply: ArrayBuffer | undefined;

  constructor(private readonly preparer: CloudBufferSink) {}

  /** The buffer the next reply may be written into. */
  replyInto(): ArrayBuffer | undefined {
    return this.spareReply;
  }

  /** A cloud was prepared; a reply the worker got a copy of is free now. */
  prepared(reply: ArrayBufferLike, prepared: ArrayBufferLike): void {
    if (prepared !== reply && reply instanceof ArrayBuffer && reply.byteLength > 0) this.spareReply = reply;
  }

  /**
   * The geometry holds its own copy of a drawn cloud; `shown` is the one
   * buffer still read (the last positions, for the reset button). Every
   * other of `done` goes back to the preparer.
   */
  done(done: readonly (ArrayBufferLike | undefined)[], shown: ArrayBufferLike | undefined): void {
    for (const buffer of new Set(done)) {
      if (buffer && buffer !== shown) this.preparer.recycle(buffer);
    }
  }
}
