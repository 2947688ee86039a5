// Menus on real GTK windows that openbox manages, through the bundle API:
// shortcuts pressed on the keyboard, items clicked with the pointer, a bar
// replaced and removed, as X delivers them. Each test runs on a display of
// its own, so the keyboard and the pointer are the test's alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <pybind11/embed.h>

#include "python_scripts.h"
#include "shell/toolkit/toolkit.h"
#include "toolkit_test_support.h"

namespace {

namespace py = pybind11;
using shell::toolkit::WindowId;
using shell::toolkit::WindowSpec;
using toolkit_test::Watchdog;

// Helpers every script may use, beside the polling ones. The page records
// every key it receives (but a modifier's own); `hit(name)` is a menu callback that records its name and its thread; keys
// and clicks go through xdotool (the X test extension), as a person's would.
constexpr const char* PRELUDE = R"py(
import json, os, subprocess, threading, time
import korvalin_toolkit as tk

PAGE = """<!doctype html><meta charset="utf-8"><body style="margin:0"><p>menus</p><script>
window.keys = [];
document.addEventListener("keydown", (e) => {
  if (!["Control", "Shift", "Alt", "Meta"].includes(e.key))
    keys.push((e.ctrlKey ? "C-" : "") + (e.shiftKey ? "S-" : "") + e.key);
}, true);
</script>"""

def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()

def x_id(name):
    return until(lambda: xdotool("search", "--name", "^" + title(name) + "$"), "window " + name)[0]

hits = []
hits_lock = threading.Lock()
def hit(name):
    def record():
        with hits_lock:
            hits.append((name, threading.current_thread().name))
    return record
def hit_names():
    with hits_lock:
        return [name for name, _ in hits]

def page_keys(w):
    try:
        return w.evaluate_js("window.keys") or []
    except tk.JavascriptError:
        return []

def open_focused(name):
    w = tk.create_window(title(name), PAGE, 420, 320)
    xid = x_id(name)
    until(lambda: w.evaluate_js("Array.isArray(window.keys)"), "the page of " + name)
    w.focus()
    until(lambda: xdotool("getactivewindow") == [xid], "focus on " + name)
    return w, xid

def press(w, keys, control):
    """Presses `keys`, then the plain key `control`, and waits until the
    page has that one: every event of `keys` has been handled by then."""
    before = len(page_keys(w))
    xdotool("key", keys, control)
    until(lambda: control in page_keys(w)[before:], "the page receiving " + control)
    return page_keys(w)[before:]
)py";

class MenusOnScreen : public toolkit_test::BundleApiOnScreen {
 protected:
  // Runs a Python script (with the polling helpers and PRELUDE) on the boot thread beside the GUI
  // loop, behind a keeper window that holds the loop; its RESULT, or the
  // Python error's text. Every window closes afterwards.
  std::string run_python(const std::string& script) {
    Watchdog guard("run_python()", 240);
    std::string outcome;
    py::gil_scoped_release release;
    const WindowId keeper = tk->create_window(WindowSpec{.title = "keeper", .html = "<p>k</p>"});
    tk->run([&] {
      {
        py::gil_scoped_acquire gil;
        outcome =
            toolkit_test::run_script(std::string(toolkit_test::PY_POLLING) + PRELUDE + script);
      }
      tk->destroy_all();
      static_cast<void>(keeper);
    });
    return outcome;
  }
};

// Each shortcut runs its item once, on a bridge worker, and the page never
// sees it; the same keys without the modifier reach the page and run
// nothing.
TEST_F(MenusOnScreen, ShortcutsRunTheirItemOnceAndPlainKeysReachThePage) {
  EXPECT_EQ(run_python(R"py(
w, xid = open_focused("shortcuts")
w.set_menu([
    ("檔案", [("開啟", hit("open"), "Ctrl+O"), None, ("另存", hit("save"), "Ctrl+Shift+S")]),
    ("說明", [("關於", [("版本", hit("about"), "F1")])]),
])
steps = [
    ("ctrl+o", "x", ["open"]),
    ("o", "x", ["open"]),
    ("ctrl+shift+s", "x", ["open", "save"]),
    ("s", "x", ["open", "save"]),
    ("shift+s", "x", ["open", "save"]),
    ("F1", "x", ["open", "save", "about"]),
    ("ctrl+p", "x", ["open", "save", "about"]),
]
seen = []
for keys, control, expected in steps:
    seen += press(w, keys, control)
    until(lambda: hit_names() == expected, keys + " giving " + str(expected))
assert seen == ["x", "o", "x", "x", "s", "x", "S-S", "x", "x", "C-p", "x"], seen
assert {thread for _, thread in hits} == {"bridge"}, hits
RESULT = hit_names()
)py"),
            "['open', 'save', 'about']");
}

// What X says of the GTK menu windows on show (override-redirect windows
// typed as a drop-down menu): their root geometry. Run with the system's
// Python, which has python3-xlib.
constexpr const char* POPUPS = R"py(
import json
from Xlib import X, display
d = display.Display()
root = d.screen().root
kind = d.intern_atom("_NET_WM_WINDOW_TYPE")
menu = {d.intern_atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"), d.intern_atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")}
found = []
for w in root.query_tree().children:
    attributes = w.get_attributes()
    if not attributes.override_redirect or attributes.map_state != X.IsViewable:
        continue
    types = w.get_full_property(kind, X.AnyPropertyType)
    if types and menu & set(types.value):
        g = w.get_geometry()
        found.append([g.x, g.y, g.width, g.height])
print(json.dumps(found))
)py";

