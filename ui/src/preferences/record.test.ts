import {
  ACCURACY_BASELINE_MAX_MM,
  DEFAULT_PREFERENCES,
  PREFERENCES_KEY,
  isStorablePreferences,
  loadPreferences,
  savePreferences,
  type Preferences,
} from "./record";

const v4 = (fields: Partial<Preferences> = {}) => ({ ...DEFAULT_PREFERENCES, locale: "zh-CN", colorMap: "magma", ...fields });
const exposure = { aeEnabled: false, aeSetpoint: 100, shutterUs: 5000, againX100: 150, dgainX100: 100, ispgainX100: 100 };

const v3 = {
  version: 3,
  locale: "en",
  theme: "dark",
  captureTransport: "ncm",
  inspectorOpen: false,
  logsOpen: true,
  colorMap: "viridis",
  previewMinDistanceMm: 300,
  previewMaxDistanceMm: 4000,
  autoDepthRange: false,
  spatialFilterDeltaMm: 50,
  spatialFilter: true,
  holeFillingRadius: 4,
  holeFillingDeltaMm: 100,
  holeFilling: true,
  stationDisabledPoses: ["p3"],
  stationConfigPath: "/home/u/station.toml",
  accuracyBaselineMm: 50.5,
};
const { autoDepthRange: _a, stationConfigPath: _s, accuracyBaselineMm: _b, ...v2 } = { ...v3, version: 2, holeFillingRadius: 3, holeFillingDeltaMm: 7 };
const v1 = { version: 1, locale: "en", theme: "light", inspectorOpen: false, logsOpen: true, colorMap: "viridis", minDistanceMm: 150, maxDistanceMm: 3000 };

const stored = (text: string | null) => ({ getItem: (key: string) => (key === PREFERENCES_KEY ? text : null) });
const json = (value: unknown) => stored(JSON.stringify(value));

describe("loading the preferences", () => {
  it.each([
    ["absent", stored(null)],
    ["empty", stored("")],
    ["not JSON", stored("{version:4")],
    ["JSON but not an object", json([4])],
    ["version 4 with theme sepia", json(v4({ theme: "sepia" as never }))],
    ["version 1 with maxDistanceMm 0", json({ ...v1, maxDistanceMm: 0 })],
    ["a non-integer distance in version 4", json(v4({ previewMinDistanceMm: 200.5 }))],
    ["a text where a boolean belongs", json(v4({ logsOpen: "true" as never }))],
    ["exposure with shutterUs 10", json(v4({ exposure: { ...exposure, shutterUs: 10 } }))],
    ["an unknown version", json({ ...v4(), version: 5 })],
    ["a baseline above the range beside another failing field", json(v4({ accuracyBaselineMm: 12000, theme: "sepia" as never }))],
    ["a negative baseline", json(v4({ accuracyBaselineMm: -1 }))],
    ["a baseline above the range written as text", json(v4({ accuracyBaselineMm: "12000" as never }))],
    ["getItem throwing", { getItem: () => { throw new DOMException("denied", "SecurityError"); } }],
    ["no storage at all", null],
  ])("%s gives the default record", (_name, storage) => {
    expect(loadPreferences(storage)).toEqual(DEFAULT_PREFERENCES);
  });

  it("takes a valid version 4 record unchanged, with a valid exposure", () => {
    const record = v4({ exposure, stationDisabledPoses: ["a", "b"], accuracyBaselineMm: 42.5 });
    expect(loadPreferences(json(record))).toEqual(record);
  });

  it("fills in missing version 4 fields and drops unknown keys", () => {
    const loaded = loadPreferences(json({ version: 4, theme: "dark", futureKey: 1, __proto__x: true }));
    expect(loaded).toEqual({ ...DEFAULT_PREFERENCES, theme: "dark" });
    expect(Object.keys(loaded)).toEqual(Object.keys(DEFAULT_PREFERENCES));
  });

  it("migrates version 3: upload on, no exposure, the rest kept", () => {
    const { version: _v, captureTransport: _c, ...kept } = v3;
    expect(loadPreferences(json({ ...v3, exposure, junk: 1 }))).toEqual({
      ...kept,
      version: 4,
      captureTransport: "uvc",
      autoUploadCalibration: true,
      exposure: null,
    });
  });

  it("migrates version 2: hole filling back to 8 and 200, logs closed, the later fields at their defaults", () => {
    const loaded = loadPreferences(json(v2));
    expect(loaded).toMatchObject({ version: 4, holeFillingRadius: 8, holeFillingDeltaMm: 200, logsOpen: false, spatialFilterDeltaMm: 50 });
    expect(loaded).toMatchObject({ autoDepthRange: true, stationConfigPath: "", accuracyBaselineMm: 0, autoUploadCalibration: true, exposure: null });
    expect(loaded.stationDisabledPoses).toEqual(["p3"]);
  });

  it("migrates version 1: its distances become the preview range, everything else the defaults", () => {
    expect(loadPreferences(json(v1))).toEqual({
      ...DEFAULT_PREFERENCES,
      locale: "en",
      theme: "light",
      inspectorOpen: false,
      logsOpen: false,
      colorMap: "viridis",
      previewMinDistanceMm: 150,
      previewMaxDistanceMm: 3000,
    });
  });
});

