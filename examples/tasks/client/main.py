"""待辦清單, the worked example of docs/bundle-api.md.

The page (web/) and Python talk both ways:
- the page calls Python through window.korvalin.api (the Tasks object below);
- Python updates the page through Window.evaluate_js (render, confirm_close).
Closing the window with unsaved changes is refused until the user saves or
discards them.

It also looks for a newer release in the background, a minute after the
start and then every six hours; when one is ready, the page offers "有新版本 X"
with a button that restarts into it.
"""

import json
import logging
import os
import threading
import time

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
        self.info = None
        self.ready_version = None  # a newer release installed and waiting for a restart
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

    def restart_to_update(self):
        # restart() closes the window without asking on_closing: keep the
        # user's changes first.
        self.save()
        self.info.restart()

    # Called by Python.
    def unsaved(self):
        with self._lock:
            return not self._saved

    def _state(self):
        return {"items": [dict(item) for item in self._items], "saved": self._saved}


# The start has just asked the update server, so the first background check
# waits a minute: asking again at once would only repeat that answer, while a
# minute later it catches a release published meanwhile or a start-time
# download that ran out of time.
FIRST_CHECK_AFTER = 60  # seconds after launch()
CHECK_EVERY = 6 * 60 * 60  # seconds between background update checks


def watch_for_updates(info, on_ready):
    """Checks for an update FIRST_CHECK_AFTER seconds after the start and then
    every CHECK_EVERY seconds, on a daemon thread of its own: Update.wait()
    blocks, so it never runs on the GUI thread or on launch()'s thread.
    on_ready(version) is called on that thread each time a release is ready.
    """

    def run():
        time.sleep(FIRST_CHECK_AFTER)
        while True:
            try:
                update = info.check_for_update()
                update.wait()
                if update.state == "ready":
                    on_ready(update.version)
                elif update.state == "failed":
                    log.warning("檢查更新失敗：%s", update.error)
            except Exception:  # one failed check must not end the checking
                log.exception("檢查更新失敗")
            time.sleep(CHECK_EVERY)

    threading.Thread(target=run, name="update-check", daemon=True).start()


def launch(toolkit, info):
    tasks = Tasks(data_file())
    tasks.info = info
    window = toolkit.create_window(TITLE, url="app://bundle/web/index.html", width=520,
                                   height=560, background_color="#F6F7F9", js_api=tasks)
    tasks.window = window

    def loaded():
        # Python -> page: show the stored list and the versions as soon as the page is up.
        # (GUI thread: evaluate_js is safe here and returns once the page has answered.)
        window.evaluate_js(f"app.render({json.dumps(tasks.list())})")
        window.evaluate_js(f"app.showVersion({json.dumps(info.bundle_version)})")
        if tasks.ready_version:
            window.evaluate_js(f"app.showUpdate({json.dumps(tasks.ready_version)})")

    def closing():
        if not tasks.unsaved():
            return True
        window.evaluate_js("app.confirmClose()")
        return False  # keep the window: the page now asks the user

    window.on_loaded(loaded)
    window.on_closing(closing)
    window.on_closed(lambda: log.info("待辦清單已關閉"))

    def ready(version):
        # The update-check thread; evaluate_js may be called from any thread.
        tasks.ready_version = version
        log.info("新版本 %s 已備妥，重新啟動即可使用", version)
        if os.environ.get("KORVALIN_DEMO_RESTART") == "1":
            # Only for ./dev demo, which has nobody to press the button.
            tasks.restart_to_update()
            return
        window.evaluate_js(f"app.showUpdate({json.dumps(version)})")

    info.mark_good()
    watch_for_updates(info, ready)
    return None
