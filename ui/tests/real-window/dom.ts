// Acting on the page as a user does: controls are found by their role and
// accessible name (or the markers the views carry), and reached by pointer
// events at their centre and by key presses.

/** Waits until `probe` answers something other than null, undefined or false. */
export async function waitFor<T>(what: string, probe: () => T | null | undefined | false | Promise<T | null | undefined | false>, timeoutMs = 15_000): Promise<T> {
  const deadline = performance.now() + timeoutMs;
  let last: unknown = null;
  for (;;) {
    try {
      const value = await probe();
      if (value !== null && value !== undefined && value !== false) return value;
    } catch (error) {
      last = error;
    }
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ` (${String(last)})` : ""}`);
    await sleep(100);
  }
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Whether the element takes space on screen. */
export function visible(element: Element): boolean {
  return !element.closest("[hidden]") && element.getClientRects().length > 0;
}

/** Whether the element is visible and not hidden from assistive technology. */
export function shown(element: Element): boolean {
  return visible(element) && !element.closest("[aria-hidden=true], [inert]");
}

const IMPLICIT_ROLES: Record<string, string> = { BUTTON: "button", DIALOG: "dialog", SELECT: "combobox", TEXTAREA: "textbox", OUTPUT: "status", ASIDE: "complementary", UL: "list", OL: "list", LI: "listitem" };
const INPUT_ROLES: Record<string, string> = { checkbox: "checkbox", radio: "radio", range: "slider", number: "spinbutton", button: "button", submit: "button", file: "button" };

export function roleOf(element: Element): string | null {
  const explicit = element.getAttribute("role");
  if (explicit) return explicit.split(" ")[0]!;
  if (element instanceof HTMLInputElement) return INPUT_ROLES[element.type] ?? "textbox";
  if (element.tagName === "SECTION") return element.hasAttribute("aria-label") || element.hasAttribute("aria-labelledby") ? "region" : null;
  if (element.tagName === "A" && element.hasAttribute("href")) return "link";
  return IMPLICIT_ROLES[element.tagName] ?? null;
}

const text = (element: Element | null) => (element?.textContent ?? "").replace(/\s+/g, " ").trim();

/** A simplified accessible name: aria-labelledby, aria-label, the label of a field, else the text. */
export function nameOf(element: Element): string {
  const labelledBy = element.getAttribute("aria-labelledby");
  if (labelledBy) return labelledBy.split(/\s+/).map((id) => text(document.getElementById(id))).join(" ").trim();
  const label = element.getAttribute("aria-label");
  if (label) return label.trim();
  if (element instanceof HTMLInputElement || element instanceof HTMLSelectElement || element instanceof HTMLTextAreaElement) {
    const labels = element.labels ? Array.from(element.labels) : [];
    if (labels.length > 0) return labels.map((l) => text(l.querySelector(".field-label, span") ?? l)).join(" ").trim();
  }
  return text(element);
}

type NameMatch = string | RegExp;
const matches = (name: string, wanted: NameMatch) => (typeof wanted === "string" ? name === wanted : wanted.test(name));

/** Every shown element of the role (with the name, when given) under the scope. */
export function allByRole(role: string, name?: NameMatch, scope: ParentNode = document): HTMLElement[] {
  return Array.from(scope.querySelectorAll<HTMLElement>("*")).filter(
    (element) => roleOf(element) === role && shown(element) && (name === undefined || matches(nameOf(element), name)),
  );
}

/** The one shown element of the role and name; waits for it. */
export function byRole(role: string, name: NameMatch, scope: ParentNode = document, timeoutMs?: number): Promise<HTMLElement> {
  return waitFor(`${role} "${String(name)}"`, () => allByRole(role, name, scope)[0], timeoutMs);
}

/** The first visible element matching the selector; waits for it. */
export function bySelector<T extends Element = HTMLElement>(selector: string, scope: ParentNode = document, timeoutMs?: number): Promise<T> {
  return waitFor(selector, () => Array.from(scope.querySelectorAll<T>(selector)).find(visible), timeoutMs);
}

export interface Point {
  x: number;
  y: number;
}

export function centre(element: Element): Point {
  const box = element.getBoundingClientRect();
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
}

/** A point inside the element, given as shares of its width and height. */
export function within(element: Element, fx: number, fy: number): Point {
  const box = element.getBoundingClientRect();
  return { x: box.left + box.width * fx, y: box.top + box.height * fy };
}

// The mouse is pointer 1, as the engine numbers it, so pointer capture takes it.
const MOUSE = { pointerId: 1, pointerType: "mouse", isPrimary: true } as const;

function pointer(target: Element, type: string, at: Point, button: number, buttons: number) {
  const init = { bubbles: true, cancelable: true, composed: true, clientX: at.x, clientY: at.y, button, buttons, view: window };
  target.dispatchEvent(new PointerEvent(type, { ...init, ...MOUSE }));
}

function mouse(target: Element, type: string, at: Point, button: number, buttons: number, detail = 1) {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, composed: true, clientX: at.x, clientY: at.y, button, buttons, detail, view: window }));
}

const targetAt = (at: Point, fallback: Element) => document.elementFromPoint(at.x, at.y) ?? fallback;

/** Presses and releases the left (or right) button over the element, as a click. */
export function click(element: Element, at: Point = centre(element), options: { button?: "left" | "right" } = {}): void {
  const target = targetAt(at, element);
  const right = options.button === "right";
  const button = right ? 2 : 0;
  const held = right ? 2 : 1;
  // The pointer travels to the control first, as a hand on a mouse does.
  pointer(target, "pointerover", at, -1, 0);
  pointer(target, "pointermove", at, -1, 0);
  mouse(target, "mousemove", at, 0, 0);
  pointer(target, "pointerdown", at, button, held);
  mouse(target, "mousedown", at, button, held);
  if (target instanceof HTMLElement && !right) target.focus({ preventScroll: true });
  pointer(target, "pointerup", at, button, 0);
  mouse(target, "mouseup", at, button, 0);
  if (right) mouse(target, "contextmenu", at, button, 0);
  else mouse(target, "click", at, button, 0);
}

/** Several quick clicks, each a full press and release, with the click count rising. */
export function clicks(element: Element, count: number): void {
  const at = centre(element);
  for (let index = 1; index <= count; index++) {
    const target = targetAt(at, element);
    pointer(target, "pointerdown", at, 0, 1);
    mouse(target, "mousedown", at, 0, 1, index);
    pointer(target, "pointerup", at, 0, 0);
    mouse(target, "mouseup", at, 0, 0, index);
    mouse(target, "click", at, 0, 0, index);
  }
}

/** A left-button drag from one point to another in a few moves. */
export async function drag(element: Element, from: Point, to: Point, steps = 5): Promise<void> {
  const target = targetAt(from, element);
  pointer(target, "pointerdown", from, 0, 1);
  mouse(target, "mousedown", from, 0, 1);
  for (let step = 1; step <= steps; step++) {
    const at = { x: from.x + ((to.x - from.x) * step) / steps, y: from.y + ((to.y - from.y) * step) / steps };
    pointer(target, "pointermove", at, -1, 1);
    mouse(target, "mousemove", at, 0, 1);
    await sleep(20);
  }
  pointer(target, "pointerup", to, 0, 0);
  mouse(target, "mouseup", to, 0, 0);
}

/** One key press (down and up) on the element that has the focus, or the one given. */
export function press(key: string, target: Element = document.activeElement ?? document.body): void {
  const init = { key, code: key.length === 1 ? `Key${key.toUpperCase()}` : key, bubbles: true, cancelable: true, composed: true };
  target.dispatchEvent(new KeyboardEvent("keydown", init));
  target.dispatchEvent(new KeyboardEvent("keyup", init));
}

/**
 * Types a whole value into a field: the value set as the browser's own input
 * would set it (so React sees the change), then an input event.
 */
export function typeInto(field: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  field.focus({ preventScroll: true });
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, value);
  field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: value }));
  field.dispatchEvent(new Event("change", { bubbles: true }));
}

/** Opens a select by its accessible name and picks the option whose text matches. */
export async function choose(name: NameMatch, option: NameMatch, scope: ParentNode = document): Promise<void> {
  const trigger = await byRole("combobox", name, scope);
  click(trigger);
  const item = await byRole("option", option);
  click(item);
  await waitFor(`the select "${String(name)}" to close`, () => allByRole("listbox").length === 0);
}

/** Opens a collapsible section by the text of its heading button, if it is closed. */
export async function openSection(title: NameMatch, scope: ParentNode = document): Promise<void> {
  const heading = await byRole("button", title, scope);
  if (heading.getAttribute("aria-expanded") !== "true") click(heading);
  await waitFor(`section "${String(title)}" open`, () => heading.getAttribute("aria-expanded") === "true");
}

/** A shown button of that name once it is enabled; waits for both. */
export function button(name: NameMatch, scope: ParentNode = document, timeoutMs?: number): Promise<HTMLElement> {
  return waitFor(`an enabled button "${String(name)}"`, () => allByRole("button", name, scope).find((element) => !(element as HTMLButtonElement).disabled && element.getAttribute("aria-disabled") !== "true"), timeoutMs);
}

/** Sets a slider as dragging its thumb would: the value, then input and change events. */
export function slide(slider: HTMLInputElement, value: number): void {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(slider, String(value));
  slider.dispatchEvent(new Event("input", { bubbles: true }));
  slider.dispatchEvent(new Event("change", { bubbles: true }));
}