describe("a baseline above the range", () => {
  // What earlier builds stored after an accuracy run with a baseline of 12000 mm.
  const reproduction = v4({
    locale: "zh-CN",
    theme: "dark",
    stationConfigPath: "/home/u/rig/scripts/config.kelmor.toml",
    stationDisabledPoses: ["p2", "p7"],
    exposure,
    previewMaxDistanceMm: 4200,
    accuracyBaselineMm: 12000,
  });

  it.each([
    ["a version 4 record", reproduction, { ...reproduction, accuracyBaselineMm: 0 }],
    ["a version 3 record", { ...v3, accuracyBaselineMm: 10000.5 }, loadPreferences(json({ ...v3, accuracyBaselineMm: 0 }))],
  ])("in %s resets only that field", (_name, record, expected) => {
    const loaded = loadPreferences(json(record));
    expect(loaded).toEqual(expected);
    expect(loaded.accuracyBaselineMm).toBe(0);
  });
});

describe("every value the page can write loads back", () => {
  // The fields with the values the page's controls can produce, bounds included.
  const writable: [keyof Preferences, unknown[]][] = [
    ["locale", ["system", "zh-CN", "en"]],
    ["theme", ["system", "light", "dark"]],
    ["inspectorOpen", [true, false]],
    ["logsOpen", [true, false]],
    ["colorMap", ["turbo", "viridis", "magma"]],
    ["previewMinDistanceMm", [0, 10000]],
    ["previewMaxDistanceMm", [1, 10000]],
    ["autoDepthRange", [true, false]],
    ["spatialFilterDeltaMm", [0, 65535]],
    ["spatialFilter", [true, false]],
    ["holeFillingRadius", [0, 32]],
    ["holeFillingDeltaMm", [0, 65535]],
    ["holeFilling", [true, false]],
    ["stationDisabledPoses", [[], ["p1", "姿态 2"]]],
    ["stationConfigPath", ["", "/home/u/scripts/config.kelmor.toml"]],
    ["accuracyBaselineMm", [0, 0.001, 65.5, ACCURACY_BASELINE_MAX_MM]],
    ["autoUploadCalibration", [true, false]],
    ["exposure", [null, exposure, { ...exposure, aeEnabled: true, clamped: true }]],
  ];
  const cases = writable.flatMap(([field, values]) => values.map((value) => [field, value] as const));

  it.each(cases)("%s = %j", (field, value) => {
    const record = { ...DEFAULT_PREFERENCES, [field]: value } as Preferences;
    expect(isStorablePreferences(record)).toBe(true);
    let written = "";
    savePreferences({ setItem: (_key, text) => void (written = text) }, record);
    expect(loadPreferences(stored(written))).toEqual(record);
  });

  it("covers every field of the record", () => {
    const covered = new Set(writable.map(([field]) => field));
    expect(Object.keys(DEFAULT_PREFERENCES).filter((field) => !covered.has(field as keyof Preferences))).toEqual(["version", "captureTransport"]);
  });

  it.each([
    ["accuracyBaselineMm", 10000.5],
    ["accuracyBaselineMm", -1],
    ["previewMaxDistanceMm", 0],
    ["holeFillingRadius", 33],
    ["theme", "sepia"],
  ])("refuses to store %s = %j", (field, value) => {
    expect(isStorablePreferences({ ...DEFAULT_PREFERENCES, [field]: value } as Preferences)).toBe(false);
  });
});

describe("saving the preferences", () => {
  it("writes the whole record as compact JSON under the key", () => {
    const writes: [string, string][] = [];
    expect(savePreferences({ setItem: (key, value) => void writes.push([key, value]) }, { ...DEFAULT_PREFERENCES, stationDisabledPoses: [] })).toBe(true);
    expect(writes).toEqual([[PREFERENCES_KEY, JSON.stringify(DEFAULT_PREFERENCES)]]);
    expect(writes[0][1]).not.toContain("\n");
  });

  it("keeps going when setItem throws", () => {
    const setItem = vi.fn(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    expect(savePreferences({ setItem }, { ...DEFAULT_PREFERENCES, stationDisabledPoses: [] })).toBe(false);
    expect(setItem).toHaveBeenCalledTimes(1);
  });
});
