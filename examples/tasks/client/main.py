"""待辦清單, the worked example of docs/bundle-api.md.

The page (web/) and Python talk both ways:
- the page calls Python through window.korvalin.api (the Tasks object below);
- Python updates the page through Window.evaluate_js (render, confirm_close).
Closing the window with unsaved changes is refused until the user saves or
discards them.
"""

import json
import logging
import os
import threading

log = logging.getLogger("client")

TITLE = "待辦清單"


def data_file():
    """Where the list is kept: the shell's data folder, found by its own rule."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Korvalin", "example-tasks.json")


class Tasks:
    """The js_api object: its public methods are what the page may call.

    Each call runs on a worker thread of its own, so the lock keeps the list
    consistent when the page sends several calls at once.
    """

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._items = []
        self._saved = True
        self.window = None
        try:
            with open(path, encoding="utf-8") as f:
                self._items = json.load(f)
        except (OSError, ValueError):
            self._items = []

    # Called from the page.
    def list(self):
        with self._lock:
            return self._state()

    def add(self, text):
        text = str(text).strip()
        if not text:
            raise ValueError("請輸入待辦事項")
        with self._lock:
            self._items.append({"text": text, "done": False})
            self._saved = False
            return self._state()

    def toggle(self, index):
        with self._lock:
            item = self._items[int(index)]
            item["done"] = not item["done"]
            self._saved = False
            return self._state()

    def save(self):
        with self._lock:
            os.makedirs(os.path.dirname(self._path), exist_ok=True)
            temporary = self._path + ".tmp"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(self._items, f, ensure_ascii=False)
            os.replace(temporary, self._path)
            self._saved = True
            return self._state()

    def save_and_close(self):
        self.save()
        self.window.destroy()  # destroy() closes without asking on_closing

    def discard_and_close(self):
        self.window.destroy()

    # Called by Python.
    def unsaved(self):
        with self._lock:
            return not self._saved

    def _state(self):
        return {"items": [dict(item) for item in self._items], "saved": self._saved}


def launch(toolkit, info):
    tasks = Tasks(data_file())
    window = toolkit.create_window(TITLE, url="app://bundle/web/index.html", width=520,
                                   height=560, background_color="#F6F7F9", js_api=tasks)
    tasks.window = window

    def loaded():
        # Python -> page: show the stored list and the versions as soon as the page is up.
        # (GUI thread: evaluate_js is safe here and returns once the page has answered.)
        window.evaluate_js(f"app.render({json.dumps(tasks.list())})")
        window.evaluate_js(f"app.showVersion({json.dumps(info.bundle_version)})")

    def closing():
        if not tasks.unsaved():
            return True
        window.evaluate_js("app.confirmClose()")
        return False  # keep the window: the page now asks the user

    window.on_loaded(loaded)
    window.on_closing(closing)
    window.on_closed(lambda: log.info("待辦清單已關閉"))
    info.mark_good()
    return None
