// The page's remembered settings: one versioned record in local storage.
// Every stored record is one we wrote ourselves, so a record that matches
// none of the known versions exactly is not repaired field by field: it
// gives way to the default record. The one exception is a baseline above
// the range, which earlier builds of the accuracy test stored without
// checking: that field alone goes back to its default.
import { z } from "../api/zod";
import { ExposureSettingsSchema, type ExposureSettings } from "../api/schemas";

export const PREFERENCES_KEY = "vorlix.pelvaron.preferences.v1";

export type LocaleSetting = "system" | "zh-CN" | "en";
export type ThemeSetting = "system" | "light" | "dark";
export type ColorMap = "turbo" | "viridis" | "magma";

export interface Preferences {
  version: 4;
  locale: LocaleSetting;
  theme: ThemeSetting;
  captureTransport: "uvc";
  inspectorOpen: boolean;
  logsOpen: boolean;
  colorMap: ColorMap;
  previewMinDistanceMm: number;
  previewMaxDistanceMm: number;
  autoDepthRange: boolean;
  spatialFilterDeltaMm: number;
  spatialFilter: boolean;
  holeFillingRadius: number;
  holeFillingDeltaMm: number;
  holeFilling: boolean;
  stationDisabledPoses: string[];
  stationConfigPath: string;
  accuracyBaselineMm: number;
  autoUploadCalibration: boolean;
  exposure: ExposureSettings | null;
}

export const DEFAULT_PREFERENCES: Readonly<Preferences> = Object.freeze({
  version: 4,
  locale: "system",
  theme: "system",
  captureTransport: "uvc",
  inspectorOpen: true,
  logsOpen: false,
  colorMap: "turbo",
  previewMinDistanceMm: 200,
  previewMaxDistanceMm: 5000,
  autoDepthRange: true,
  spatialFilterDeltaMm: 80,
  spatialFilter: false,
  holeFillingRadius: 8,
  holeFillingDeltaMm: 200,
  holeFilling: false,
  stationDisabledPoses: [],
  stationConfigPath: "",
  accuracyBaselineMm: 0,
  autoUploadCalibration: true,
  exposure: null,
});

export function defaultPreferences(): Preferences {
  return { ...DEFAULT_PREFERENCES, stationDisabledPoses: [] };
}

/** The largest accuracy baseline a record may hold. */
export const ACCURACY_BASELINE_MAX_MM = 10000;

const integer = (min: number, max: number) => z.number().int().min(min).max(max);
const locale = z.enum(["system", "zh-CN", "en"]);
const theme = z.enum(["system", "light", "dark"]);
const colorMap = z.enum(["turbo", "viridis", "magma"]);
// Network capture is gone from this build; a stored "ncm" still reads.
const captureTransport = z.enum(["ncm", "uvc"]).transform(() => "uvc" as const);

// The fields every version since the first carries, and the ones later
// releases of a version added (those may be missing and take the default).
const version1 = z.object({
  version: z.literal(1),
  locale,
  theme,
  inspectorOpen: z.boolean(),
  logsOpen: z.boolean(),
  colorMap,
  minDistanceMm: z.number().min(0).max(10000),
  maxDistanceMm: z.number().min(1).max(10000),
  spatialFilter: z.boolean().optional(),
  holeFilling: z.boolean().optional(),
});

const version2Fields = {
  locale,
  theme,
  captureTransport: captureTransport.optional(),
  inspectorOpen: z.boolean(),
  logsOpen: z.boolean(),
  colorMap,
  previewMinDistanceMm: integer(0, 10000),
  previewMaxDistanceMm: integer(1, 10000),
  spatialFilterDeltaMm: integer(0, 65535).optional(),
  spatialFilter: z.boolean().optional(),
  holeFillingRadius: integer(0, 32).optional(),
  holeFillingDeltaMm: integer(0, 65535).optional(),
  holeFilling: z.boolean().optional(),
  stationDisabledPoses: z.array(z.string()).optional(),
};
const version2 = z.object({ version: z.literal(2), ...version2Fields });

