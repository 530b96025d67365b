// The station screen's state while it is mounted: the poll, the running list,
// the deployment watch, the local notices, the mode from the location hash
// and the board-in-frame check.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { createBoardCheck, type BoardDetection } from "./boardCheck";
import { addNotice, initialDeploymentWatch, stationMode, stepDeploymentWatch } from "./rules";
import { detectBoardInFrame, fetchStationSnapshot, sendStationCommand, type StationPicture } from "./station-client";
import { createStationPoll, type StationCalls, type StationPollState } from "./stationPoll";

export interface StationScreenInputs {
  onCalibrationDeployed(): void;
  onPictureChange(mode: StationPicture): void;
  calls?: StationCalls;
  detect?: () => Promise<unknown>;
}

const realCalls: StationCalls = { snapshot: fetchStationSnapshot, command: sendStationCommand };

export function useStationScreen({ onCalibrationDeployed, onPictureChange, calls = realCalls, detect = detectBoardInFrame }: StationScreenInputs) {
  const { t } = useTranslation();
  const [state, setState] = useState<StationPollState>({ snapshot: null, unreachable: false, running: [], lastCommandError: null });
  const [notices, setNotices] = useState<string[]>([]);
  const [mode, setModeState] = useState(() => stationMode(window.location.hash));
  const [detection, setDetection] = useState<BoardDetection | null>(null);
  const callbacks = useRef({ onCalibrationDeployed, onPictureChange, t });
  callbacks.current = { onCalibrationDeployed, onPictureChange, t };

  const poll = useMemo(() => {
    let watch = initialDeploymentWatch;
    const created = createStationPoll({
      calls,
      onChange: setState,
      unreachedText: () => callbacks.current.t("station.errors.command"),
      onSnapshot: (snapshot) => {
        callbacks.current.onPictureChange(snapshot.view.mode);
        const step = stepDeploymentWatch(watch, snapshot);
        watch = step.watch;
        if (step.line !== null) {
          const line = step.line;
          setNotices((current) => addNotice(current, callbacks.current.t("station.result.uploadLine", { line })));
        }
        if (step.finished) {
          void created.general("set_view_mode", { mode: "depth" });
          callbacks.current.onCalibrationDeployed();
        }
      },
    });
    return created;
  }, [calls]);

  const boardCheck = useMemo(() => createBoardCheck(detect, setDetection), [detect]);

  useEffect(() => {
    poll.start();
    return () => poll.stop();
  }, [poll]);

  useEffect(() => () => boardCheck.stop(), [boardCheck]);

  useEffect(() => {
    const follow = () => setModeState(stationMode(window.location.hash));
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);

  const setMode = (next: "calib" | "teach") => {
    setModeState(next);
    if (window.location.hash !== `#${next}`) window.location.hash = next;
  };

  return {
    ...state,
    busy: state.running.length > 0,
    notices,
    addNotice: (line: string) => setNotices((current) => addNotice(current, line)),
    mode,
    setMode,
    detection,
    boardCheck,
    poll,
  };
}
