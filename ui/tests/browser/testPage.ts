// Serves a module of ours as its own page beside the build, under the
// application's content-security policy and with the built style sheet.
import { readdirSync } from "node:fs";
import { bundleForPage, openRig, type BrowserRig, type RigOptions } from "./chromium";
import { distDir } from "./paths";

export interface PageRig extends BrowserRig {
  /** Policy violations the page reported (blocked URI and directive). */
  violations: string[];
  url: string;
}

export async function openTestPage(name: string, modulePath: string, options: RigOptions = {}): Promise<PageRig> {
  const styleSheet = readdirSync(`${distDir}/assets`).find((file) => /^styles-.*\.css$/.test(file));
  const script = await bundleForPage(`import "${modulePath}";`);
  const rig = await openRig({
    [`/${name}.html`]: {
      type: "text/html; charset=utf-8",
      body: `<!doctype html><html lang="en"><head><meta charset="UTF-8" /><link rel="stylesheet" href="./assets/${styleSheet}"><script type="module" src="./${name}.js"></script></head><body><div id="root"></div></body></html>`,
    },
    [`/${name}.js`]: { type: "text/javascript; charset=utf-8", body: script },
  }, options);
  const violations: string[] = [];
  await rig.page.exposeFunction("__reportViolation", (text: string) => violations.push(text));
  await rig.page.addInitScript(() =>
    document.addEventListener("securitypolicyviolation", (event) =>
      (window as unknown as { __reportViolation(text: string): void }).__reportViolation(`${event.violatedDirective} ${event.blockedURI}`),
    ),
  );
  return { ...rig, violations, url: `${rig.server.pageOrigin}/${name}.html` };
}
