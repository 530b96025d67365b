// The recording reader runs off the page's script thread; until the reader is
// wired in, it answers every request with an error the page can show.
self.onmessage = (event: MessageEvent<{ type: string; id: number }>) => {
  self.postMessage({ type: "error", id: event.data?.id ?? 0, error: "recording reader is not available yet" });
};
