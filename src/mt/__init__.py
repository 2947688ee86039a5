"""Small threading helpers for work that must not hold up the window."""

import logging
import threading
import time

log = logging.getLogger("mt")


def after_start(action):
    """Run `action` on a background thread; failures are logged, never raised."""

    def run():
        try:
            action()
        except Exception:
            log.exception("背景工作失敗")

    thread = threading.Thread(target=run, name="after-start")
    thread.start()
    return thread


# The start has just asked the update server, so the first background check
# waits a minute: asking again at once would only repeat that answer, while a
# minute later it catches a release published meanwhile or a start-time
# download that ran out of time.
FIRST_CHECK_AFTER = 60  # seconds after the start
CHECK_EVERY = 6 * 60 * 60  # seconds between background update checks


def watch_for_updates(info, on_ready, first=FIRST_CHECK_AFTER, every=CHECK_EVERY):
    """Check for an update `first` seconds from now and then every `every`
    seconds, on a daemon thread.

    Update.wait() blocks, so the check never runs on the GUI thread or on
    launch()'s thread. on_ready(version) is called on that thread whenever a
    release is ready; a failed check is logged and the next one still comes.
    """

    def run():
        time.sleep(first)
        while True:
            try:
                update = info.check_for_update()
                update.wait()
                if update.state == "ready":
                    on_ready(update.version)
                elif update.state == "failed":
                    log.warning("檢查更新失敗：%s", update.error)
            except Exception:
                log.exception("檢查更新失敗")
            time.sleep(every)

    thread = threading.Thread(target=run, name="update-check", daemon=True)
    thread.start()
    return thread
