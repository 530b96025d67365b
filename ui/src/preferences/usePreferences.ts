// The preferences record of the main page and what it does to the document:
// language, theme class and colour scheme. Used once, by the application shell.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Language } from "../i18n/i18n";
import { applyLanguage, resolveLanguage } from "../i18n/language";
import { isStorablePreferences, loadPreferences, pageStorage, savePreferences, type LocaleSetting, type Preferences, type ThemeSetting } from "./record";

export type ResolvedTheme = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function resolveTheme(setting: ThemeSetting, systemDark: boolean): ResolvedTheme {
  if (setting !== "system") return setting;
  return systemDark ? "dark" : "light";
}

function darkQuery(): MediaQueryList | null {
  return typeof globalThis.matchMedia === "function" ? globalThis.matchMedia(DARK_QUERY) : null;
}

/** Puts the resolved theme on the root element: the "dark" class and the colour scheme. */
export function applyTheme(theme: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
  root.style.colorScheme = theme;
}

/** Follows the colour-scheme query; the listener goes when the owner unmounts. */
function useSystemDark(): boolean {
  const [dark, setDark] = useState(() => darkQuery()?.matches ?? false);
  useEffect(() => {
    const query = darkQuery();
    if (!query) return;
    const changed = (event: MediaQueryListEvent) => setDark(event.matches);
    setDark(query.matches);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  return dark;
}

/** The browser's language, re-read when it announces a change. */
function useBrowserLanguage(): string | undefined {
  const read = () => (typeof navigator === "undefined" ? undefined : navigator.language);
  const [language, setLanguage] = useState(read);
  useEffect(() => {
    const changed = () => setLanguage(read());
    globalThis.addEventListener("languagechange", changed);
    return () => globalThis.removeEventListener("languagechange", changed);
  }, []);
  return language;
}

export interface PreferencesState {
  preferences: Preferences;
  theme: ResolvedTheme;
  locale: Language;
  updatePreferences(partial: Partial<Preferences>): void;
  setLocale(locale: LocaleSetting): void;
}

export function usePreferences(): PreferencesState {
  const [preferences, setPreferences] = useState(() => loadPreferences(pageStorage()));
  const systemDark = useSystemDark();
  const browserLanguage = useBrowserLanguage();
  const theme = resolveTheme(preferences.theme, systemDark);
  const locale = resolveLanguage(preferences.locale, browserLanguage);

  // Written after every change and once right after loading, so a migrated
  // or replaced record is stored in the current version at once.
  useEffect(() => {
    savePreferences(pageStorage(), preferences);
  }, [preferences]);

  useEffect(() => applyTheme(theme), [theme]);

  // The resolved language reaches the library whatever changed it: the
  // locale setting or the system language under "system".
  useEffect(() => {
    void applyLanguage(locale);
  }, [locale]);

  // A change the loader would refuse is dropped: stored, it would turn the
  // whole record into the default one at the next start.
  const updatePreferences = useCallback((partial: Partial<Preferences>) => {
    setPreferences((current) => {
      const next: Preferences = { ...current, ...partial, version: 4 };
      if (isStorablePreferences(next)) return next;
      console.warn("preferences: a change the stored record could not hold was not kept", partial);
      return current;
    });
  }, []);

  const languageRef = useRef(browserLanguage);
  languageRef.current = browserLanguage;
  const setLocale = useCallback((value: LocaleSetting) => {
    // Switch at once rather than a render later, so the choice shows immediately.
    void applyLanguage(resolveLanguage(value, languageRef.current));
    setPreferences((current) => ({ ...current, locale: value }));
  }, []);

  return { preferences, theme, locale, updatePreferences, setLocale };
}
