// Prints the product window's figures as the Chromium benchmark prints its own.
//   node report.mjs '<figures JSON>' <frame sets> <size> <memory before> <memory peak> '<machine>'
import { reportLines } from "../previewReport";

const [json, frameSets, size, before, peak, machine] = process.argv.slice(2);
const figures = JSON.parse(json);
const lines = reportLines(
  {
    ...figures,
    engine: "WebKitGTK (the product's window)",
    frameSets: Number(frameSets),
    sizeBytes: Number(size),
    memory: { what: "web process resident memory", before: Number(before), peak: Number(peak) },
  },
  machine,
);
for (const line of lines) console.log(line);
