import { BufferAttribute, BufferGeometry } from "three";
import { bufferCapacity, finiteBounds, fitCamera, START_POSITION } from "./cameraFit";
import { loadPositions } from "./geometry";
import { preparePositions } from "./prepare";
import { CloudViewModel, FOV_DEGREES } from "./viewModel";

function cloud(points: number, offset = 0): Float32Array {
  const values = new Float32Array(points * 3);
  for (let i = 0; i < points; i++) values.set([i * 0.01 + offset, (i % 7) * 0.01, 1 + (i % 5) * 0.02], i * 3);
  return values;
}

function rig() {
  const fits: unknown[] = [];
  const resets: number[] = [];
  const model = new CloudViewModel({ fit: (fit) => void fits.push(fit), reset: () => void resets.push(1) });
  model.setSession("5", 0);
  return { model, fits, resets };
}

describe("fit and rate", () => {
  it("draws 150 points without moving the camera; the first 200 fit once per session", () => {
    const { model, fits } = rig();
    model.drew("5", "1", preparePositions(cloud(150)));
    expect(fits).toHaveLength(0);
    model.drew("5", "2", preparePositions(cloud(200)));
    model.drew("5", "3", preparePositions(cloud(300)));
    expect(fits).toHaveLength(1);
    model.setSession("6", 0);
    model.moved();
    model.drew("6", "1", preparePositions(cloud(300)));
    expect(fits).toHaveLength(1);
  });

  it("resets to the last positions, keeps them over an all-NaN cloud, and returns to the start without any", () => {
    const { model, fits, resets } = rig();
    model.resetView();
    expect([fits.length, resets.length]).toEqual([0, 1]);
    model.moved();
    model.drew("5", "1", preparePositions(cloud(10, 2)));
    model.drew("5", "2", preparePositions(new Float32Array([NaN, 0, 0, 0, Infinity, 0])));
    model.resetView();
    expect(fits).toEqual([fitCamera(finiteBounds(preparePositions(cloud(10, 2)).positions)!, FOV_DEGREES)]);
    expect(model.userMoved).toBe(false);
  });

  it("measures the rate per tick, 0.0 while paused, and starts over with a new session", () => {
    const { model } = rig();
    for (const id of ["1", "2", "2", "3"]) model.drew("5", id, preparePositions(cloud(3)));
    expect(model.tick(1000, false)).toBe("3.0");
    model.drew("5", "4", preparePositions(cloud(3)));
    expect(model.tick(3000, false)).toBe("0.5");
    model.drew("5", "5", preparePositions(cloud(3)));
    expect(model.tick(4000, true)).toBe("0.0");
    model.setSession("6", 4000);
    expect([model.rate, model.lastPositions, model.userMoved]).toEqual([null, null, false]);
    model.drew("6", "5", preparePositions(cloud(3)));
    expect(model.tick(5000, false)).toBe("1.0");
  });

  it("fits the box's centre from the (0, -0.55, -1) side at a distance from the field of view", () => {
    const fit = fitCamera({ minimum: [-1, -1, 1], maximum: [1, 1, 3] }, 55);
    const radius = Math.sqrt(3);
    const distance = (radius / Math.sin((55 * Math.PI) / 360)) * 1.25;
    expect(fit.target).toEqual([0, 0, 2]);
    expect(Math.hypot(...fit.position.map((value, c) => value - fit.target[c]))).toBeCloseTo(distance);
    const unit = Math.hypot(0, 0.55, 1);
    fit.position.forEach((value, c) => expect((value - fit.target[c]) / distance).toBeCloseTo([0, -0.55, -1][c] / unit));
    expect([fit.near, fit.far]).toEqual([Math.max(0.001, distance / 1000), Math.max(100, distance + 4 * radius)]);
    expect(fitCamera({ minimum: [0, 0, 0], maximum: [0, 0, 0] }, 55).position[2]).toBeLessThan(0);
    expect(START_POSITION).toEqual([0, -1.2, -1.5]);
  });
});

describe("the position buffer", () => {
  it.each([
    [0, 0, 3],
    [0, 30, 30],
    [30, 30, 30],
    [30, 12, 30],
    [30, 33, 60],
    [30, 90, 90],
  ])("with capacity %i and %i values holds %i", (current, values, capacity) => {
    expect(bufferCapacity(current, values)).toBe(capacity);
  });

  it("reuses the buffer while it holds the points and uploads only the filled range", () => {
    const geometry = new BufferGeometry();
    loadPositions(geometry, preparePositions(cloud(10)));
    const first = geometry.getAttribute("position") as BufferAttribute;
    expect(first.array.length).toBe(30);
    loadPositions(geometry, preparePositions(cloud(4)));
    expect(geometry.getAttribute("position")).toBe(first);
    expect(first.updateRanges).toEqual([{ start: 0, count: 12 }]);
    expect(geometry.drawRange.count).toBe(4);
    const disposed = vi.fn();
    geometry.addEventListener("dispose", disposed);
    loadPositions(geometry, preparePositions(cloud(11)));
    const grown = geometry.getAttribute("position") as BufferAttribute;
    expect([grown === first, grown.array.length, disposed.mock.calls.length]).toEqual([false, 60, 1]);
    expect(geometry.boundingBox!.max.x).toBeCloseTo(0);
    expect(geometry.boundingBox!.min.x).toBeCloseTo(-0.1);
  });
});
