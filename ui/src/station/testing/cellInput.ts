// Driving a pose-table cell the way the page's events reach it, for tests of
// the table alone and of the whole station screen.
import { act } from "react";

export const typeInto = (box: HTMLInputElement, value: string) =>
  act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(box, value);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });

/** Enter in the cell, or leaving it; outside act, so the caller decides when React renders. */
export function actOnCell(box: HTMLInputElement, action: "Enter" | "leave"): void {
  box.dispatchEvent(action === "Enter" ? new KeyboardEvent("keydown", { key: "Enter", bubbles: true }) : new FocusEvent("focusout", { bubbles: true }));
}

/**
 * Lets a command's answer arrive, then does `then`: once React has drawn the
 * answer, or five microtask turns after it, before React renders again.
 */
export async function afterAnswer(answer: () => void, then: () => void, timing: "drawn" | "undrawn"): Promise<void> {
  if (timing === "drawn") {
    await act(async () => answer());
    await act(async () => then());
    return;
  }
  await act(async () => {
    answer();
    for (let turn = 0; turn < 5; turn += 1) await Promise.resolve();
    then();
  });
}
