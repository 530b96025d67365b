import { applyLanguage, errorText, resolveLanguage } from "./language";
import { i18n } from "./i18n";

describe("language", () => {
  afterEach(async () => {
    await applyLanguage("en");
  });

  it.each([
    ["system", "zh-TW", "zh-CN"],
    ["system", "ZH", "zh-CN"],
    ["system", "zh-Hans-CN", "zh-CN"],
    ["system", "en-GB", "en"],
    ["system", "de-DE", "en"],
    ["system", undefined, "en"],
    ["en", "zh-CN", "en"],
    ["zh-CN", "en-US", "zh-CN"],
  ] as const)("preference %s with browser language %s resolves to %s", (preference, browser, expected) => {
    expect(resolveLanguage(preference, browser)).toBe(expected);
  });

  it("switches the shared instance and the document's language", async () => {
    await applyLanguage("zh-CN");
    expect(i18n.language).toBe("zh-CN");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(i18n.t("window.close")).toBe("关闭");
  });

  it("shows a boundary error by its message, else its raw text, else its code", async () => {
    expect(errorText({ messageKey: "errors.streamFailed", raw: "x", code: "C" })).toBe("The live camera stream could not be read");
    expect(errorText({ messageKey: "errors.unknownThing", raw: "device is busy", code: "C" })).toBe("device is busy");
    expect(errorText({ messageKey: "errors.unknownThing", raw: "", code: "CONTROL_READ_FAILED" })).toBe("CONTROL_READ_FAILED");
    await applyLanguage("zh-CN");
    expect(errorText({ messageKey: "errors.stationCommandFailed", raw: "x", code: "C" })).toBe("工作站命令未能完成");
  });
});
