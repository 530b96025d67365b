// Fetches off the page's main thread and hands the body over without a copy.
self.onmessage = async (event) => {
  const body = await (await fetch(event.data)).arrayBuffer();
  self.postMessage(body, [body]);
};
