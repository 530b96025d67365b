// The page's file dialogs through the application's answerer: dialog.open,
// dialog.save and the chooser of an <input type=file>, answered with the
// files the host was told to choose (or a cancel), on the main thread or a
// pool thread. The host records what each dialog asked.

async function requests(lq) {
  return lq.invoke("dialog_requests");
}

// A file input in a fixed place, clicked by the host as the X server's user:
// WebKit opens a file chooser only on a user's gesture.
async function clickFileInput(lq, input) {
  const box = input.getBoundingClientRect();
  const settled = new Promise((resolve) => {
    input.addEventListener("change", () => resolve("change"), { once: true });
    input.addEventListener("cancel", () => resolve("cancel"), { once: true });
  });
  await lq.invoke("click", { x: box.left + box.width / 2, y: box.top + box.height / 2 });
  return settled;
}

function fileInput(attributes) {
  const input = document.createElement("input");
  input.type = "file";
  for (const [name, value] of Object.entries(attributes)) input.setAttribute(name, value);
  Object.assign(input.style, { position: "fixed", left: "40px", top: "40px", width: "240px", height: "60px", zIndex: 10 });
  document.body.appendChild(input);
  return input;
}

export async function dialogChecks(lq, check, within) {
  await check("dialog.open answers through the application's answerer", async () => {
    const paths = await lq.invoke("script_dialog", { answer: ["a.txt", "b.txt"], pool: false });
    const chosen = await lq.dialog.open({ multiple: true, title: "Pick two", filters: [{ name: "Text", extensions: ["txt"] }] });
    const [asked] = await requests(lq);
    const ok = JSON.stringify(chosen) === JSON.stringify(paths) && asked.kind === "open" && asked.multiple === true &&
      asked.title === "Pick two" && asked.filters.length === 1 && asked.filters[0].name === "Text" &&
      asked.filters[0].extensions.join() === "txt" &&
      asked.window === "main" && asked.scripted === true;
    return ok || { chosen, asked };
  });
  await check("dialog.save answered from a pool thread", async () => {
    const [path] = await lq.invoke("script_dialog", { answer: ["cloud.ply"], pool: true });
    const chosen = await within(lq.dialog.save({ defaultPath: "cloud.ply", multiple: true, title: "Export" }), 5000);
    const [asked] = await requests(lq);
    const ok = chosen === path && asked.kind === "save" && asked.multiple === false && asked.defaultPath === "cloud.ply";
    return ok || { chosen, asked };
  });
  await check("a cancelled or unscripted dialog resolves null", async () => {
    await lq.invoke("script_dialog", { answer: null, pool: false });
    const cancelled = await lq.dialog.save({});
    const unscripted = await within(lq.dialog.open({}), 5000);
    const asked = await requests(lq);
    return (cancelled === null && unscripted === null && asked.length === 2 && asked[0].scripted === true &&
      asked[1].scripted === false) || { cancelled, unscripted, asked };
  });
  await check("a file input gets the chosen files", async () => {
    const input = fileInput({ multiple: "", accept: "text/plain" });
    await lq.invoke("script_dialog", { answer: ["a.txt", "b.txt"], pool: true });
    const event = await within(clickFileInput(lq, input), 10000);
    const texts = await Promise.all([...input.files].map((file) => file.text()));
    const [asked] = await requests(lq);
    input.remove();
    const ok = event === "change" && texts.join(",") === "a.txt,b.txt" && asked.kind === "file-input" &&
      asked.multiple === true && asked.mimeTypes.includes("text/plain");
    return ok || { event, texts, asked };
  });
  await check("a cancelled file input chooses nothing", async () => {
    const input = fileInput({});
    await lq.invoke("script_dialog", { answer: null, pool: false });
    const event = await within(clickFileInput(lq, input), 10000);
    const [asked] = await requests(lq);
    input.remove();
    return (event === "cancel" && input.files.length === 0 && asked.kind === "file-input" && asked.scripted) ||
      { event, files: input.files.length, asked };
  });
}
