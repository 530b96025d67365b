// Loading prepared points into the one position buffer of the view.
import { Box3, BufferAttribute, BufferGeometry, DynamicDrawUsage, Sphere, Vector3 } from "three";
import { bufferCapacity } from "./cameraFit";
import type { Prepared } from "./prepare";

/**
 * Reuses the buffer while it holds the points, else replaces it by one of
 * max(3, values, twice the old capacity) values; uploads only the filled range.
 */
export function loadPositions(geometry: BufferGeometry, prepared: Prepared): void {
  const values = prepared.positions.length;
  let attribute = geometry.getAttribute("position") as BufferAttribute | undefined;
  const current = attribute?.array.length ?? 0;
  const capacity = bufferCapacity(current, values);
  if (!attribute || capacity !== current) {
    // Disposing the geometry releases the old GPU buffer; the next draw uploads the new one.
    if (attribute) geometry.dispose();
    attribute = new BufferAttribute(new Float32Array(capacity), 3);
    attribute.setUsage(DynamicDrawUsage);
    geometry.setAttribute("position", attribute);
  }
  (attribute.array as Float32Array).set(prepared.positions);
  attribute.clearUpdateRanges();
  attribute.addUpdateRange(0, values);
  attribute.needsUpdate = true;
  geometry.setDrawRange(0, values / 3);
  const box = new Box3();
  if (prepared.bounds) {
    box.min.fromArray(prepared.bounds.minimum);
    box.max.fromArray(prepared.bounds.maximum);
  } else if (values > 0) {
    box.setFromArray(prepared.positions);
  }
  geometry.boundingBox = box;
  geometry.boundingSphere = box.isEmpty() ? new Sphere(new Vector3(), 0) : box.getBoundingSphere(new Sphere());
}
