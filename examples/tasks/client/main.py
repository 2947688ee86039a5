"""待辦清單, the worked example of docs/bundle-api.md.

The page (web/) and Python talk both ways:
- the page calls Python through window.korvalin.api (the Tasks object below);
- Python tells the page through Window.emit ("render", "version", "update",
  "confirm-close"), which the page hears with window.korvalin.on.
Closing the window with unsaved changes is refused until the user saves or
discards them. The list can be exported as text through a "save as" dialog,
and the window opens where and as large as the user last left it.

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


def data_folder():
    """The shell's data folder, found by its own rule."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Korvalin")


def data_file():
    """Where the list is kept."""
    return os.path.join(data_folder(), "example-tasks.json")


def window_file():
    """Where the window's last size and position are kept."""
    return os.path.join(data_folder(), "example-tasks-window.json")


def write_json(path, value):
    """Writes `value` whole or not at all: a crash mid-write keeps the old file."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)
    os.replace(temporary, path)


class Placement:
    """The window's size and position, remembered between starts.

    Only a normal window's geometry is kept: a maximised or full-screen
    window's size is the screen's, not the one the user chose.
    """

    DEFAULT = {"width": 520, "height": 560}

    def __init__(self, path):
        self._path = path
        self.geometry = dict(self.DEFAULT)
        try:
            with open(path, encoding="utf-8") as f:
                stored = json.load(f)
            if all(isinstance(stored.get(k), int) and stored[k] > 0 for k in ("width", "height")):
                self.geometry = {"width": stored["width"], "height": stored["height"]}
                if all(isinstance(stored.get(k), int) for k in ("x", "y")):
                    self.geometry.update(x=stored["x"], y=stored["y"])
        except (OSError, ValueError, AttributeError):
            pass  # no file yet, or one we cannot read: the default size, centred

    def follow(self, window):
        """Tracks the window's geometry while it is normal; writes it when it closes."""

        def resized(width, height):
            if window.state == "normal":
                self.geometry.update(width=width, height=height)

        def moved(x, y):
            if window.state == "normal":
                self.geometry.update(x=x, y=y)

        def closed():
            try:
                write_json(self._path, self.geometry)
            except OSError:
                log.exception("無法記住視窗的位置")

        window.on_resized(resized)
        window.on_moved(moved)
        window.on_closed(closed)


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
            write_json(self._path, self._items)
            self._saved = True
            return self._state()

    def export(self):
        """Asks where to, then writes the list as text; the path, or None when cancelled.

        The dialog waits for the user, which is fine here: each page call has
        a worker thread of its own.
        """
        path = self.window.save_file_dialog(
            title="匯出待辦清單", file_name="待辦清單.txt",
            filters=[("文字檔", ["*.txt"]), ("全部檔案", ["*"])])
        if path is None:
            return None
        with self._lock:
            lines = [("[x] " if item["done"] else "[ ] ") + item["text"] for item in self._items]
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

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
    placement = Placement(window_file())
    window = toolkit.create_window(TITLE, url="app://bundle/web/index.html",
                                   background_color="#F6F7F9", js_api=tasks,
                                   min_size=(360, 320), **placement.geometry)
    tasks.window = window
    placement.follow(window)

    def loaded():
        # Python -> page: the stored list and the versions, each time the
        # page has loaded (its handlers are in place by then).
        window.emit("render", tasks.list())
        window.emit("version", info.bundle_version)
        if tasks.ready_version:
            window.emit("update", tasks.ready_version)

    def closing():
        if not tasks.unsaved():
            return True
        window.emit("confirm-close")
        return False  # keep the window: the page now asks the user

    window.on_loaded(loaded)
    window.on_closing(closing)
    window.on_closed(lambda: log.info("待辦清單已關閉"))

    def ready(version):
        # The update-check thread; emit may be called from any thread.
        tasks.ready_version = version
        log.info("新版本 %s 已備妥，重新啟動即可使用", version)
        if os.environ.get("KORVALIN_DEMO_RESTART") == "1":
            # Only for ./dev demo, which has nobody to press the button.
            tasks.restart_to_update()
            return
        window.emit("update", version)

    info.mark_good()
    watch_for_updates(info, ready)
    return None