// An item picked with the pointer: a click on the bar's title opens the
// menu, a click on its only item runs it once, and the menu closes.
TEST_F(MenusOnScreen, AnItemClickedWithThePointerRuns) {
  EXPECT_EQ(run_python(std::string("POPUPS = ") + "r'''" + POPUPS + "'''\n" + R"py(
def popups():
    out = subprocess.run(["/usr/bin/python3", "-c", POPUPS], capture_output=True, text=True)
    return json.loads(out.stdout or "[]")

w, xid = open_focused("pointer")
height = until(lambda: w.size, "a size")[1]
w.set_menu([("工具", [("點我", hit("clicked"))])])
bar = until(lambda: height - w.evaluate_js("window.innerHeight"), "the bar taking room")
xdotool("mousemove", "--window", xid, "12", str(bar // 2), "click", "1")
x, y, width, tall = until(popups, "the menu opening")[0]
xdotool("mousemove", str(x + width // 2), str(y + tall // 2), "click", "1")
until(lambda: hit_names() == ["clicked"], "the item running")
until(lambda: popups() == [], "the menu closing")
RESULT = hits
)py"),
            "[('clicked', 'bridge')]");
}

// set_menu(None) gives the page its room back and ends the shortcuts; a
// replaced bar's shortcuts are gone and the new one's run. A key that is no
// shortcut reaches the page: the positive control that it was pressed.
TEST_F(MenusOnScreen, RemovingOrReplacingTheBarEndsItsShortcuts) {
  EXPECT_EQ(run_python(R"py(
w, xid = open_focused("replace")
height = until(lambda: w.size, "a size")[1]
until(lambda: w.evaluate_js("window.innerHeight") == height, "the page filling the window")
w.set_menu([("檔案", [("開啟", hit("open"), "Ctrl+O")])])
until(lambda: w.evaluate_js("window.innerHeight") < height, "the bar taking room")
assert press(w, "ctrl+o", "x") == ["x"]
until(lambda: hit_names() == ["open"], "open")

w.set_menu([("檔案", [("新增", hit("new"), "Ctrl+N")])])
assert press(w, "ctrl+o", "x") == ["C-o", "x"]
assert press(w, "ctrl+n", "x") == ["x"]
until(lambda: hit_names() == ["open", "new"], "new")

w.set_menu(None)
until(lambda: w.evaluate_js("window.innerHeight") == height, "the page taking the room back")
assert w.size[1] == height, w.size
assert press(w, "ctrl+n", "x") == ["C-n", "x"]
assert press(w, "ctrl+o", "x") == ["C-o", "x"]
RESULT = hit_names()
)py"),
            "['open', 'new']");
}

}  // namespace

// A drag source of the test's own: a GTK window that offers text/uri-list
// for the files it is given, and prints how its drag ended. Run with the
// system's Python, which has PyGObject.
constexpr const char* DRAG_SOURCE = R"py(
import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gtk, Gdk
uris = sys.argv[2:]
w = Gtk.Window(title=sys.argv[1])
w.set_default_size(160, 160)
box = Gtk.EventBox()
w.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                    Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
def ended(result):
    print(result, flush=True)
    Gtk.main_quit()
box.connect("drag-failed", lambda *_: ended("failed") or True)
box.connect("drag-end", lambda *_: GLib.idle_add(ended, "ended"))
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
)py";

// Files dragged from another program reach on_files_dropped as absolute
// paths, on the GUI thread; without a subscriber the drop is taken all the
// same and the page stays where it was.
TEST_F(MenusOnScreen, FilesDroppedFromAnotherProgramReachTheCallbackNotThePage) {
  EXPECT_EQ(run_python(std::string("DRAG_SOURCE = r'''") + DRAG_SOURCE + "'''\n" + R"py(
import urllib.parse
def drag(target_xid, paths):
    uris = ["file://" + urllib.parse.quote(p) for p in paths]
    source = subprocess.Popen(["/usr/bin/python3", "-c", DRAG_SOURCE, title("source"), *uris],
                              stdout=subprocess.PIPE, text=True)
    sid = x_id("source")
    xdotool("windowmove", "--sync", sid, "20", "20")
    xdotool("windowmove", "--sync", target_xid, "400", "100")
    xdotool("mousemove", "--window", sid, "80", "80", "mousedown", "1")
    for step in range(1, 21):
        xdotool("mousemove", "--window", sid, str(80 + step * 25), str(80 + step * 10))
        time.sleep(0.05)  # pace the drag as a hand does; nothing is asserted on it
    xdotool("mousemove", "--window", target_xid, "200", "150")
    time.sleep(0.2)
    xdotool("mousemove", "--window", target_xid, "210", "160")
    time.sleep(0.2)
    xdotool("mouseup", "1")
    out, _ = source.communicate(timeout=30)
    return out.strip()

got = []
w, xid = open_focused("drop")
w.on_files_dropped(lambda paths: got.append((threading.get_ident(), paths)))
paths = ["/tmp/a b.txt", "/tmp/檔案.txt"]
ended = drag(xid, paths)
until(lambda: got, "the drop reaching the callback")
# On the GUI thread, where on_resized runs too.
gui = []
w.on_resized(lambda *_: gui.append(threading.get_ident()))
w.resize(440, 330)
until(lambda: gui, "a resize")
assert got == [(gui[0], paths)], (got, gui)

plain, plain_xid = open_focused("plain drop")
href = plain.evaluate_js("location.href")
ended_plain = drag(plain_xid, ["/tmp/c.txt"])
RESULT = [ended, got[0][1], ended_plain, plain.evaluate_js("location.href") == href]
)py"),
            "['ended', ['/tmp/a b.txt', '/tmp/檔案.txt'], 'ended', True]");
}
