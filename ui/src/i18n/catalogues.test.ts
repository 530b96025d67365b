import { en } from "./en";
import { zhCN } from "./zh-CN";
import { createI18n, i18n } from "./i18n";

type Tree = { [key: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === "string") out.set(key, value);
    else for (const [k, v] of leaves(value, key)) out.set(k, v);
  }
  return out;
}

const english = leaves(en);
const chinese = leaves(zhCN as Tree);
const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

// Keys the page and the backend use beyond the twenty specified groups' 478 texts:
// the station and accuracy error message, the accuracy notice, the refresh action,
// the accuracy test's refusal of a baseline the preferences cannot hold, and the
// notices of a recording, snapshot or support bundle saved that may not be on disk yet.
const ADDED = [
  "errors.stationCommandFailed", "diagnostics.accuracyResult", "actions.refresh", "live.accuracy.baselineTooLarge",
  "diagnostics.recordingNotOnDisk", "diagnostics.snapshotNotOnDisk", "diagnostics.supportBundleNotOnDisk",
];
const ENGLISH_ONLY = ["logs.events_one", "logs.eventCount_one"];
const GROUPS = [
  "mcapWeb", "app", "window", "actions", "device", "exposure", "deviceInfo", "nav", "connection", "inspector",
  "stream", "live", "workspace", "record", "capture", "pointCloud", "logs", "preferences", "station", "errors",
];
const GROUP_SIZES: Record<string, number> = {
  mcapWeb: 20, app: 3, window: 3, actions: 15, device: 10, exposure: 18, deviceInfo: 31, nav: 4, connection: 14,
  inspector: 54, stream: 10, live: 50, workspace: 22, record: 4, capture: 17, pointCloud: 25, logs: 19,
  preferences: 7, station: 129, errors: 23,
};

describe("message catalogues", () => {
  it("hold the twenty groups in order, then the added diagnostics group", () => {
    expect(Object.keys(en)).toEqual([...GROUPS, "diagnostics"]);
    expect(Object.keys(zhCN)).toEqual([...GROUPS, "diagnostics"]);
  });

  it("hold 478 English and 476 Chinese texts besides the added keys", () => {
    const specified = (keys: Map<string, string>) => [...keys.keys()].filter((key) => !ADDED.includes(key));
    expect(specified(english)).toHaveLength(478);
    expect(specified(chinese)).toHaveLength(476);
    for (const [group, size] of Object.entries(GROUP_SIZES)) {
      expect([group, specified(english).filter((key) => key.startsWith(`${group}.`)).length]).toEqual([group, size]);
    }
    for (const key of ADDED) {
      expect(english.has(key) && chinese.has(key), key).toBe(true);
    }
  });

  it("have the same keys, but for the English singular forms", () => {
    expect([...chinese.keys()]).toEqual([...english.keys()].filter((key) => !ENGLISH_ONLY.includes(key)));
  });

  it("use the same placeholders in both languages, and no text is empty", () => {
    for (const [key, text] of chinese) {
      const expected = placeholders(english.get(key)!);
      if (key === "station.poses.savedClamped") expected.push("joint"), expected.sort();
      expect([key, placeholders(text)]).toEqual([key, expected]);
    }
    for (const [key, text] of [...english, ...chinese]) expect([key, text.trim().length > 0]).toEqual([key, true]);
  });

  it("keep the texts that carry behaviour", () => {
    expect(english.get("errors.deviceEnumerationFailed")).toBe("USB device discovery failed");
    expect(english.get("actions.retry")).toBe("Try again");
    expect(chinese.get("mcapWeb.indexing")).toBe("正在索引 · {{count}} 组帧");
    expect(chinese.get("preferences.chinese")).toBe("简体中文");
  });
});

describe("lookups", () => {
  afterEach(async () => {
    await i18n.changeLanguage("en");
  });

  it("choose plural forms per language", async () => {
    expect(i18n.t("logs.eventCount", { count: 1 })).toBe("1 event");
    expect(i18n.t("logs.eventCount", { count: 3 })).toBe("3 events");
    await i18n.changeLanguage("zh-CN");
    expect(i18n.t("logs.eventCount", { count: 1 })).toBe("1 条事件");
    expect(i18n.t("logs.events", { count: 0 })).toBe("0 条事件");
  });

  it("insert values without escaping and fill placeholders from a whole record", () => {
    expect(i18n.t("capture.saved", { folder: "/home/u/<snap>&1" })).toBe("Saved to /home/u/<snap>&1");
    expect(i18n.t("station.poses.syncOff", { movement: "near", pose: "p1", other: 1 })).toMatch(/^near · p1:/);
  });

  it("fall back to English, then to the key itself", () => {
    const local = createI18n({
      en: { translation: { ...en, extra: { onlyEnglish: "Only in English" } } },
      "zh-CN": { translation: zhCN },
    });
    local.changeLanguage("zh-CN");
    expect(local.t("extra.onlyEnglish")).toBe("Only in English");
    expect(local.t("errors.title")).toBe("Pelvaron 无法启动");
    expect(local.t("errors.noSuchKey")).toBe("errors.noSuchKey");
    expect(i18n.t("exposure.rejected")).toBe("The camera rejected these exposure settings.");
    expect(i18n.t("exposure.platformUnsupported")).toBe("Exposure control is not supported on this platform.");
  });
});
