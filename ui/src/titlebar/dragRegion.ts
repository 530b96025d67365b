// Which presses on the title bar move the window.

const INTERACTIVE = "button, input, select, textarea, [role=button], [role=combobox], .device-menu";

/** True when a press on the header should start dragging the window. */
export function startsDrag(event: { button: number; detail: number; target: EventTarget | null }): boolean {
  if (event.button !== 0 || event.detail !== 1) return false;
  const target = event.target;
  return target instanceof Element && target.closest(INTERACTIVE) === null;
}

/** True when a double click on the header should toggle maximise: outside the action area and its controls. */
export function togglesMaximize(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(`.titlebar-actions, ${INTERACTIVE}`) === null;
}
