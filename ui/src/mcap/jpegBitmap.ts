// A JPEG decoded to a bitmap. Where the engine has WebCodecs' ImageDecoder
// the bytes are decoded as they are; createImageBitmap takes a Blob, which
// the engine first hands to its blob store and reads back, a cost per picture
// that the decoder does not pay. Both give the same pixels.
const hasImageDecoder = () => typeof ImageDecoder === "function";

export async function jpegBitmap(bytes: Uint8Array<ArrayBuffer>): Promise<ImageBitmap> {
  if (!hasImageDecoder()) return createImageBitmap(new Blob([bytes], { type: "image/jpeg" }));
  const decoder = new ImageDecoder({ data: bytes, type: "image/jpeg" });
  try {
    const { image } = await decoder.decode();
    try {
      return await createImageBitmap(image);
    } finally {
      image.close();
    }
  } finally {
    decoder.close();
  }
}
