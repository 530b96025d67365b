// The one internationalisation instance both pages share. Views read texts by
// key through react-i18next; the backend hands the page keys, never texts.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./en";
import { zhCN } from "./zh-CN";

export const LANGUAGES = ["en", "zh-CN"] as const;
export type Language = (typeof LANGUAGES)[number];

export const resources = {
  en: { translation: en },
  "zh-CN": { translation: zhCN },
};

type Resources = Record<string, { translation: object }>;

/** An instance with the page's settings over the given catalogues; only the shared one binds React. */
export function createI18n(catalogues: Resources = resources, bindReact = false) {
  const instance = i18next.createInstance();
  if (bindReact) instance.use(initReactI18next);
  void instance.init({
    resources: catalogues,
    lng: "en",
    fallbackLng: "en",
    ns: ["translation"],
    defaultNS: "translation",
    interpolation: { escapeValue: false },
    returnNull: false,
    returnEmptyString: false,
    debug: false,
    initAsync: false,
  });
  return instance;
}

export const i18n = createI18n(resources, true);
