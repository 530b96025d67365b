// The exposure record the panel edits and the request it writes.
import type { ExposureSettings } from "../api/schemas";

export const EXPOSURE_LIMITS = {
  aeSetpoint: [1, 254],
  shutterUs: [30, 28000],
  againX100: [100, 198],
  dgainX100: [100, 800],
  ispgainX100: [100, 1600],
} as const;

export const DEFAULT_EXPOSURE: Readonly<ExposureSettings> = Object.freeze({
  aeEnabled: true,
  aeSetpoint: 50,
  shutterUs: 28000,
  againX100: 100,
  dgainX100: 100,
  ispgainX100: 100,
});

const FIELDS = ["aeEnabled", "aeSetpoint", "shutterUs", "againX100", "dgainX100", "ispgainX100"] as const;

const clamp = (value: number, [low, high]: readonly [number, number]) =>
  Math.min(high, Math.max(low, Math.round(value)));

/**
 * What is written: every value inside the camera's range. Without auto
 * exposure the digital and ISP gains are pinned to 1x, because the camera
 * keeps whatever auto exposure left there otherwise.
 */
export function exposureRequest(settings: ExposureSettings): ExposureSettings {
  const auto = settings.aeEnabled;
  return {
    aeEnabled: auto,
    aeSetpoint: auto ? clamp(settings.aeSetpoint, EXPOSURE_LIMITS.aeSetpoint) : settings.aeSetpoint,
    shutterUs: clamp(settings.shutterUs, EXPOSURE_LIMITS.shutterUs),
    againX100: clamp(settings.againX100, EXPOSURE_LIMITS.againX100),
    dgainX100: auto ? clamp(settings.dgainX100, EXPOSURE_LIMITS.dgainX100) : 100,
    ispgainX100: auto ? clamp(settings.ispgainX100, EXPOSURE_LIMITS.ispgainX100) : 100,
  };
}

/** Switching auto exposure on brings a zero target back to the middle. */
export function withAutoExposure(settings: ExposureSettings, aeEnabled: boolean): ExposureSettings {
  return { ...settings, aeEnabled, aeSetpoint: aeEnabled && settings.aeSetpoint < 1 ? 50 : settings.aeSetpoint };
}

export const sameExposure = (a: ExposureSettings, b: ExposureSettings) => FIELDS.every((field) => a[field] === b[field]);

export const pickExposure = (settings: ExposureSettings): ExposureSettings =>
  Object.fromEntries(FIELDS.map((field) => [field, settings[field]])) as unknown as ExposureSettings;
