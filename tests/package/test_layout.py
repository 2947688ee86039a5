"""The package layout table (tools/package/layout.json) as the packaging tools
read it: every place stays inside the package folder, and every place but
the CA bundle inside its resources folder, which is compiled and checked as
a whole. Needs no package."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KORVALIN_SOURCE", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tools", "package"))
import rules  # noqa: E402

with open(rules.LAYOUT_FILE, encoding="utf-8") as _f:
    TABLE = json.load(_f)


class LayoutTable(unittest.TestCase):
    def load(self, table):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "layout.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(table, f)
            return rules.load_layout(path)

    def test_places_are_read_as_paths_of_this_system(self):
        places = self.load(TABLE)
        self.assertEqual(places["python_home"], os.path.join("resources", "python"))
        self.assertEqual(places["ca_bundle"], "cacert.pem")
        self.assertNotIn("_comment", places)
        self.assertEqual(rules.PYTHON_HOME, places["python_home"])

    def test_places_that_leave_their_folder_are_refused(self):
        plain = "must be a relative path of plain names"
        cases = [
            ("bundle", "../bundle", f'"bundle" {plain}'),
            ("bundle", "/opt/bundle", f'"bundle" {plain}'),
            ("python_home", "resources/../python", f'"python_home" {plain}'),
            ("python_home", "./resources/python", f'"python_home" {plain}'),
            ("icons", "resources//icons", f'"icons" {plain}'),
            ("desktop", "resources/desk top", f'"desktop" {plain}'),
            ("ca_bundle", "", f'"ca_bundle" {plain}'),
            ("licenses", 7, f'"licenses" {plain}'),
            ("bundle", "bundle", '"bundle" must lie inside'),
            ("icons", "resources", '"icons" must lie inside'),
            ("icons", "resources-icons/hicolor", '"icons" must lie inside'),
            # Moving the resources folder alone leaves the others outside it.
            ("resources", "res", '"bundle" must lie inside'),
        ]
        for key, value, reason in cases:
            with self.subTest(key=key, value=value):
                with self.assertRaises(SystemExit) as caught:
                    self.load({**TABLE, key: value})
                self.assertIn(reason, str(caught.exception))

    def test_a_missing_place_is_named(self):
        table = {key: value for key, value in TABLE.items() if key != "licenses"}
        with self.assertRaises(SystemExit) as caught:
            self.load(table)
        self.assertIn("no licenses", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
