import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Button, cn, Hint, RootErrorBoundary } from "./index";
import { applyLanguage } from "../i18n/language";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  await applyLanguage("en");
});

const render = (node: React.ReactNode) => act(async () => root.render(node));

describe("cn", () => {
  it.each([
    [["px-3", "px-2"], "px-2"],
    [["h-9 px-3", false, undefined, "h-7"], "px-3 h-7"],
    [["bg-primary", { "bg-card": true, hidden: false }], "bg-card"],
    [[["text-xs", ["font-semibold"]], "text-sm"], "font-semibold text-sm"],
    [["rounded-md", "p-0", "px-2"], "rounded-md p-0 px-2"],
    [["px-2", "p-0"], "p-0"],
  ])("merges %j into %s", (inputs, expected) => {
    expect(cn(...(inputs as Parameters<typeof cn>))).toBe(expected);
  });
});

describe("Button", () => {
  it("does not submit a surrounding form unless asked to", async () => {
    const submitted = vi.fn((event: SubmitEvent) => event.preventDefault());
    await render(
      <form onSubmit={(event) => submitted(event.nativeEvent as SubmitEvent)}>
        <Button>plain</Button>
        <Button type="submit">submit</Button>
      </form>,
    );
    const [plain, submit] = host.querySelectorAll("button");
    expect(plain.type).toBe("button");
    await act(async () => plain.click());
    expect(submitted).not.toHaveBeenCalled();
    await act(async () => submit.click());
    expect(submitted).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{}, ["bg-primary", "h-9", "min-h-9", "px-3"], []],
    [{ variant: "secondary" }, ["border-border", "bg-card"], ["bg-primary"]],
    [{ variant: "ghost" }, ["text-muted-foreground", "hover:bg-accent"], ["bg-primary"]],
    [{ variant: "danger" }, ["bg-destructive", "text-white"], ["bg-primary"]],
    [{ size: "icon" }, ["size-9", "p-0", "shrink-0"], ["px-3", "h-9"]],
    [{ size: "compact" }, ["h-7", "min-h-7", "px-2"], ["h-9", "min-h-9", "px-3"]],
    [{ className: "h-12 bg-card" }, ["h-12", "bg-card"], ["h-9", "bg-primary"]],
  ] as const)("with %j has its classes and loses the overridden ones", async (props, present, absent) => {
    await render(<Button {...props}>x</Button>);
    const classes = host.querySelector("button")!.className.split(" ");
    for (const name of present) expect(classes).toContain(name);
    for (const name of absent) expect(classes).not.toContain(name);
  });

  it("passes other attributes through", async () => {
    await render(
      <Button disabled aria-label="Stop" data-testid="b">
        x
      </Button>,
    );
    const button = host.querySelector("button")!;
    expect(button.disabled).toBe(true);
    expect(button.getAttribute("aria-label")).toBe("Stop");
    expect(button.dataset.testid).toBe("b");
  });
});

describe("Hint", () => {
  it("is a round button named by its label with an info icon", async () => {
    await render(<Hint label="About auto range" content="Fits the range" />);
    const button = host.querySelector("button.hint")!;
    expect(button.getAttribute("type")).toBe("button");
    expect(button.getAttribute("aria-label")).toBe("About auto range");
    expect(button.querySelector("svg")).not.toBeNull();
  });
});

describe("RootErrorBoundary", () => {
  function Broken(): never {
    throw new Error("view exploded");
  }

  it("shows the tree while it renders", async () => {
    await render(
      <RootErrorBoundary>
        <p>fine</p>
      </RootErrorBoundary>,
    );
    expect(host.textContent).toBe("fine");
  });

  it.each([
    ["en", "Pelvaron could not start", "Try again"],
    ["zh-CN", "Pelvaron 无法启动", "重试"],
  ] as const)("replaces a failed tree with the error card in %s", async (language, title, retry) => {
    await applyLanguage(language);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const onRetry = vi.fn();
    await render(
      <RootErrorBoundary onRetry={onRetry}>
        <div>
          <Broken />
        </div>
      </RootErrorBoundary>,
    );
    expect(host.querySelector(".eyebrow")?.textContent).toBe("UI_RENDER_ERROR");
    expect(host.querySelector("h1")?.textContent).toBe(title);
    const button = host.querySelector("button")!;
    expect(button.textContent).toBe(retry);
    await act(async () => button.click());
    expect(onRetry).toHaveBeenCalledTimes(1);
    expect(errors.mock.calls.some(([first, error]) => first === "Pelvaron render failed" && (error as Error).message === "view exploded")).toBe(true);
    errors.mockRestore();
  });
});
