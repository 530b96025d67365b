import { useTranslation } from "react-i18next";
import type { PanelMessage } from "./failure";

/** A catalogue text, or the device's or backend's own text rendered as plain text. */
export function usePanelText() {
  const { t } = useTranslation();
  return (message: PanelMessage | null): string => {
    if (message === null) return "";
    if ("key" in message) return t(message.key);
    return message.fileServiceHint ? `${message.text} ${t("deviceInfo.usbFileServiceMissing")}` : message.text;
  };
}
