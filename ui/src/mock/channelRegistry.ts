// Channels as the bridges carry them: the page keeps the callback, the wire
// carries only a numbered reference, and the backend's messages name it.

interface ChannelRef {
  __channel: number;
}

export function createChannelRegistry() {
  const callbacks = new Map<number, (message: unknown) => void>();
  let next = 1;
  return {
    channel(onMessage: (message: unknown) => void) {
      const id = next++;
      callbacks.set(id, onMessage);
      return { toJSON: (): ChannelRef => ({ __channel: id }) };
    },
    deliver(ref: unknown, message: unknown): void {
      const id = (ref as ChannelRef | null)?.__channel;
      if (typeof id === "number") callbacks.get(id)?.(message);
    },
  };
}
