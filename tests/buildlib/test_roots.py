"""Cached roots (their recipe, freshness and locks, with a stand-in mmdebstrap) and the mounts and
command of a root copy."""

import contextlib
import fcntl
import io
import os
import tempfile
import threading
import time
import unittest
from unittest import mock

from buildlib import package, roots
from buildlib.host import Failed

TRIXIE = ["deb http://deb.debian.org/debian trixie main",
          "deb http://deb.debian.org/debian trixie-updates main",
          "deb http://deb.debian.org/debian-security trixie-security main"]
# The recipe of an amd64 machine's trixie build root, as roots already cached hold it: a change to
# this text makes every cached root anew.
BUILD_ROOT_RECIPE = """mmdebstrap mmdebstrap 1.3.5
trixie
deb http://deb.debian.org/debian trixie main
deb http://deb.debian.org/debian trixie-updates main
deb http://deb.debian.org/debian-security trixie-security main
--variant=apt
--architectures=amd64,arm64,armhf
--dpkgopt=path-exclude=/usr/share/man/*
--dpkgopt=path-exclude=/usr/share/doc/*
--dpkgopt=path-exclude=/usr/share/locale/*
--include=build-essential,cmake,pkg-config,file,dpkg-dev,debhelper,libcurl4-openssl-dev,libssl-dev,\
nlohmann-json3-dev,libgtest-dev,python3,xz-utils,libnl-route-3-dev,libminiupnpc-dev,\
crossbuild-essential-arm64,libcurl4-openssl-dev:arm64,libssl-dev:arm64,libnl-route-3-dev:arm64,\
libminiupnpc-dev:arm64,pkgconf:arm64,crossbuild-essential-armhf,libcurl4-openssl-dev:armhf,libssl-dev:armhf,\
libnl-route-3-dev:armhf,libminiupnpc-dev:armhf,pkgconf:armhf"""
DAY = 86400

# Stands in for mmdebstrap: notes each call in $CALLS, makes the root (the argument ending in /root),
# and fails when $FAIL is set.
FAKE_MMDEBSTRAP = """#!/bin/sh
if [ "$1" = --version ]; then echo "mmdebstrap 9.9"; exit 0; fi
echo "$*" >>"$CALLS"
[ -z "$FAIL" ] || exit 1
for a; do case "$a" in /*/root) mkdir -p "$a/etc"; touch "$a/etc/made" ;; esac; done
"""


