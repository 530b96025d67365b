import { square } from "./math.js";
self.onmessage = (event) => self.postMessage(square(event.data));
