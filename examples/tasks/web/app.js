// The page's side of the example. Calls to Python return promises; errors
// raised in Python arrive as rejected promises with the Python message.
// Python tells the page through events (Window.emit), heard with
// window.korvalin.on; window.korvalin is there before this script runs.
const api = window.korvalin.api;
const $ = (id) => document.getElementById(id);

function render(state) {
  const list = $("items");
  list.replaceChildren(...state.items.map((item, index) => {
    const row = document.createElement("li");
    row.textContent = item.text;
    row.className = item.done ? "done" : "";
    row.addEventListener("click", () => api.toggle(index).then(render, showError));
    return row;
  }));
  $("status").textContent = state.saved ? "已儲存" : "有未儲存的變更";
}

function showError(error) {
  $("error").textContent = error.message;
  $("error").hidden = false;
}

$("new").addEventListener("submit", async (event) => {
  event.preventDefault();
  $("error").hidden = true;
  try {
    render(await api.add($("text").value));
    $("text").value = "";
  } catch (error) {
    showError(error);
  }
});
$("save").addEventListener("click", () => api.save().then(render, showError));
$("save-close").addEventListener("click", () => api.save_and_close().catch(showError));
$("discard-close").addEventListener("click", () => api.discard_and_close().catch(showError));
$("restart").addEventListener("click", () => api.restart_to_update().catch(showError));
$("stay").addEventListener("click", () => { $("confirm").hidden = true; });
$("export").addEventListener("click", async () => {
  try {
    const path = await api.export();
    if (path) $("status").textContent = "已匯出到 " + path;
  } catch (error) {
    showError(error);
  }
});

// What Python tells the page.
window.korvalin.on("render", render);
window.korvalin.on("version", (version) => { $("version").textContent = "v" + version; });
window.korvalin.on("confirm-close", () => { $("confirm").hidden = false; });
window.korvalin.on("update", (version) => {
  $("update-text").textContent = "有新版本 " + version;
  $("update").hidden = false;
});
