import { fileURLToPath } from "node:url";

export const uiRoot = fileURLToPath(new URL("../../", import.meta.url));
export const distDir = fileURLToPath(new URL("../../dist", import.meta.url));
export const resultsDir = fileURLToPath(new URL("../../test-results", import.meta.url));
