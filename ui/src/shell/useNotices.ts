import { useCallback, useState } from "react";
import type { DiagnosticEntry } from "../api/schemas";
import type { CaptureWarning } from "../capture/CaptureControls";
import { accuracyNotice, appendNotice, captureWarningNotice, errorNotice } from "./notices";

/** The page's own log entries, the newest 128. */
export function useNotices() {
  const [localNotices, setLocalNotices] = useState<DiagnosticEntry[]>([]);
  const reportError = useCallback((error: unknown) => {
    const notice = errorNotice(error, new Date());
    if (notice) setLocalNotices((notices) => appendNotice(notices, notice));
  }, []);
  const addAccuracyNotice = useCallback((text: string) => {
    const notice = accuracyNotice(text, new Date());
    setLocalNotices((notices) => appendNotice(notices, notice));
  }, []);
  const reportCaptureWarning = useCallback((warning: CaptureWarning) => {
    const notice = captureWarningNotice(warning, new Date());
    setLocalNotices((notices) => appendNotice(notices, notice));
  }, []);
  const clearNotices = useCallback(() => setLocalNotices([]), []);
  return { localNotices, reportError, addAccuracyNotice, reportCaptureWarning, clearNotices };
}
