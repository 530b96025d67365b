// Which stream profiles of the selected camera the live session uses.
import type { StreamProfileRecord } from "../api/schemas";
import { STREAM_DEPTH, STREAM_LEFT, STREAM_PSEUDO_COLOR, STREAM_RIGHT, type ChosenProfiles } from "./views";

export interface StoredIndices {
  primary?: number;
  left?: number;
  right?: number;
}

export function previewableProfiles(profiles: readonly StreamProfileRecord[], serial: string | undefined): StreamProfileRecord[] {
  if (serial === undefined) return [];
  return profiles.filter((profile) => profile.deviceSerial === serial && profile.previewSupport.supported);
}

/** The stored index wins while it names a profile of the right stream; else the first of the stream. */
export function chooseProfiles(candidates: readonly StreamProfileRecord[], stored: StoredIndices): ChosenProfiles {
  const ofStream = (streamId: number) => candidates.filter((profile) => profile.streamId === streamId);
  const stay = (index: number | undefined, streams: number[]) =>
    candidates.find((profile) => profile.profileIndex === index && streams.includes(profile.streamId));
  const one = (index: number | undefined, streamId: number) => stay(index, [streamId]) ?? ofStream(streamId)[0];
  return {
    primary: stay(stored.primary, [STREAM_DEPTH, STREAM_PSEUDO_COLOR]) ?? ofStream(STREAM_DEPTH)[0] ?? ofStream(STREAM_PSEUDO_COLOR)[0],
    left: one(stored.left, STREAM_LEFT),
    right: one(stored.right, STREAM_RIGHT),
  };
}
