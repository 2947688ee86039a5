"""Entry point of the built-in bundle: the shell calls launch(toolkit, info)."""

import json
import logging

from client.version import VERSION
from common import html
from mt import after_start, watch_for_updates

log = logging.getLogger("client")

PRODUCT = "青梧羅盤"


def main_page(info):
    """The main window's page: product, versions, and the shell update when offered."""
    update = ""
    if info.shell_update_url:
        update = (
            "<p class='update'>有新版的外殼可以使用："
            f"<a id='shell-update' href='{html.attr(info.shell_update_url)}'>下載新版外殼</a></p>"
            # The shell hands a clicked web link to the browser by itself; the
            # bridge call does the same while saying what happened in the log.
            "<script>document.getElementById('shell-update').addEventListener('click', (e) => {"
            " e.preventDefault(); window.korvalin.api.open_shell_update(); });</script>"
        )
    return f"""<!doctype html>
<html lang="zh-Hant"><head><meta charset="utf-8">
<style>
body {{ margin:0; font:15px 'PingFang TC','Microsoft JhengHei',sans-serif;
       background:#F6F7F9; color:#1B1F24; }}
header {{ background:#0E1116; color:#D7DCE3; padding:18px 24px; }}
header h1 {{ margin:0; font-size:22px; }}
header span {{ color:#E8A33D; }}
main {{ padding:20px 24px; }}
dl {{ display:grid; grid-template-columns:max-content auto; gap:6px 16px; }}
dt {{ color:#5B6472; }}
.update {{ background:#FFF4E0; border:1px solid #E8A33D; padding:10px 12px; border-radius:6px; }}
#bundle-update[hidden] {{ display:none; }}
#bundle-update button {{ margin-left:12px; padding:6px 12px; border:0; border-radius:6px;
                         background:#E8A33D; color:#0E1116; font:inherit; cursor:pointer; }}
</style></head>
<body>
<header><h1>青梧<span>羅盤</span></h1></header>
<main>
<dl>
<dt>內容包版本</dt><dd id="bundle-version">{html.text(info.bundle_version)}</dd>
<dt>外殼版本</dt><dd id="shell-version">{int(info.shell_version)}</dd>
</dl>
{update}
<p class='update' id='bundle-update' hidden><span id='bundle-update-text'></span>
<button id='restart'>重新啟動以更新</button></p>
</main>
<script>
document.getElementById('restart').addEventListener('click', () => window.korvalin.api.restart());
window.showBundleUpdate = (version) => {{
  document.getElementById('bundle-update-text').textContent = '有新版本 ' + version;
  document.getElementById('bundle-update').hidden = false;
}};
</script>
</body></html>"""


class MainApi:
    """What the main window's page may ask of Python."""

    def __init__(self, toolkit, info):
        self._toolkit = toolkit
        self._info = info

    def open_shell_update(self):
        """Opens the shell download in the user's browser."""
        url = self._info.shell_update_url
        if not url:
            return False
        log.info("在瀏覽器開啟新版外殼下載：%s", url)
        self._toolkit.open_external(url)
        return True

    def restart(self):
        """Restarts the shell into the release that is ready (a bridge worker thread)."""
        log.info("重新啟動以使用新版本")
        self._info.restart()


def launch(toolkit, info):
    window = toolkit.create_window(PRODUCT, main_page(info), width=720, height=480,
                                   js_api=MainApi(toolkit, info))
    window.on_closed(lambda: log.info("主視窗已關閉"))

    def ready(version):
        # The update-check thread; evaluate_js waits for the page if it is
        # still loading.
        log.info("新版本 %s 已備妥，重新啟動即可使用", version)
        window.evaluate_js(f"window.showBundleUpdate({json.dumps(version)})")

    # The window exists and the page is handed over: this release works.
    after_start(info.mark_good)
    watch_for_updates(info, ready)
    log.info("%s %s 已啟動", PRODUCT, info.bundle_version)

    def shutdown():
        log.info("%s %s 正在結束", PRODUCT, VERSION)

    return shutdown
