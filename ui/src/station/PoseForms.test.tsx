import { act } from "react";
import { useReactHost } from "../testHost";
import { PoseForms } from "./PoseForms";
import type { CommandOutcome, PoseRow } from "./station-client";

const host = useReactHost();
const $ = (selector: string) => host.element.querySelector<HTMLElement>(selector);
const click = (selector: string) => act(async () => $(selector)!.click());

const row = (movement: string, pose: string): PoseRow => ({ label: `${movement}/${pose}`, movement, pose, cells: [], status: "", running: false });
const rows = [row("cal", "p2"), row("cal", "p1"), row("cal-2", "p1")];

async function mount(reply: CommandOutcome = { ok: true }) {
  const send = vi.fn(async (_name: string, _args: Record<string, unknown>) => reply);
  const clone = vi.fn(async (_args: Record<string, unknown>) => reply);
  await host.render(<PoseForms rows={rows} busy={false} send={send} clone={clone} />);
  return { send, clone };
}

afterEach(() => host.unmount());

describe("pose forms", () => {
  it("adds a group under the template's free default name", async () => {
    const { clone } = await mount();
    await click('[data-form-open="group"]');
    expect(($('[role="dialog"] input') as HTMLInputElement).value).toBe("cal-3");
    await click('[data-form-submit="group"]');
    expect(clone).toHaveBeenCalledWith({ source: "cal", name: "cal-3" });
    expect($('[role="dialog"]')).toBeNull();
  });

  it("needs a name for a pose and keeps a refusal in the form", async () => {
    const { send } = await mount({ ok: false, error: "cal/p9 already exists" });
    await click('[data-form-open="pose"]');
    expect(($('[data-form-submit="pose"]') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      const box = $('[role="dialog"] input') as HTMLInputElement;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(box, " p9 ");
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click('[data-form-submit="pose"]');
    expect(send).toHaveBeenCalledWith("add_pose", { movement: "cal", pose: "p9", from: "p2" });
    expect($('[role="dialog"]')!.textContent).toContain("cal/p9 already exists");
  });
});
