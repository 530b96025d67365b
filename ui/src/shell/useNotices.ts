import { useCallback, useState } from "react";
import type { DiagnosticEntry } from "../api/schemas";
import { accuracyNotice, appendNotice, errorNotice, savedWarningNotice, type SavedWarning } from "./notices";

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
  const reportSavedWarning = useCallback((warning: SavedWarning) => {
    const notice = savedWarningNotice(warning, new Date());
    setLocalNotices((notices) => appendNotice(notices, notice));
  }, []);
  /** A support bundle saved whose folder could not be flushed. */
  const reportExportWarning = useCallback((text: string) => reportSavedWarning({ kind: "supportBundle", text }), [reportSavedWarning]);
  const clearNotices = useCallback(() => setLocalNotices([]), []);
  return { localNotices, reportError, addAccuracyNotice, reportCaptureWarning: reportSavedWarning, reportExportWarning, clearNotices };
}
