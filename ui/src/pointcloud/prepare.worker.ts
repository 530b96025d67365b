// Point-cloud preparation runs off the page's script thread; until the view is
// wired in, it answers every request with an error the page can show.
self.onmessage = (event: MessageEvent<{ id: number }>) => {
  self.postMessage({ type: "error", id: event.data?.id ?? 0, error: "point-cloud preparation is not available yet" });
};
