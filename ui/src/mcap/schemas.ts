// The four channels the preview reads, and their protobuf types loaded from
// each channel's own descriptor set (reflection only: the page's policy
// forbids generated code that needs eval).
import { createFileRegistry, fromBinary, type DescMessage, type Registry } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

export const FRAME_SETS_TOPIC = "/vorlix/frame_sets";

export type StreamNumber = 1 | 2 | 3;

export const IMAGE_TOPICS: Record<StreamNumber, string> = {
  1: "/vorlix/depth/image_raw",
  2: "/vorlix/left_ir/image_compressed",
  3: "/vorlix/right_ir/image_compressed",
};

export const SCHEMA_NAMES: Record<string, string> = {
  [FRAME_SETS_TOPIC]: "vorlix.stereo.v1.FrameSet",
  [IMAGE_TOPICS[1]]: "foxglove.RawImage",
  [IMAGE_TOPICS[2]]: "foxglove.CompressedImage",
  [IMAGE_TOPICS[3]]: "foxglove.CompressedImage",
};

export function streamOfTopic(topic: string): StreamNumber | undefined {
  for (const stream of [1, 2, 3] as const) if (IMAGE_TOPICS[stream] === topic) return stream;
  return undefined;
}

/** A message type of a schema's descriptor set; the set is parsed once per schema. */
export function loadMessageType(cache: Map<number, Registry>, schemaId: number, data: Uint8Array, name: string): DescMessage {
  let registry = cache.get(schemaId);
  if (!registry) {
    try {
      registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, data));
    } catch {
      throw new Error("Unsupported MCAP image schema");
    }
    cache.set(schemaId, registry);
  }
  const type = registry.getMessage(name);
  if (!type) throw new Error("Unsupported MCAP image schema");
  return type;
}