const version3Fields = {
  ...version2Fields,
  autoDepthRange: z.boolean().optional(),
  stationConfigPath: z.string().optional(),
  accuracyBaselineMm: z.number().min(0).max(ACCURACY_BASELINE_MAX_MM).optional(),
};
const version3 = z.object({ version: z.literal(3), ...version3Fields });

// The current version: every field has a default, so any may be missing.
const version4 = z.object({
  version: z.literal(4),
  ...z.object(version3Fields).partial().shape,
  autoUploadCalibration: z.boolean().optional(),
  exposure: ExposureSettingsSchema.nullable().optional(),
});

/** Fills the defaults in under the fields a record carries (absent ones only). */
function withDefaults(fields: Record<string, unknown>): Preferences {
  const record = defaultPreferences() as unknown as Record<string, unknown>;
  for (const [key, value] of Object.entries(fields)) if (value !== undefined) record[key] = value;
  record.version = 4;
  return record as unknown as Preferences;
}

/** Whether the loader would take this record back unchanged; nothing else may be stored. */
export function isStorablePreferences(record: Preferences): boolean {
  return version4.safeParse(record).success;
}

/** The record a stored value stands for, migrated to the current version. */
export function migratePreferences(stored: unknown): Preferences {
  return migrateExact(stored) ?? migrateExact(withoutOversizedBaseline(stored)) ?? defaultPreferences();
}

/** The stored object without its accuracyBaselineMm when that lies above the range, else null. */
function withoutOversizedBaseline(stored: unknown): Record<string, unknown> | null {
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return null;
  const { accuracyBaselineMm, ...rest } = stored as Record<string, unknown>;
  return typeof accuracyBaselineMm === "number" && accuracyBaselineMm > ACCURACY_BASELINE_MAX_MM ? rest : null;
}

function migrateExact(stored: unknown): Preferences | null {
  const current = version4.safeParse(stored);
  if (current.success) return withDefaults(current.data);
  const three = version3.safeParse(stored);
  if (three.success) return withDefaults({ ...three.data, autoUploadCalibration: true, exposure: null });
  const two = version2.safeParse(stored);
  if (two.success) {
    // Version 2 stored the hole-filling radius and delta under another rule;
    // they restart from today's defaults.
    const { holeFillingRadius: _radius, holeFillingDeltaMm: _delta, ...kept } = two.data;
    return withDefaults({ ...kept, logsOpen: false, autoDepthRange: true, stationConfigPath: "", accuracyBaselineMm: 0 });
  }
  const one = version1.safeParse(stored);
  if (one.success) {
    const { minDistanceMm, maxDistanceMm, ...kept } = one.data;
    // Version 1 kept the distances as any number; today's fields are whole millimetres.
    return withDefaults({
      ...kept,
      logsOpen: false,
      previewMinDistanceMm: Math.round(minDistanceMm),
      previewMaxDistanceMm: Math.max(1, Math.round(maxDistanceMm)),
    });
  }
  return null;
}

/** Reads the stored record; storage that is absent, broken or refuses to answer gives the default. */
export function loadPreferences(storage: Pick<Storage, "getItem"> | null): Preferences {
  let text: string | null;
  try {
    text = storage?.getItem(PREFERENCES_KEY) ?? null;
  } catch {
    return defaultPreferences();
  }
  if (!text) return defaultPreferences();
  try {
    return migratePreferences(JSON.parse(text));
  } catch {
    return defaultPreferences();
  }
}

/**
 * Writes the whole record as compact JSON. Storage can refuse (an ephemeral
 * session, a full quota, storage turned off): the record then lives on in
 * memory for this page, and nothing retries.
 */
export function savePreferences(storage: Pick<Storage, "setItem"> | null, preferences: Preferences): boolean {
  try {
    storage?.setItem(PREFERENCES_KEY, JSON.stringify(preferences));
    return storage !== null;
  } catch {
    return false;
  }
}

/** The page's local storage, or null where reaching it throws. */
export function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
