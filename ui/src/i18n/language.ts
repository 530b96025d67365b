// Which language a page shows, and switching to it.
import { i18n, type Language } from "./i18n";

export type LocalePreference = "system" | Language;

/** "system" follows the browser: any Chinese variant shows Simplified Chinese, anything else English. */
export function resolveLanguage(preference: LocalePreference, browserLanguage: string | undefined): Language {
  if (preference !== "system") return preference;
  return (browserLanguage ?? "").toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

/** Switches the shared instance (only when it differs) and the document's lang attribute. */
export async function applyLanguage(language: Language): Promise<void> {
  if (i18n.language !== language) await i18n.changeLanguage(language);
  document.documentElement.lang = language;
}

/** Text of a backend error: its translated message key, else its raw text, else its code. */
export function errorText(detail: { messageKey: string; raw: string; code: string }): string {
  const translated = i18n.t(detail.messageKey);
  if (translated !== detail.messageKey) return translated;
  return detail.raw || detail.code;
}