class Recipe(unittest.TestCase):
    def test_build_root_recipe_is_kept_byte_for_byte(self):
        name, release, *options = package.build_root_options("trixie", "amd64")
        self.assertEqual(name, "build-trixie-amd64")
        self.assertEqual(roots.recipe("mmdebstrap 1.3.5", release, TRIXIE, options), BUILD_ROOT_RECIPE)

    def test_age(self):
        now = 100 * DAY
        for age, old in [(0, False), (7 * DAY, False), (8 * DAY - 1, False), (8 * DAY, True), (30 * DAY, True)]:
            with self.subTest(days=age / DAY):
                self.assertEqual(roots.stale(now - age, now), old)

    def test_fresh(self):
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "recipe")
        self.assertFalse(roots.fresh(folder, "a\nb"), "no recipe yet")
        with open(path, "w") as f:
            f.write("a\nb\n")
        self.assertTrue(roots.fresh(folder, "a\nb"))
        self.assertFalse(roots.fresh(folder, "a\nc"), "another recipe")
        self.assertFalse(roots.fresh(folder, "a"), "a recipe that only begins the same")
        os.utime(path, (time.time() - 9 * DAY, time.time() - 9 * DAY))
        self.assertFalse(roots.fresh(folder, "a\nb"), "too old")

    def test_cache_folder(self):
        cases = [
            ({"ZONEPOINT_ROOTS": "/r", "XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/r"),
            ({"XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/x/zonepoint/roots"),
            ({"XDG_CACHE_HOME": "", "HOME": "/h"}, "/h/.cache/zonepoint/roots"),
            ({}, "/var/cache/.cache/zonepoint/roots"),
        ]
        for env, wanted in cases:
            with self.subTest(env=env):
                self.assertEqual(roots.cache(env), wanted)


class CachedRoot(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "mmdebstrap"), "w") as f:
            f.write(FAKE_MMDEBSTRAP)
        os.chmod(os.path.join(bin_dir, "mmdebstrap"), 0o755)
        self.calls = os.path.join(self.top, "calls")
        env = {"ZONEPOINT_ROOTS": os.path.join(self.top, "roots"), "CALLS": self.calls, "FAIL": "",
               "PATH": bin_dir + os.pathsep + os.environ["PATH"]}
        for patch in (mock.patch.dict(os.environ, env), mock.patch.object(roots._sources, "sources", lambda r: TRIXIE),
                      mock.patch.object(roots, "_held", {})):
            patch.start()
            self.addCleanup(patch.stop)
        self.addCleanup(self.release_locks)

    def release_locks(self):
        for lock in roots._held.values():
            lock.close()

    def made(self) -> int:
        if not os.path.exists(self.calls):
            return 0
        with open(self.calls) as f:
            return len(f.readlines())

    def root(self, *options):
        with contextlib.redirect_stderr(io.StringIO()):
            return roots.cached_root("r", "trixie", *options)

    def forget(self):
        """As a later run: this process holds no root."""
        self.release_locks()
        roots._held.clear()

    def test_made_once_then_reused(self):
        path = self.root("--variant=apt")
        self.assertEqual(path, os.path.join(self.top, "roots", "r", "root"))
        self.assertTrue(os.path.exists(os.path.join(path, "etc", "made")))
        with open(os.path.join(self.top, "roots", "r", "recipe")) as f:
            self.assertEqual(f.read(), "mmdebstrap mmdebstrap 9.9\ntrixie\n" + "\n".join(TRIXIE) + "\n--variant=apt\n")
        self.root("--variant=apt")
        self.forget()
        self.root("--variant=apt")
        self.assertEqual(self.made(), 1)

    def test_made_again_on_other_options_or_age(self):
        self.root("--variant=apt")
        self.forget()
        self.root("--variant=minbase")
        self.assertEqual(self.made(), 2)
        self.forget()
        recipe = os.path.join(self.top, "roots", "r", "recipe")
        os.utime(recipe, (time.time() - 8 * DAY, time.time() - 8 * DAY))
        self.root("--variant=minbase")
        self.assertEqual(self.made(), 3)

    def test_failure_leaves_no_root(self):
        os.environ["FAIL"] = "1"
        with self.assertRaises(Failed):
            self.root("--variant=apt")
        self.assertFalse(os.path.exists(os.path.join(self.top, "roots", "r")))

    def test_held_shared_until_released(self):
        self.root("--variant=apt")
        with open(os.path.join(self.top, "roots", "r.lock")) as other:
            fcntl.flock(other, fcntl.LOCK_SH | fcntl.LOCK_NB)  # other users share it
            fcntl.flock(other, fcntl.LOCK_UN)
            with self.assertRaises(BlockingIOError):  # nobody replaces it meanwhile
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.forget()
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_fresh_root_taken_while_others_hold_it(self):
        self.root("--variant=apt")
        self.forget()
        with open(os.path.join(self.top, "roots", "r.lock")) as other:
            fcntl.flock(other, fcntl.LOCK_SH)  # another run is using the root
            taken = threading.Thread(target=self.root, args=("--variant=apt",), daemon=True)
            taken.start()
            taken.join(timeout=60)
            self.assertFalse(taken.is_alive(), "waited for the other run to end")
        self.assertEqual(self.made(), 1)


class RootCopy(unittest.TestCase):
    def test_binds(self):
        cases = [
            ("/src:/in", ("/src", "/in", False)),
            ("/tmp/out:/out:ro", ("/tmp/out", "/out", True)),
        ]
        for given, wanted in cases:
            with self.subTest(given=given):
                self.assertEqual(roots.parse_bind(given), wanted)
        for given in ["/src", "/src:in", ":/in", "/src:/in:rw", "/src:/in:ro:x"]:
            with self.subTest(given=given), self.assertRaises(ValueError):
                roots.parse_bind(given)

    def test_mounts_in_order(self):
        self.assertEqual(roots.mounts("/m", ["/src:/src:ro", "/stage:/out"]), [
            ["mount", "-t", "proc", "proc", "/m/proc"],
            ["mount", "--rbind", "/dev", "/m/dev"],
            ["mount", "--bind", "/src", "/m/src"],
            ["mount", "-o", "remount,bind,ro", "/m/src"],
            ["mount", "--bind", "/stage", "/m/out"],
        ])

    def test_command_starts_from_a_clean_environment(self):
        self.assertEqual(roots.chroot_command("/m", ["A=1", "sh", "-c", "x"]),
                         ["chroot", "/m", "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                          "LC_ALL=C.UTF-8", "A=1", "sh", "-c", "x"])

    def test_command_line(self):
        self.assertEqual(roots.split_command_line(["--bind", "/a:/b", "--bind", "/c:/d:ro", "--", "true", "--"]),
                         (["/a:/b", "/c:/d:ro"], ["true", "--"]))
        for argv in [[], ["--"], ["--bind", "/a:/b", "true"], ["true"]]:
            with self.subTest(argv=argv), self.assertRaises(ValueError):
                roots.split_command_line(argv)


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/bin/sh"), "needs root")
class RootCopyAsRoot(unittest.TestCase):
    """A root copy of a tiny root (busybox-free: this machine's own /bin/sh and its libraries are bound in)."""

    def test_writes_are_thrown_away_and_binds_kept(self):
        for overlay in (True, False):
            with self.subTest(overlay=overlay):
                self.writes_are_thrown_away_and_binds_kept(overlay)

    def writes_are_thrown_away_and_binds_kept(self, overlay: bool):
        lower = tempfile.mkdtemp()
        for sub in ("proc", "dev", "usr", "etc"):
            os.makedirs(os.path.join(lower, sub))
        for name in ("bin", "lib", "lib64", "sbin"):
            os.symlink(f"usr/{name}", os.path.join(lower, name))
        out = tempfile.mkdtemp()
        status = roots.in_root_copy(lower, ["X=1", "/bin/sh", "-c",
                                            'echo "$X $HOME $PATH" >/out/said; touch /etc/gone; test -c /dev/null'],
                                    binds=["/usr:/usr:ro", f"{out}:/out"], overlay=overlay)
        self.assertEqual(status, 0)
        with open(os.path.join(out, "said")) as f:
            self.assertEqual(f.read(), "1 /root /usr/sbin:/usr/bin:/sbin:/bin\n")
        self.assertEqual(os.listdir(os.path.join(lower, "etc")), [])
        refused = roots.in_root_copy(lower, ["/bin/sh", "-c", "touch /usr/x 2>/dev/null"], binds=["/usr:/usr:ro"],
                                       overlay=overlay)
        self.assertEqual(refused, 1, "a bind made read-only")


if __name__ == "__main__":
    unittest.main()
