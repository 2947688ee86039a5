"""The parts of the package that make the application show up in a desktop's
menu: the desktop entry, the AppStream description and the icon.

    desktop.py TREE [--svg ICON_SVG] --version VERSION --date YYYY-MM-DD

adds them to the relocatable folder TREE (see rules.py for where), with the
menu script that copies them into a user's menu. deb.py installs the same
entry, description and icons system-wide. The icon sizes are rendered from
the one drawing ICON_SVG (by default the application file's icon) with
rsvg-convert, so that every size shows the same picture.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rules  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MENU_SCRIPT_SOURCE = os.path.join(HERE, "desktop", rules.MENU_SCRIPT)


def desktop_entry(command):
    """The desktop entry that starts `command`, a program name found on PATH
    or an already quoted Exec value. The menu script rewrites Exec and
    TryExec for a folder anywhere."""
    return "\n".join([
        "[Desktop Entry]",
        "Type=Application",
        "Version=1.4",
        f"Name={rules.APPLICATION_NAME}",
        f"Comment={rules.APPLICATION_SUMMARY}",
        f"Exec={command}",
        f"TryExec={command}",
        f"Icon={rules.APPLICATION_ID}",
        "Terminal=false",
        "Categories=Utility;",
        "Keywords=korvalin;",
        "StartupNotify=true",
        f"StartupWMClass={rules.APPLICATION_ID}",
        "",
    ])


def metainfo(version, date):
    """The AppStream description of release `version` made on `date` (YYYY-MM-DD)."""
    app = escape(rules.APPLICATION_ID)
    paragraphs = "\n".join(f"    <p>{escape(p)}</p>" for p in rules.APPLICATION_DESCRIPTION)
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<component type="desktop-application">
  <id>{app}</id>
  <metadata_license>CC0-1.0</metadata_license>
  <project_license>LicenseRef-proprietary</project_license>
  <name>{escape(rules.APPLICATION_NAME)}</name>
  <summary>{escape(rules.APPLICATION_SUMMARY)}</summary>
  <description>
{paragraphs}
  </description>
  <launchable type="desktop-id">{app}.desktop</launchable>
  <developer_name>{escape(rules.APPLICATION_DEVELOPER)}</developer_name>
  <categories>
    <category>Utility</category>
  </categories>
  <provides>
    <binary>korvalin</binary>
  </provides>
  <content_rating type="oars-1.1"/>
  <releases>
    <release version="{escape(version)}" date="{escape(date)}"/>
  </releases>
</component>
"""


def render_icons(svg, root):
    """Writes the icon as root/hicolor/<N>x<N>/apps/<id>.png for every size,
    and the drawing itself as root/hicolor/scalable/apps/<id>.svg."""
    hicolor = os.path.join(root, "hicolor")
    for size in rules.ICON_SIZES:
        folder = os.path.join(hicolor, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size), "--format", "png",
                        "--output", os.path.join(folder, rules.APPLICATION_ID + ".png"), svg], check=True)
    folder = os.path.join(hicolor, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(svg, os.path.join(folder, rules.APPLICATION_ID + ".svg"))


def menu_script():
    """The menu script with the application's id, the executable's name and
    the package's entry and icon folders filled in, each quoted for the shell."""
    with open(MENU_SCRIPT_SOURCE, encoding="utf-8") as f:
        text = f.read()
    values = {"ID": rules.APPLICATION_ID, "EXECUTABLE": rules.EXECUTABLE,
              "DESKTOP": rules.DESKTOP, "ICONS": rules.ICONS}
    for name, value in values.items():
        text = text.replace(f"@{name}@", shlex.quote(value))
    left = re.search(r"@[A-Z_]+@", text)
    if left:
        raise SystemExit(f"desktop: {MENU_SCRIPT_SOURCE}: nothing to fill in for {left.group(0)}")
    return text


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.chmod(path, mode)


def add_to_folder(tree, svg, version, date):
    """Adds the entry, the description, the icons and the menu script to TREE."""
    render_icons(svg, os.path.join(tree, rules.ICONS))
    write(os.path.join(tree, rules.DESKTOP_ENTRY), desktop_entry("korvalin"))
    write(os.path.join(tree, rules.METAINFO), metainfo(version, date))
    write(os.path.join(tree, rules.MENU_SCRIPT), menu_script(), 0o755)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tree")
    parser.add_argument("--svg", default=rules.ICON_SVG)
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True)
    args = parser.parse_args()
    add_to_folder(os.path.abspath(args.tree), args.svg, args.version, args.date)


if __name__ == "__main__":
    main()
