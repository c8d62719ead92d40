"""The image root's file selection, on a small tree of extracted packages: links followed inside it,
the closure of needed libraries, the owner of each file, the CA bundle and the status records."""

import os
import stat
import tempfile
import unittest

from buildlib import image
from buildlib.host import Failed

LIBS = "/usr/lib/x86_64-linux-gnu"
# The extracted packages: path to its content, or ("->", link target).
TREE = {
    "/usr/bin/prog": "elf prog",
    "/usr/bin/helper": "elf helper",
    f"{LIBS}/libfoo.so.1": ("->", "libfoo.so.1.2"),
    f"{LIBS}/libfoo.so.1.2": "elf foo",
    "/usr/lib/libbar.so.0": ("->", f"{LIBS}/bar/../libbar.so.0.9"),  # absolute: a path of the tree
    f"{LIBS}/libbar.so.0.9": "elf bar",
    f"{LIBS}/libc.so.6": "elf c",
    f"{LIBS}/libunused.so.1": "elf unused",
    f"{LIBS}/libloop.so.1": ("->", "libloop.so.2"),
    f"{LIBS}/libloop.so.2": ("->", "libloop.so.1"),
}
# What each ELF file of the tree names as NEEDED.
NEEDED = {
    "prog": ["libfoo.so.1", "libc.so.6"],
    "helper": ["libbar.so.0"],
    "foo": ["libbar.so.0", "libc.so.6"],
    "bar": ["libc.so.6"],
    "c": [],
}
OWNERS = {"/usr/bin/prog": "prog", "/usr/bin/helper": "prog", f"{LIBS}/libfoo.so.1": "libfoo1",
          f"{LIBS}/libfoo.so.1.2": "libfoo1",
          "/usr/lib/libbar.so.0": "libbar-compat", f"{LIBS}/libbar.so.0.9": "libbar0",
          f"{LIBS}/libc.so.6": "libc6", f"{LIBS}/libunused.so.1": "libunused1"}


def make_tree(top: str, tree: dict) -> None:
    for path, what in tree.items():
        os.makedirs(os.path.dirname(top + path), exist_ok=True)
        if isinstance(what, tuple):
            os.symlink(what[1], top + path)
        else:
            with open(top + path, "w") as f:
                f.write(what)


def needed(path: str) -> list:
    with open(path) as f:
        return NEEDED[f.read().split()[1]]


class Assembly(unittest.TestCase):
    def setUp(self):
        self.src, self.img = tempfile.mkdtemp(), tempfile.mkdtemp()
        make_tree(self.src, TREE)
        self.assembly = image.Assembly("amd64", self.src, self.img, dict(OWNERS), needed)

    def files(self) -> dict:
        """IMG as path: ("->", target) for links, else the file's mode."""
        found = {}
        for top, dirs, names in os.walk(self.img):
            for name in dirs + names:
                path = os.path.join(top, name)
                inside = path[len(self.img):]
                if os.path.islink(path):
                    found[inside] = ("->", os.readlink(path))
                elif os.path.isfile(path):
                    found[inside] = stat.S_IMODE(os.stat(path).st_mode)
        return found

    def test_resolved_inside_the_tree(self):
        cases = [
            ("/usr/bin/prog", "/usr/bin/prog"),
            (f"{LIBS}/libfoo.so.1", f"{LIBS}/libfoo.so.1.2"),
            ("/usr/lib/libbar.so.0", f"{LIBS}/libbar.so.0.9"),
            ("/usr/lib/none", "/usr/lib/none"),
        ]
        for path, wanted in cases:
            with self.subTest(path=path):
                self.assertEqual(self.assembly.resolved(path), wanted)

    def test_programs_and_their_closure(self):
        self.assembly.place("/usr/bin/prog", 0o755)
        self.assembly.place_closure(["/usr/bin/prog", "/usr/bin/helper"])
        self.assertEqual(self.files(), {
            "/usr/bin/prog": 0o755,
            f"{LIBS}/libfoo.so.1": ("->", "libfoo.so.1.2"),
            f"{LIBS}/libfoo.so.1.2": 0o644,
            "/usr/lib/libbar.so.0": ("->", f"{LIBS}/bar/../libbar.so.0.9"),
            f"{LIBS}/libbar.so.0.9": 0o644,
            f"{LIBS}/libc.so.6": 0o644,
        })
        self.assertEqual(self.assembly.used, {"prog", "libfoo1", "libbar-compat", "libbar0", "libc6"})

    def test_each_failure_names_what(self):
        cases = [
            ("a loop", lambda a: a.place(f"{LIBS}/libloop.so.1"), "a loop of links at"),
            ("no owner", lambda a: (a.owners.pop(f"{LIBS}/libc.so.6"), a.place(f"{LIBS}/libc.so.6")),
             f"no package holds {LIBS}/libc.so.6"),
            ("a library nowhere", lambda a: (NEEDED.__setitem__("c", ["libgone.so.1"]),
                                             a.place_closure(["/usr/bin/prog"])), "needs libgone.so.1"),
        ]
        self.addCleanup(NEEDED.__setitem__, "c", [])
        for name, act, said in cases:
            with self.subTest(name), self.assertRaises(Failed) as failed:
                act(image.Assembly("amd64", self.src, tempfile.mkdtemp(), dict(OWNERS), needed))
            self.assertIn(said, failed.exception.why)


class Records(unittest.TestCase):
    def test_paths_of_a_listing(self):
        listing = ("drwxr-xr-x root/root         0 2025-01-01 00:00 ./\n"
                   "-rw-r--r-- root/root      1234 2025-01-01 00:00 ./usr/lib/libx.so.1.0\n"
                   "lrwxrwxrwx root/root         0 2025-01-01 00:00 ./usr/lib/libx.so.1 -> libx.so.1.0\n")
        self.assertEqual(image.paths_in(listing), ["/", "/usr/lib/libx.so.1.0", "/usr/lib/libx.so.1"])

    def test_ca_bundle_in_name_order_each_line_ended(self):
        top = tempfile.mkdtemp()
        make_tree(top, {"/mozilla/b.crt": "B\n", "/mozilla/a.crt": "A", "/mozilla/B.crt": "upper\n",
                        "/mozilla/readme": "not a certificate", "/local/z.crt": ""})
        self.assertEqual(image.ca_bundle(top), b"upper\nA\nB\n")  # local/z.crt is empty

    def test_status_record(self):
        fields = "Package: libx1\nVersion: 1.0\nDescription: x\n more x\n"
        self.assertEqual(image.status_record("libx1", fields, has_source=False),
                         "Package: libx1\nStatus: install ok installed\nSource: libx1\n"
                         "Version: 1.0\nDescription: x\n more x\n")
        self.assertEqual(image.status_record("libx1", "Package: libx1\nSource: x\n", has_source=True),
                         "Package: libx1\nStatus: install ok installed\nSource: x\n")


if __name__ == "__main__":
    unittest.main()
