import { defaultLayout, keyResize, layoutKey, minimumSize, moveRect, resizeRect, resolveLayout } from "./paneLayout";

describe("pane layout", () => {
  it.each([
    [["left"], { left: { x: 0, y: 0, width: 1, height: 1 } }],
    [["right", "pseudoColor"], { pseudoColor: { x: 0, y: 0, width: 0.5, height: 1 }, right: { x: 0.5, y: 0, width: 0.5, height: 1 } }],
    [
      ["right", "left", "pseudoColor"],
      { pseudoColor: { x: 0, y: 0, width: 1, height: 0.5 }, left: { x: 0, y: 0.5, width: 0.5, height: 0.5 }, right: { x: 0.5, y: 0.5, width: 0.5, height: 0.5 } },
    ],
    [
      ["right", "left", "pseudoColor", "pointCloud"],
      {
        pointCloud: { x: 0, y: 0, width: 0.5, height: 0.5 },
        pseudoColor: { x: 0.5, y: 0, width: 0.5, height: 0.5 },
        left: { x: 0, y: 0.5, width: 0.5, height: 0.5 },
        right: { x: 0.5, y: 0.5, width: 0.5, height: 0.5 },
      },
    ],
  ])("lays out %j by default", (ids, expected) => {
    expect(defaultLayout(ids)).toEqual(expected);
  });

  it("brings a four-pane user layout back after a pane is hidden and shown", () => {
    const four = ["pointCloud", "pseudoColor", "left", "right"];
    const kept = { [layoutKey(four)]: { ...defaultLayout(four), left: { x: 0.1, y: 0.2, width: 0.3, height: 0.3 } } };
    const three = four.slice(0, 3);
    expect(resolveLayout(three, kept[layoutKey(three)])).toEqual(defaultLayout(three));
    expect(resolveLayout(four, kept[layoutKey([...four].reverse())]).left).toEqual({ x: 0.1, y: 0.2, width: 0.3, height: 0.3 });
  });

  it.each([
    [{ dx: 0.9, dy: 0 }, { x: 0.5, y: 0 }],
    [{ dx: -0.9, dy: 0.9 }, { x: 0, y: 0.5 }],
    [{ dx: 0.1, dy: 0.1 }, { x: 0.35, y: 0.1 }],
  ])("moves by %j to %j, inside the area", ({ dx, dy }, expected) => {
    expect(moveRect({ x: 0.25, y: 0, width: 0.5, height: 0.5 }, dx, dy)).toMatchObject(expected);
  });

  it.each([
    // area px, drag px → width px, height px
    [[1000, 800], [-900, -900], [220, 160]],
    [[1000, 800], [900, 900], [500, 400]],
    [[200, 100], [-500, -500], [100, 50]],
  ])("a pointer resize in a %j px area by %j px ends at %j px", ([areaWidth, areaHeight], [dx, dy], [width, height]) => {
    const start = { x: 0.5, y: 0.5, width: 0.5, height: 0.5 };
    const rect = resizeRect(start, dx / areaWidth, dy / areaHeight, minimumSize(areaWidth, areaHeight));
    expect([rect.width * areaWidth, rect.height * areaHeight].map(Math.round)).toEqual([width, height]);
  });

  it("resizes by 0.02 with the arrow keys, not under 0.2", () => {
    const start = { x: 0, y: 0, width: 0.21, height: 0.5 };
    expect(keyResize(start, "ArrowRight")?.width).toBeCloseTo(0.23);
    expect(keyResize(start, "ArrowDown")?.height).toBeCloseTo(0.52);
    expect(keyResize(start, "ArrowUp")?.height).toBeCloseTo(0.48);
    expect(keyResize(start, "ArrowLeft")?.width).toBeCloseTo(0.2);
    expect(keyResize({ ...start, width: 0.2 }, "ArrowLeft")?.width).toBeCloseTo(0.2);
    expect(keyResize(start, "Enter")).toBeNull();
  });
});
