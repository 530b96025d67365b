import "../i18n/i18n";
import { act } from "react";
import type { DiagnosticEntry } from "../api/schemas";
import { applyLanguage } from "../i18n/language";
import { useReactHost } from "../testHost";
import { LogsPanel, type LogsPanelProps } from "./LogsPanel";
import { filterLogs, logTone } from "./logTone";

// The first render pulls in the whole control set; a loaded machine can take seconds.

const reactHost = useReactHost();
let host: HTMLDivElement;
beforeEach(() => {
  host = reactHost.element;
});

function entry(id: string, severity: DiagnosticEntry["severity"], fields: Partial<DiagnosticEntry> = {}): DiagnosticEntry {
  return { id, timestamp: "2026-12-13T10:00:00Z", severity, subsystem: "sdk", code: `CODE_${id}`, summaryKey: "logs.sdkReady", raw: `raw ${id}`, ...fields };
}

const INFOS = [entry("1", "info"), entry("2", "info"), entry("3", "error"), entry("4", "info"), entry("5", "warning")];

function panel(overrides: Partial<LogsPanelProps> = {}) {
  const props: LogsPanelProps = { logs: INFOS, open: true, setOpen: vi.fn(), onClear: vi.fn(), onExport: vi.fn(), exporting: false, ...overrides };
  return props;
}
const render = (props: LogsPanelProps) => reactHost.render(<LogsPanel {...props} />);
const button = (label: string) => host.querySelector<HTMLButtonElement>(`[aria-label="${label}"]`)!;
const lines = () => [...host.querySelectorAll(".log-line")];

describe("logs panel", () => {
  it.each([
    [[entry("1", "info")], "info"],
    [[entry("1", "info"), entry("2", "warning")], "warning"],
    [INFOS, "error"],
    [[], "info"],
  ] as const)("takes its tone from the worst entry, whatever the filter shows", (logs, tone) => {
    expect(logTone(logs)).toBe(tone);
  });

  it.each([
    ["all", ["1", "2", "3", "4", "5"]],
    ["info", ["1", "2", "4"]],
    ["warning", ["5"]],
    ["error", ["3"]],
  ] as const)("the filter %s keeps %j", (filter, ids) => {
    expect(filterLogs(INFOS, filter).map((item) => item.id)).toEqual(ids);
  });

  it("shows every entry's fields as text, an unknown summary key as the key, repeated ids each", async () => {
    const logs = [
      entry("1", "error", { raw: "<b>x</b>", code: "<i>C</i>", summaryKey: "logs.notAKey", subsystem: "webview" }),
      entry("1", "info"),
    ];
    await render(panel({ logs }));
    expect(host.querySelector("b, i")).toBeNull();
    expect(lines().map((line) => [...line.children].map((child) => child.textContent))).toEqual([
      ["2026-12-13T10:00:00Z", "ERROR", "<i>C</i>", "logs.notAKey", "<b>x</b>"],
      ["2026-12-13T10:00:00Z", "INFO", "CODE_1", "Camera SDK connected", "raw 1"],
    ]);
    expect(host.querySelector("[data-tone]")!.getAttribute("data-tone")).toBe("error");
  });

  it.each([
    ["en", 1, "1 event"],
    ["en", 2, "2 events"],
    ["zh-CN", 1, "1 条事件"],
    ["zh-CN", 2, "2 条事件"],
  ] as const)("in %s counts %i entries as %s", async (language, count, text) => {
    await applyLanguage(language);
    await render(panel({ logs: INFOS.slice(0, count) }));
    expect(host.querySelector(".diagnostics__toggle")!.textContent).toContain(text);
  });

  it.each([
    [{ logs: [] }, true, true],
    [{ exporting: true }, false, true],
    [{}, false, false],
  ])("with %j clear disabled %s and export disabled %s", async (overrides, clearDisabled, exportDisabled) => {
    const props = panel(overrides);
    await render(props);
    expect([button("Clear").disabled, button("Export logs").disabled]).toEqual([clearDisabled, exportDisabled]);
    await act(async () => {
      button("Clear").click();
      button("Export logs").click();
    });
    expect([vi.mocked(props.onClear).mock.calls.length, vi.mocked(props.onExport).mock.calls.length]).toEqual([clearDisabled ? 0 : 1, exportDisabled ? 0 : 1]);
  });

  it("toggles through setOpen and keeps the closed body out of reach", async () => {
    const props = panel({ open: false });
    await render(props);
    const toggle = host.querySelector<HTMLButtonElement>(".diagnostics__toggle")!;
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    const body = toggle.closest("section")!.lastElementChild as HTMLElement;
    expect(body.hasAttribute("inert")).toBe(true);
    expect(body.getAttribute("aria-hidden")).toBe("true");
    expect(body.querySelector("[tabindex='0']")).toBeNull();
    await act(async () => toggle.click());
    expect(props.setOpen).toHaveBeenCalledWith(true);
    await render({ ...props, open: true });
    expect(body.hasAttribute("inert")).toBe(false);
  });

  it("says so when no entry matches", async () => {
    await render(panel({ logs: [] }));
    expect(host.textContent).toContain("No diagnostic events match this filter.");
  });
});
