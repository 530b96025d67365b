import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { i18n } from "../i18n/i18n";
import { applyLanguage, resolveLanguage } from "../i18n/language";
import { PREFERENCES_KEY } from "./record";
import { usePreferences, type PreferencesState } from "./usePreferences";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** A colour-scheme query whose answer the test flips. */
function fakeDarkQuery(initial: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const query = {
    matches: initial,
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => listeners.delete(listener),
  };
  vi.stubGlobal("matchMedia", (media: string) => {
    expect(media).toBe("(prefers-color-scheme: dark)");
    return query;
  });
  return {
    listeners,
    set(dark: boolean) {
      query.matches = dark;
      for (const listener of listeners) listener({ matches: dark } as MediaQueryListEvent);
    },
  };
}

let host: HTMLDivElement;
let root: Root;
let state: PreferencesState;

function Probe() {
  state = usePreferences();
  return null;
}

async function mount() {
  host = document.createElement("div");
  root = createRoot(host);
  await act(async () => root.render(<Probe />));
}

beforeEach(() => localStorage.clear());
afterEach(async () => {
  await act(async () => root?.unmount());
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.documentElement.className = "";
  await applyLanguage("en");
});

describe("resolving the locale", () => {
  it.each([
    ["ZH-HK", "zh-CN"],
    ["zh", "zh-CN"],
    ["zh-TW", "zh-CN"],
    ["de-DE", "en"],
    ["", "en"],
    [undefined, "en"],
  ] as const)("system with the browser language %j resolves to %s", (browser, expected) => {
    expect(resolveLanguage("system", browser)).toBe(expected);
  });

  it("applies the stored locale to the library and the root element, and setLocale switches at once", async () => {
    fakeDarkQuery(false);
    vi.spyOn(navigator, "language", "get").mockReturnValue("de-DE");
    localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ version: 4, locale: "zh-CN" }));
    await mount();
    expect([state.locale, i18n.language, document.documentElement.lang]).toEqual(["zh-CN", "zh-CN", "zh-CN"]);
    await act(async () => state.setLocale("system"));
    expect([state.locale, i18n.language, document.documentElement.lang]).toEqual(["en", "en", "en"]);
    expect(JSON.parse(localStorage.getItem(PREFERENCES_KEY)!).locale).toBe("system");
  });
});

describe("resolving the theme", () => {
  const rootState = () => ({
    dark: document.documentElement.classList.contains("dark"),
    scheme: document.documentElement.style.colorScheme,
  });

  it("follows the colour-scheme query while system, and no longer after an explicit theme", async () => {
    const query = fakeDarkQuery(false);
    await mount();
    expect([state.theme, rootState()]).toEqual(["light", { dark: false, scheme: "light" }]);
    await act(async () => query.set(true));
    expect([state.theme, rootState()]).toEqual(["dark", { dark: true, scheme: "dark" }]);
    await act(async () => state.updatePreferences({ theme: "light" }));
    await act(async () => query.set(true));
    expect([state.theme, rootState()]).toEqual(["light", { dark: false, scheme: "light" }]);
  });

  it("removes its query listener when the owner unmounts", async () => {
    const query = fakeDarkQuery(true);
    await mount();
    expect(query.listeners.size).toBe(1);
    await act(async () => root.unmount());
    expect(query.listeners.size).toBe(0);
  });
});

describe("storing", () => {
  it("writes a migrated record back as version 4 right after loading", async () => {
    fakeDarkQuery(false);
    localStorage.setItem(
      PREFERENCES_KEY,
      JSON.stringify({ version: 3, locale: "en", theme: "dark", inspectorOpen: true, logsOpen: false, colorMap: "turbo", previewMinDistanceMm: 200, previewMaxDistanceMm: 5000 }),
    );
    await mount();
    const written = JSON.parse(localStorage.getItem(PREFERENCES_KEY)!);
    expect(written).toMatchObject({ version: 4, theme: "dark", autoUploadCalibration: true, exposure: null });
  });

  it("keeps no change the loader would refuse, so the next start finds the same record", async () => {
    fakeDarkQuery(false);
    const chosen = { version: 4, locale: "zh-CN", theme: "dark", stationConfigPath: "/home/u/scripts/config.kelmor.toml", accuracyBaselineMm: 65.5 };
    localStorage.setItem(PREFERENCES_KEY, JSON.stringify(chosen));
    await mount();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await act(async () => state.updatePreferences({ accuracyBaselineMm: 12000 }));
    await act(async () => state.updatePreferences({ colorMap: "magma", previewMaxDistanceMm: 0 }));
    expect(warn).toHaveBeenCalledTimes(2);
    await act(async () => state.updatePreferences({ accuracyBaselineMm: 10000 }));
    await act(async () => root.unmount());
    await mount();
    expect(state.preferences).toMatchObject({ ...chosen, colorMap: "turbo", previewMaxDistanceMm: 5000, accuracyBaselineMm: 10000 });
  });

  it("keeps the record in memory when storage refuses every read and write", async () => {
    fakeDarkQuery(false);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    await mount();
    await act(async () => state.updatePreferences({ colorMap: "magma" }));
    expect(state.preferences.colorMap).toBe("magma");
    expect(setItem).toHaveBeenCalledTimes(2);
  });
});
