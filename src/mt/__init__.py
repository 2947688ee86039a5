"""Small threading helpers for work that must not hold up the window."""

import logging
import threading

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
