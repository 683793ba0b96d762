"""Builds the RPM package from a configured build tree with chosen extension ids and reads it back
with rpm: header fields, the exact file list with modes, which files are config files, the
requirements rpm worked out from the program, the manifests' content, and that the packaged
program runs.

usage: test_rpm.py <build dir> <version>"""

import json
import platform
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
FIREFOX_IDS = ["qaplyxbe@qapdun.example", "{8a5f3c1e-2b4d-4e6f-9a0b-1c2d3e4f5a6b}"]
# The folders Fedora's browsers read system-wide manifests from.
CHROMIUM_MANIFESTS = [f"/etc/chromium/native-messaging-hosts/{HOST}.json",
                      f"/etc/opt/chrome/native-messaging-hosts/{HOST}.json",
                      f"/etc/opt/edge/native-messaging-hosts/{HOST}.json"]
FIREFOX_MANIFESTS = [f"/usr/lib64/mozilla/native-messaging-hosts/{HOST}.json",
                     f"/usr/lib/mozilla/native-messaging-hosts/{HOST}.json"]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


class RpmPackageTest(unittest.TestCase):
    def setUp(self):
        self.links = {}
        self._tmp = tempfile.TemporaryDirectory(prefix="qaprpm-")
        self.out = Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def cpack(self, chrome_ids, firefox_ids):
        variables = f"QAP_CHROME_IDS={','.join(chrome_ids)};QAP_FIREFOX_IDS={','.join(firefox_ids)}"
        return run("cpack", "-G", "RPM", "--config", str(BUILD_DIR / "CPackConfig.cmake"),
                   "-B", str(self.out), "-D", f"CPACK_CUSTOM_INSTALL_VARIABLES={variables}")

    def build(self, chrome_ids, firefox_ids):
        result = self.cpack(chrome_ids, firefox_ids)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rpms = list(self.out.glob("*.rpm"))
        self.assertEqual(len(rpms), 1, rpms)
        return rpms[0]

    def query(self, rpm, *options):
        result = run("rpm", "-qp", *options, str(rpm))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def files(self, rpm):
        """Regular files of the package as {path: mode and owner}."""
        files = {}
        for line in self.query(rpm, "-lv").splitlines():
            mode, _links, owner, group, *_rest = line.split()
            if mode.startswith("-"):
                files[line.split()[-1]] = f"{mode} {owner}/{group}"
            elif mode.startswith("l"):
                link, target = line.split(" -> ")
                self.links[link.split()[-1]] = target
        return files

    def test_package_with_ids_for_both_families(self):
        rpm = self.build(CHROME_IDS, FIREFOX_IDS)
        arch = platform.machine()
        self.assertEqual(rpm.name, f"qaplyxbe-{VERSION}-1.{arch}.rpm")

        fields = dict(re.findall(r"^(\w[\w ]*?)\s*: (.*)$", self.query(rpm, "-i"), re.M))
        self.assertEqual((fields["Name"], fields["Version"], fields["Architecture"]), ("qaplyxbe", VERSION, arch))
        self.assertIn("native-messaging host", fields["Summary"])
        self.assertNotIn("Relocations", fields)  # the manifests name the program by its path

        expected = {HOST_PATH: "-rwxr-xr-x root/root", LICENSE: "-rw-r--r-- root/root"}
        expected.update({m: "-rw-r--r-- root/root" for m in CHROMIUM_MANIFESTS + FIREFOX_MANIFESTS})
        self.assertEqual(self.files(rpm), expected)
        self.assertEqual(self.links, dict([PATH_LINK]))
        # Every manifest is a config file that an upgrade leaves alone once edited ("cn": config,
        # noreplace); the program is not, and the licence is documentation ("d").
        flags = dict(line.split(" ", 1)[::-1] for line in
                     self.query(rpm, "--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]").splitlines())
        self.assertEqual({path: flags[path] for path in expected},
                         {path: {HOST_PATH: "", LICENSE: "d"}.get(path, "cn") for path in expected})

        root = self.out / "root"
        root.mkdir()
        archive = self.out / "files.tgz"
        with open(rpm, "rb") as package, open(archive, "wb") as out:
            self.assertEqual(subprocess.run(["rpm2archive", "-"], stdin=package, stdout=out, timeout=300).returncode, 0)
        self.assertEqual(run("tar", "-xzf", str(archive), "-C", str(root)).returncode, 0)
        for path in CHROMIUM_MANIFESTS + FIREFOX_MANIFESTS:
            with self.subTest(manifest=path):
                m = json.loads((root / path.lstrip("/")).read_text())
                self.assertEqual((m["name"], m["path"], m["type"]), (HOST, HOST_PATH, "stdio"))
                if path in FIREFOX_MANIFESTS:
                    self.assertEqual(m["allowed_extensions"], FIREFOX_IDS)
                else:
                    self.assertEqual(m["allowed_origins"],
                                     [f"chrome-extension://{i}/" for i in CHROME_IDS])

        # rpm found the requirements in the program: one for each library it links.
        program = root / HOST_PATH.lstrip("/")
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run("readelf", "-d", str(program)).stdout)
        self.assertTrue({"libcrypto.so.3", "libxml2.so.2", "libjansson.so.4"} <= set(needed), needed)
        requires = self.query(rpm, "--requires").splitlines()
        suffix = "()(64bit)" if arch.endswith("64") else ""
        self.assertEqual([lib for lib in needed if lib + suffix not in requires], [], requires)

        # "--testx" makes the host exit at once without reading its input: the packaged program
        # starts on this system with the libraries the package requires.
        workdir = self.out / "cwd"
        workdir.mkdir()
        for path in (program, root / PATH_LINK[0].lstrip("/")):
            ran = run(str(path), "--testx", cwd=workdir, stdin=subprocess.DEVNULL)
            self.assertEqual(ran.returncode, 0, f"{path}: {ran.stderr}")
        self.assertEqual((root / LICENSE.lstrip("/")).read_bytes(), (SOURCE_ROOT / "LICENSE").read_bytes())

    def test_family_without_ids_gets_no_manifests(self):
        rpm = self.build(CHROME_IDS, [])
        self.assertEqual(sorted(self.files(rpm)), sorted([HOST_PATH, LICENSE] + CHROMIUM_MANIFESTS))
        self.assertEqual(sorted(self.query(rpm, "-c").split()), sorted(CHROMIUM_MANIFESTS))

    def test_invalid_id_fails_the_package(self):
        result = self.cpack(CHROME_IDS, ["not-an-add-on-id"])
        self.assertNotEqual(result.returncode, 0)
        output = " ".join((result.stdout + result.stderr).split())  # CMake wraps its messages
        self.assertIn("refusing Firefox add-on id 'not-an-add-on-id'", output)
        self.assertEqual(list(self.out.glob("*.rpm")), [])


if __name__ == "__main__":
    if BUILD_DIR is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
