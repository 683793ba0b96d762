"""Builds the Debian package from a configured build tree with chosen extension ids and inspects
it with dpkg-deb: control fields, the exact file list with modes, the manifests' content, the
conffiles, and that the packaged program runs.

usage: test_deb.py <build dir> <version>"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD_DIR = Path(sys.argv[1]) if len(sys.argv) > 2 else None
VERSION = sys.argv[2] if len(sys.argv) > 2 else None
HOST = "com.qapdun.qaplyxbe"
HOST_PATH = "/usr/lib/qaplyxbe/qaplyxbe"
LICENSE = "/usr/share/doc/qaplyxbe/LICENSE"
# The link that puts `qaplyxbe --diagnose` on the PATH, and what it names.
PATH_LINK = ("/usr/bin/qaplyxbe", "../lib/qaplyxbe/qaplyxbe")
SOURCE_ROOT = Path(__file__).resolve().parents[2]
CHROME_IDS = ["iakipkopcpkdjmoanpnobhpcfiaiikol", "abcdefghijklmnopabcdefghijklmnop"]
FIREFOX_IDS = ["qaplyxbe@qapdun.example"]
CHROMIUM_MANIFESTS = [f"/etc/chromium/native-messaging-hosts/{HOST}.json",
                      f"/etc/opt/chrome/native-messaging-hosts/{HOST}.json",
                      f"/etc/opt/edge/native-messaging-hosts/{HOST}.json"]
FIREFOX_MANIFESTS = [f"/usr/lib/mozilla/native-messaging-hosts/{HOST}.json"]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


class DebPackageTest(unittest.TestCase):
    def setUp(self):
        self.links = {}
        self._tmp = tempfile.TemporaryDirectory(prefix="qapdeb-")
        self.out = Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def cpack(self, chrome_ids, firefox_ids):
        variables = f"QAP_CHROME_IDS={','.join(chrome_ids)};QAP_FIREFOX_IDS={','.join(firefox_ids)}"
        return run("cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"),
                   "-B", str(self.out), "-D", f"CPACK_CUSTOM_INSTALL_VARIABLES={variables}")

    def build(self, chrome_ids, firefox_ids):
        result = self.cpack(chrome_ids, firefox_ids)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        debs = list(self.out.glob("*.deb"))
        self.assertEqual(len(debs), 1, debs)
        return debs[0]

    def files(self, deb):
        """Regular files of the package as {path: mode and owner}."""
        listing = run("dpkg-deb", "-c", str(deb))
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {}
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            if mode.startswith("-"):
                files[path.removeprefix(".")] = f"{mode} {owner}"
            elif mode.startswith("l"):
                link, target = path.split(" -> ")
                self.links[link.removeprefix(".")] = target
        return files

    def test_package_with_ids_for_both_families(self):
        deb = self.build(CHROME_IDS, FIREFOX_IDS)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(deb.name, f"qaplyxbe_{VERSION}_{arch}.deb")

        info = run("dpkg-deb", "-I", str(deb)).stdout
        fields = dict(re.findall(r"^ ([A-Za-z-]+): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "qaplyxbe")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], arch)
        self.assertIn("<", fields["Maintainer"])
        self.assertIn("libc6", fields["Depends"])  # found by dpkg-shlibdeps, not written by hand

        files = self.files(deb)
        expected = {HOST_PATH: "-rwxr-xr-x root/root", LICENSE: "-rw-r--r-- root/root"}
        expected.update({m: "-rw-r--r-- root/root" for m in CHROMIUM_MANIFESTS + FIREFOX_MANIFESTS})
        self.assertEqual(files, expected)
        self.assertEqual(self.links, dict([PATH_LINK]))

        root = self.out / "root"
        self.assertEqual(run("dpkg-deb", "-x", str(deb), str(root)).returncode, 0)
        for path in CHROMIUM_MANIFESTS + FIREFOX_MANIFESTS:
            with self.subTest(manifest=path):
                m = json.loads((root / path.lstrip("/")).read_text())
                self.assertEqual((m["name"], m["path"], m["type"]), (HOST, HOST_PATH, "stdio"))
                if path in FIREFOX_MANIFESTS:
                    self.assertEqual(m["allowed_extensions"], FIREFOX_IDS)
                else:
                    self.assertEqual(m["allowed_origins"],
                                     [f"chrome-extension://{i}/" for i in CHROME_IDS])

        control = self.out / "control"
        self.assertEqual(run("dpkg-deb", "-e", str(deb), str(control)).returncode, 0)
        self.assertEqual((control / "conffiles").read_text().split(), CHROMIUM_MANIFESTS)

        # "--testx" makes the host exit at once without reading its input: the packaged program
        # starts on this system with the libraries the package depends on.
        workdir = self.out / "cwd"
        workdir.mkdir()
        for program in (HOST_PATH, PATH_LINK[0]):
            ran = run(str(root / program.lstrip("/")), "--testx", cwd=workdir, stdin=subprocess.DEVNULL)
            self.assertEqual(ran.returncode, 0, f"{program}: {ran.stderr}")
        self.assertEqual((root / LICENSE.lstrip("/")).read_bytes(), (SOURCE_ROOT / "LICENSE").read_bytes())

    def test_family_without_ids_gets_no_manifests(self):
        files = self.files(self.build([], FIREFOX_IDS))
        self.assertEqual(sorted(files), sorted([HOST_PATH, LICENSE] + FIREFOX_MANIFESTS))

    def test_invalid_id_fails_the_package(self):
        result = self.cpack(["not-an-extension-id"], FIREFOX_IDS)
        self.assertNotEqual(result.returncode, 0)
        output = " ".join((result.stdout + result.stderr).split())  # CMake wraps its messages
        self.assertIn("refusing Chromium extension id 'not-an-extension-id'", output)
        self.assertEqual(list(self.out.glob("*.deb")), [])


if __name__ == "__main__":
    if BUILD_DIR is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
