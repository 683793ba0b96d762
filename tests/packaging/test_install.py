"""Runs scripts/install.sh against a temporary home with a stand-in program and checks what it
writes, where, what a dry run and an uninstall leave behind, and every input it must refuse."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install.sh"
HOST = "com.qapdun.qaplyxbe"
CHROME_IDS = ["iakipkopcpkdjmoanpnobhpcfiaiikol", "abcdefghijklmnopabcdefghijklmnop"]
FIREFOX_IDS = ["qaplyxbe@qapdun.example", "{0f8e2b1a-4c3d-4e5f-8a9b-0c1d2e3f4a5b}"]

# Where each browser looks for a user's manifest, relative to the home folder.
MANIFEST_DIRS = {
    "chrome": ".config/google-chrome/NativeMessagingHosts",
    "chromium": ".config/chromium/NativeMessagingHosts",
    "edge": ".config/microsoft-edge/NativeMessagingHosts",
    "brave": ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "vivaldi": ".config/vivaldi/NativeMessagingHosts",
    "firefox": ".mozilla/native-messaging-hosts",
}


def snapshot(root):
    """Every path under root with the content of each file, to compare whole trees."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            tree[os.path.relpath(os.path.join(dirpath, d), root)] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            tree[os.path.relpath(p, root)] = Path(p).read_bytes()
    return tree


class InstallScriptTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qapinstall-")
        self.root = Path(self._tmp.name)
        self.home = self.root / "home"
        self.home.mkdir()
        self.binary = self.root / "build" / "qaplyxbe"
        self.binary.parent.mkdir()
        self.binary.write_bytes(b"#!/bin/sh\necho stand-in\n")
        self.binary.chmod(0o755)
        self.lib = self.home / ".local" / "lib" / "qaplyxbe"

    def tearDown(self):
        self._tmp.cleanup()

    def run_script(self, *args, env=None):
        full_env = {"PATH": os.environ["PATH"], "HOME": str(self.home)}
        full_env.update(env or {})
        return subprocess.run(["bash", str(SCRIPT), *args], env=full_env, capture_output=True,
                               text=True, timeout=60)

    def install(self, *args, **kw):
        return self.run_script("install", "--binary", str(self.binary), *args, **kw)

    def all_ids(self):
        return ["--chrome-ids", ",".join(CHROME_IDS), "--firefox-ids", " ".join(FIREFOX_IDS)]

    def manifest(self, browser):
        return json.loads((self.home / MANIFEST_DIRS[browser] / f"{HOST}.json").read_text())

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def assert_refused(self, result, message):
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn(message, result.stderr)

    def test_writes_one_manifest_per_browser_in_its_folder(self):
        result = self.install("--browsers", ",".join(MANIFEST_DIRS), *self.all_ids())
        self.assert_ok(result)
        host_path = str(self.lib / "qaplyxbe")
        self.assertEqual(Path(host_path).read_bytes(), self.binary.read_bytes())
        self.assertTrue(os.access(host_path, os.X_OK))
        # `qaplyxbe --diagnose` from the PATH: a relative link in the prefix's bin/.
        link = self.home / ".local" / "bin" / "qaplyxbe"
        self.assertEqual(os.readlink(link), "../lib/qaplyxbe/qaplyxbe")
        self.assertEqual(subprocess.run([str(link)], capture_output=True, text=True, timeout=60).stdout, "stand-in\n")
        for browser, folder in MANIFEST_DIRS.items():
            with self.subTest(browser=browser):
                m = self.manifest(browser)
                self.assertIn(f"wrote {self.home / folder / (HOST + '.json')}", result.stdout)
                self.assertEqual(m["name"], HOST)
                self.assertEqual(m["type"], "stdio")
                self.assertEqual(m["path"], host_path)
                self.assertTrue(m["description"])
                if browser == "firefox":
                    self.assertEqual(m["allowed_extensions"], FIREFOX_IDS)
                    self.assertNotIn("allowed_origins", m)
                else:
                    self.assertEqual(m["allowed_origins"],
                                     [f"chrome-extension://{i}/" for i in CHROME_IDS])
                    self.assertNotIn("allowed_extensions", m)

    def test_default_covers_browsers_whose_folder_exists(self):
        # The Chromium family follows XDG_CONFIG_HOME, as the browsers do.
        config = self.root / "xdg"
        (config / "google-chrome").mkdir(parents=True)
        (config / "vivaldi").mkdir()
        (self.home / ".mozilla").mkdir()
        (self.home / ".config" / "chromium").mkdir(parents=True)  # not looked at
        result = self.install("--chrome-ids", CHROME_IDS[0], env={"XDG_CONFIG_HOME": str(config)})
        self.assert_ok(result)
        written = sorted(p.relative_to(self.root).as_posix()
                         for p in self.root.rglob(f"{HOST}.json"))
        self.assertEqual(written, [f"xdg/google-chrome/NativeMessagingHosts/{HOST}.json",
                                   f"xdg/vivaldi/NativeMessagingHosts/{HOST}.json"])
        self.assertIn("skipped firefox: no --firefox-ids given", result.stdout)

        plain = self.install("--chrome-ids", CHROME_IDS[0])  # without XDG_CONFIG_HOME: ~/.config
        self.assert_ok(plain)
        self.assertTrue((self.home / MANIFEST_DIRS["chromium"] / f"{HOST}.json").exists())

    def test_dry_run_changes_nothing(self):
        (self.home / ".config" / "chromium").mkdir(parents=True)
        before = snapshot(self.root)
        result = self.install("--browsers", "chromium,firefox", *self.all_ids(), "--dry-run")
        self.assert_ok(result)
        self.assertEqual(snapshot(self.root), before)
        for browser in ("chromium", "firefox"):
            self.assertIn(f"would write {self.home / MANIFEST_DIRS[browser] / (HOST + '.json')}:",
                          result.stdout)
        self.assertIn(f"would install {self.binary} as {self.lib / 'qaplyxbe'}", result.stdout)

        self.assert_ok(self.install("--browsers", "chromium", *self.all_ids()))
        installed = snapshot(self.root)
        result = self.run_script("uninstall", "--dry-run")
        self.assert_ok(result)
        self.assertIn("would remove", result.stdout)
        self.assertEqual(snapshot(self.root), installed)

    def test_uninstall_removes_only_what_install_wrote(self):
        # A folder the browser made and another host's manifest in it must survive.
        chrome_dir = self.home / MANIFEST_DIRS["chrome"]
        chrome_dir.mkdir(parents=True)
        (chrome_dir / "org.other.host.json").write_text("{}")
        before = snapshot(self.home)
        self.assert_ok(self.install("--browsers", "chrome,edge,firefox", *self.all_ids()))
        # A second install (an upgrade) must replace its own files without complaint.
        self.binary.write_bytes(b"#!/bin/sh\necho newer\n")
        self.assert_ok(self.install("--browsers", "chrome", *self.all_ids()))
        self.assertEqual((self.lib / "qaplyxbe").read_bytes(), self.binary.read_bytes())

        # A folder the install created that has since received another host's manifest stays.
        later = self.home / MANIFEST_DIRS["firefox"] / "org.later.host.json"
        later.write_text("{}")

        result = self.run_script("uninstall")
        self.assert_ok(result)
        self.assertIn(f"removed {chrome_dir / (HOST + '.json')}", result.stdout)
        after = snapshot(self.home)
        self.assertEqual(after.pop(str(later.relative_to(self.home))), b"{}")
        self.assertEqual(after.pop(MANIFEST_DIRS["firefox"]), None)
        self.assertEqual(after.pop(".mozilla"), None)
        self.assertEqual(after, before)

    def test_uninstall_keeps_a_manifest_changed_since_install(self):
        self.assert_ok(self.install("--browsers", "chromium", *self.all_ids()))
        manifest = self.home / MANIFEST_DIRS["chromium"] / f"{HOST}.json"
        manifest.write_text('{"edited": true}')
        result = self.run_script("uninstall")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"kept {manifest}: it changed since it was installed", result.stdout)
        self.assertEqual(manifest.read_text(), '{"edited": true}')
        self.assertFalse((self.lib / "qaplyxbe").exists())

        result = self.run_script("uninstall", "--force")
        self.assert_ok(result)
        self.assertFalse(manifest.exists())
        self.assertFalse((self.home / ".local").exists())

    def test_refuses_bad_input_and_writes_nothing(self):
        firefox = ["--firefox-ids", FIREFOX_IDS[0], "--browsers", "firefox"]
        chrome = ["--chrome-ids", CHROME_IDS[0], "--browsers", "chrome"]
        cases = [
            ("chromium id of 31 letters", ["--chrome-ids", CHROME_IDS[0][:31], "--browsers", "chrome"],
             "refusing Chromium extension id"),
            ("chromium id with a letter past p", ["--chrome-ids", "q" * 32, "--browsers", "chrome"],
             "refusing Chromium extension id"),
            ("chromium id in capitals", ["--chrome-ids", CHROME_IDS[0].upper(), "--browsers", "chrome"],
             "refusing Chromium extension id"),
            ("one bad id among good ones", ["--chrome-ids", f"{CHROME_IDS[0]},{'a' * 33}", "--browsers", "chrome"],
             "refusing Chromium extension id"),
            ("firefox id given as a chromium id", ["--chrome-ids", FIREFOX_IDS[0], "--browsers", "chrome"],
             "refusing Chromium extension id"),
            ("chromium id given as a firefox id", ["--firefox-ids", CHROME_IDS[0], "--browsers", "firefox"],
             "refusing Firefox add-on id"),
            ("firefox id without a name", ["--firefox-ids", "@qapdun.example", "--browsers", "firefox"],
             "refusing Firefox add-on id"),
            ("firefox GUID too short", ["--firefox-ids", "{0f8e2b1a-4c3d-4e5f-8a9b-0c1d2e3f4a5}", "--browsers", "firefox"],
             "refusing Firefox add-on id"),
            ("relative prefix", [*chrome, "--prefix", "local"], "refusing install prefix 'local': it must be an absolute path"),
            ("browser asked for without ids", [*chrome, "--browsers", "firefox"],
             "no ids for firefox: give them with --firefox-ids (make install FIREFOX_IDS=...)"),
            # No browser folder exists in the new home, so none is chosen by default.
            ("no browser chosen", ["--chrome-ids", CHROME_IDS[0]],
             "make install BROWSERS=chromium,firefox CHROME_IDS=<extension id> FIREFOX_IDS=<add-on id>,"
             " or scripts/install.sh install --browsers chromium,firefox"),
            ("unknown browser", [*firefox, "--browsers", "opera"], "unknown browser 'opera'"),
        ]
        before = snapshot(self.root)
        for name, args, message in cases:
            with self.subTest(name):
                self.assert_refused(self.install(*args), message)
                self.assertEqual(snapshot(self.root), before)

    def test_never_overwrites_a_manifest_it_did_not_write_without_force(self):
        foreign_dir = self.home / MANIFEST_DIRS["firefox"]
        foreign_dir.mkdir(parents=True)
        foreign = foreign_dir / f"{HOST}.json"
        foreign.write_text('{"written": "by hand"}')
        # Another program of the same name on the PATH is not ours to replace either.
        other_program = self.home / ".local" / "bin" / "qaplyxbe"
        other_program.parent.mkdir(parents=True)
        other_program.write_text("another program")
        before = snapshot(self.root)
        result = self.install("--browsers", "chrome,firefox", *self.all_ids())
        self.assert_refused(result, f"refusing to overwrite {foreign}")
        self.assert_refused(result, f"refusing to overwrite {other_program}")
        self.assertEqual(snapshot(self.root), before)  # not even the program or the other manifest

        result = self.install("--browsers", "chrome,firefox", *self.all_ids(), "--force")
        self.assert_ok(result)
        self.assertIn(f"replacing {foreign}", result.stdout)
        self.assertEqual(self.manifest("firefox")["allowed_extensions"], FIREFOX_IDS)

    def test_manifest_action_escapes_the_path_and_refuses_a_relative_one(self):
        odd = '/opt/we"ird\\dir/qaplyxbe'
        result = self.run_script("manifest", "--family", "chromium", "--host-path", odd,
                                 "--chrome-ids", CHROME_IDS[1])
        self.assert_ok(result)
        m = json.loads(result.stdout)
        self.assertEqual(m["path"], odd)
        self.assertEqual(m["allowed_origins"], [f"chrome-extension://{CHROME_IDS[1]}/"])

        result = self.run_script("manifest", "--family", "firefox", "--host-path", "bin/qaplyxbe",
                                 "--firefox-ids", FIREFOX_IDS[0])
        self.assert_refused(result, "refusing host path 'bin/qaplyxbe': it must be an absolute path")
        self.assertEqual(result.stdout, "")

    def test_windows_manifest_takes_a_drive_path_or_a_file_name_beside_it(self):
        def manifest(path, *extra):
            return self.run_script("manifest", *extra, "--family", "firefox", "--host-path", path,
                                   "--firefox-ids", FIREFOX_IDS[1])

        for path in ["qaplyxbe.exe", 'C:\\Program Files\\Q"x\\qaplyxbe.exe']:
            with self.subTest(accepted=path):
                result = manifest(path, "--windows")
                self.assert_ok(result)
                m = json.loads(result.stdout)
                self.assertEqual(m["path"], path)
                self.assertEqual(m["allowed_extensions"], [FIREFOX_IDS[1]])
        # Nothing that names another folder relative to the manifest's, nor a POSIX path.
        for path in ["bin\\qaplyxbe.exe", "bin/qaplyxbe.exe", "..\\qaplyxbe.exe", "..",
                     "C:qaplyxbe.exe", "/usr/lib/qaplyxbe/qaplyxbe"]:
            with self.subTest(refused=path):
                result = manifest(path, "--windows")
                self.assert_refused(result, f"refusing host path '{path}': on Windows it must be")
                self.assertEqual(result.stdout, "")
        # The browsers on Linux want an absolute path: without --windows a file name is refused.
        self.assert_refused(manifest("qaplyxbe.exe"), "it must be an absolute path")
        self.assert_refused(self.install("--windows", "--chrome-ids", CHROME_IDS[0]),
                            "--windows goes only with the manifest action")


if __name__ == "__main__":
    unittest.main(verbosity=2)
