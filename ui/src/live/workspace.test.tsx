import "../i18n/i18n";
import { act } from "react";
import { useReactHost } from "../testHost";
import { PreviewCard } from "./PreviewCard";
import { PreviewWorkspace, type Pane } from "./PreviewWorkspace";


const host = useReactHost();

function Broken(): never {
  throw new Error("pane blew up");
}

const card = (id: string, body: React.ReactNode = <p>{id}</p>): Pane => ({
  id,
  title: id,
  content: (
    <PreviewCard title={id} profile="640×400" status="streaming">
      {body}
    </PreviewCard>
  ),
});

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ left: 0, top: 0, width: 1000, height: 800, right: 1000, bottom: 800, x: 0, y: 0, toJSON: () => ({}) });
});
afterEach(() => vi.restoreAllMocks());

const pane = (id: string) => host.element.querySelector<HTMLElement>(`[data-pane="${id}"]`)!;
const place = (id: string) => {
  const style = pane(id).style;
  return [style.left, style.top, style.width, style.height];
};
function pointer(target: Element, type: string, clientX: number, clientY: number) {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, clientX, clientY }));
}

describe("PreviewWorkspace", () => {
  it("moves a pane by its header up to the edge, and a cancelled drag puts it back", async () => {
    await host.render(<PreviewWorkspace panes={[card("left"), card("right")]} focused={false} />);
    expect(place("left")).toEqual(["0%", "0%", "50%", "100%"]);
    const header = pane("left").querySelector("header")!;
    await act(async () => {
      pointer(header, "pointerdown", 100, 100);
      pointer(header, "pointermove", 900, 100);
      pointer(header, "pointerup", 900, 100);
    });
    expect(place("left")).toEqual(["50%", "0%", "50%", "100%"]);
    await act(async () => {
      pointer(header, "pointerdown", 600, 100);
      pointer(header, "pointermove", 700, 100);
    });
    expect(place("left")[0]).toBe("50%");
    await act(async () => {
      pointer(header, "pointermove", 100, 100);
    });
    expect(place("left")[0]).toBe("0%");
    await act(async () => pointer(header, "pointercancel", 100, 100));
    expect(place("left")[0]).toBe("50%");
  });

  it("resizes with the handle's arrow keys and draws a focused pane full size without a handle", async () => {
    await host.render(<PreviewWorkspace panes={[card("left"), card("right")]} focused={false} />);
    const handle = pane("right").querySelector<HTMLElement>("[role=separator]")!;
    expect(handle.getAttribute("aria-label")).toBe("Resize right");
    await act(async () => void handle.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true })));
    expect(place("right")[2]).toBe("48%");
    expect(handle.getAttribute("aria-valuenow")).toBe("48");
    await host.render(<PreviewWorkspace panes={[card("right")]} focused />);
    expect(place("right")).toEqual(["0%", "0%", "100%", "100%"]);
    expect(host.element.querySelector("[role=separator]")).toBeNull();
  });

  it("shows a crashed pane's fallback and keeps the others", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await host.render(<PreviewWorkspace panes={[card("left", <Broken />), card("right")]} focused={false} />);
    expect(pane("left").querySelector("[role=alert]")).not.toBeNull();
    expect(pane("right").textContent).toContain("right");
    expect(error.mock.calls.some((call) => call[0] === "preview pane crashed")).toBe(true);
  });

  it("shows the empty content instead of panes when given", async () => {
    await host.render(<PreviewWorkspace panes={[card("left")]} focused={false} empty={<p>nothing</p>} />);
    expect(host.element.textContent).toBe("nothing");
  });
});
