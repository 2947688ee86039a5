// The page's side of the example. Calls to Python return promises; errors
// raised in Python arrive as rejected promises with the Python message.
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

// What Python calls through evaluate_js.
window.app = {
  render,
  showVersion: (version) => { $("version").textContent = "v" + version; },
  confirmClose: () => { $("confirm").hidden = false; return true; },
  showUpdate: (version) => {
    $("update-text").textContent = "有新版本 " + version;
    $("update").hidden = false;
  },
};
