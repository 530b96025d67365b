// @vitest-environment node
import { readFileSync, writeFileSync } from "node:fs";
import { contractDocument } from "./contract";

const path = new URL("../../contract/commands.json", import.meta.url);

describe("the committed command contract", () => {
  it("matches the schemas the page checks replies with", () => {
    const current = `${JSON.stringify(contractDocument(), null, 2)}\n`;
    if (process.env.UPDATE_CONTRACT === "1") writeFileSync(path, current);
    expect(readFileSync(path, "utf8"), "run UPDATE_CONTRACT=1 npx vitest run contract to refresh it").toBe(current);
  });
});
