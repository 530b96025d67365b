import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Minus, Moon, Square, Sun, X } from "lucide-react";
import { pageBridge } from "../api/bridge";
import type { LocaleSetting, Preferences } from "../preferences/record";
import type { ResolvedTheme } from "../preferences/usePreferences";
import { Button, Select, Tooltip } from "../ui";
import { Logo } from "./Logo";
import { startsDrag, togglesMaximize } from "./dragRegion";

export interface TitleBarProps {
  resolvedTheme: ResolvedTheme;
  preferences: Preferences;
  updatePreferences(partial: Partial<Preferences>): void;
  setLocale(locale: LocaleSetting): void;
  deviceMenu: ReactNode;
}

type WindowAction = "minimize" | "toggleMaximize" | "close";

/** Window operations fail only when the window is already going away; nothing to tell the user. */
function windowCall(action: WindowAction | "startDragging"): void {
  const controls = pageBridge()?.window;
  if (controls) void controls[action]().catch(() => undefined);
}

/** The page's own title bar: the window has no system decorations. */
export function TitleBar({ resolvedTheme, preferences, updatePreferences, setLocale, deviceMenu }: TitleBarProps) {
  const { t } = useTranslation();
  const desktop = pageBridge() !== null;
  const dark = resolvedTheme === "dark";
  const themeLabel = t(dark ? "preferences.light" : "preferences.dark");
  const windowButtons: { action: WindowAction; label: string; icon: ReactNode }[] = [
    { action: "minimize", label: t("window.minimize"), icon: <Minus size={15} aria-hidden /> },
    { action: "toggleMaximize", label: t("window.maximize"), icon: <Square size={12} aria-hidden /> },
    { action: "close", label: t("window.close"), icon: <X size={15} aria-hidden /> },
  ];

  return (
    <header
      className="top-bar flex h-12 shrink-0 items-center justify-between gap-3 border-b border-border-soft bg-card/85 px-3 backdrop-blur select-none"
      onMouseDown={(event) => {
        if (startsDrag(event.nativeEvent)) windowCall("startDragging");
      }}
      onDoubleClick={(event) => {
        if (togglesMaximize(event.target)) windowCall("toggleMaximize");
      }}
    >
      <div className="titlebar-identity flex items-center gap-2.5">
        <Logo />
        <h1 className="titlebar-product m-0 text-sm font-bold">{t("app.name")}</h1>
      </div>
      <div className="titlebar-actions flex items-center gap-1.5">
        {deviceMenu}
        <span className="titlebar-divider mx-1 h-5 w-px bg-border" aria-hidden />
        <Select<LocaleSetting>
          label={t("preferences.language")}
          value={preferences.locale}
          onValueChange={setLocale}
          options={[
            { value: "system", label: t("preferences.system") },
            { value: "zh-CN", label: t("preferences.chinese") },
            { value: "en", label: t("preferences.english") },
          ]}
        />
        <Tooltip content={themeLabel} side="bottom">
          <Button variant="ghost" size="icon" aria-label={themeLabel} onClick={() => updatePreferences({ theme: dark ? "light" : "dark" })}>
            {dark ? <Sun size={16} aria-hidden /> : <Moon size={16} aria-hidden />}
          </Button>
        </Tooltip>
        <span className="titlebar-divider mx-1 h-5 w-px bg-border" aria-hidden />
        {windowButtons.map(({ action, label, icon }) => (
          <Tooltip key={action} content={label} side="bottom">
            <Button
              variant="ghost"
              size="icon"
              aria-label={label}
              disabled={!desktop}
              className={action === "close" ? "window-control window-control--close hover:bg-destructive hover:text-white" : "window-control"}
              onClick={() => windowCall(action)}
            >
              {icon}
            </Button>
          </Tooltip>
        ))}
      </div>
    </header>
  );
}
