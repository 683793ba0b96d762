"""Installs the Windows packages the build made into a new Wine prefix (msiexec /qn) and checks
what each one leaves: the program and the manifests (under the user's local application data for a
per-user package, under Program Files for the per-machine one), the registry values that point
each browser at its manifest (under HKCU, or HKLM), the Start-menu entry that runs the diagnosis,
what an upgrade replaces, and that an uninstall takes all of it away again and nothing else.

usage: test_msi.py --wine-run SCRIPT --host-exe FILE
                   --package NAME MSI VERSION CHROME_IDS FIREFOX_IDS ...
(ids separated by commas, "-" for none)"""

import argparse
import filecmp
import json
import ntpath
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path

HOST = "com.qapdun.qaplyxbe"
# Where each browser looks for the manifest (under HKCU or HKLM), and which family's manifest it
# reads.
REGISTRATIONS = {
    rf"Software\Google\Chrome\NativeMessagingHosts\{HOST}": "chromium",
    rf"Software\Chromium\NativeMessagingHosts\{HOST}": "chromium",
    rf"Software\Microsoft\Edge\NativeMessagingHosts\{HOST}": "chromium",
    rf"Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\{HOST}": "chromium",
    rf"Software\Vivaldi\NativeMessagingHosts\{HOST}": "chromium",
    rf"Software\Mozilla\NativeMessagingHosts\{HOST}": "firefox",
}
PRODUCT_KEY = r"Software\QAPDUN"
SHORTCUT = ntpath.join("QAPDUN", "qaplyxbe diagnosis.lnk")
LICENSE = Path(__file__).resolve().parents[3] / "LICENSE"
# Another program's host, registered beside ours: no install or uninstall of ours may touch it.
OTHER_HOST_KEY = r"HKCU\Software\Mozilla\NativeMessagingHosts\com.example.otherhost"
OTHER_HOST_VALUE = r"C:\Other\otherhost.json"
# The packages under test, by name, from the command line.
PACKAGES = {}


@dataclass
class Package:
    name: str
    msi: Path
    version: str
    ids: dict  # family -> list of ids
    properties: dict  # the package's Property table

    @property
    def per_machine(self):
        return self.properties.get("ALLUSERS") == "1"

    @property
    def root(self):
        return "HKLM" if self.per_machine else "HKCU"


def msi_properties(msi):
    out = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True,
                         text=True, check=True).stdout
    # Three header lines (names, types, table), then one "name<TAB>value" line per property.
    return dict(line.split("\t", 1) for line in out.splitlines()[3:] if line)


def packed_guid(guid):
    """The form Windows Installer files a GUID under in the registry."""
    hexits = guid.strip("{}").replace("-", "")
    return (hexits[7::-1] + hexits[11:7:-1] + hexits[15:11:-1]
            + "".join(hexits[i + 1] + hexits[i] for i in range(16, 32, 2)))


def msi_table(msi, table):
    out = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True, text=True,
                         check=True).stdout
    names = out.splitlines()[0].split("\t")
    return [dict(zip(names, line.split("\t"))) for line in out.splitlines()[3:] if line]


class PackageTablesTest(unittest.TestCase):
    def test_packages_share_an_upgrade_code_per_scope(self):
        for package in PACKAGES.values():
            with self.subTest(package.name):
                props = package.properties
                self.assertEqual(props["ProductVersion"], package.version)
                same_scope = [p for p in PACKAGES.values() if p.per_machine == package.per_machine]
                self.assertEqual({p.properties["UpgradeCode"] for p in same_scope}, {props["UpgradeCode"]})
                # Per-user: the summary's word count says no elevation is needed.
                info = subprocess.run(["msiinfo", "suminfo", str(package.msi)], capture_output=True,
                                      text=True, check=True).stdout
                source = int(info.split("Source:", 1)[1].split()[0])
                self.assertEqual(bool(source & 8), not package.per_machine, info)
        codes = {p.properties["ProductCode"] for p in PACKAGES.values()}
        self.assertEqual(len(codes), len(PACKAGES))
        self.assertEqual(len({p.properties["UpgradeCode"] for p in PACKAGES.values()}), 2)

    def test_start_menu_entry_runs_the_diagnosis_in_a_window_that_stays_open(self):
        for package in PACKAGES.values():
            with self.subTest(package.name):
                [shortcut] = msi_table(package.msi, "Shortcut")
                self.assertEqual(shortcut["Target"], "[SystemFolder]cmd.exe")
                self.assertEqual(shortcut["Arguments"], '/k ""[INSTALLDIR]qaplyxbe.exe" --diagnose"')


class MsiTest(unittest.TestCase):
    wine_run = None
    host_exe = None

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="qapmsi-")
        cls.prefix = Path(cls._tmp.name) / "wine"
        # The first program creates the prefix.
        folders = cls.wine("cmd", "/c", "echo %LOCALAPPDATA%;%ProgramFiles%;%APPDATA%;%ProgramData%").stdout
        local, programs, roaming, common = folders.strip().split(";")
        assert all(ntpath.isabs(f) for f in (local, programs, roaming, common)), folders
        cls.install_dirs = {False: ntpath.join(local, "QAPDUN", "qaplyxbe"),
                            True: ntpath.join(programs, "QAPDUN", "qaplyxbe")}
        menu = ntpath.join("Microsoft", "Windows", "Start Menu", "Programs")
        cls.menus = {False: ntpath.join(roaming, menu), True: ntpath.join(common, menu)}

    @classmethod
    def tearDownClass(cls):
        # Stops the wine server of this test's own prefix, then removes the prefix.
        subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env={"WINEPREFIX": str(cls.prefix)},
                       capture_output=True, timeout=60)
        subprocess.run(["/usr/lib/wine/wineserver64", "-w"], env={"WINEPREFIX": str(cls.prefix)},
                       capture_output=True, timeout=60)
        cls._tmp.cleanup()

    @classmethod
    def wine(cls, *args):
        # Without winemenubuilder, a shortcut the installer makes stays in the prefix's Start
        # menu instead of becoming a desktop entry in the real home folder.
        env = {**os.environ, "WINEDLLOVERRIDES": "winemenubuilder.exe=d"}
        return subprocess.run([str(cls.wine_run), str(cls.prefix), *args], capture_output=True,
                              text=True, timeout=120, stdin=subprocess.DEVNULL, env=env)

    # --- the Windows side, seen from here --------------------------------------------------------

    def unix_path(self, windows_path):
        """The file Wine keeps a Windows path in (drive letters map through dosdevices/)."""
        drive, rest = ntpath.splitdrive(windows_path)
        self.assertTrue(drive, f"not an absolute Windows path: {windows_path}")
        return Path(self.prefix, "dosdevices", drive.lower(), *[p for p in rest.split("\\") if p])

    def msiexec(self, action, package):
        msi = "Z:" + str(package.msi).replace("/", "\\")
        return self.wine("msiexec", action, msi, "/qn")

    def reg_query(self, *args):
        """reg query's output, or None when the key does not exist; any other failure fails."""
        result = self.wine("reg", "query", *args)
        if result.returncode != 0:
            self.assertIn("Unable to find the specified registry key", result.stdout + result.stderr,
                          f"reg query {' '.join(args)} failed: exit status {result.returncode}")
            return None
        return result.stdout

    def reg_default(self, key):
        """The default value of a registry key, or None when the key does not exist."""
        out = self.reg_query(key, "/ve")
        if out is None:
            return None
        for line in out.splitlines():
            if "REG_SZ" in line:
                return line.split("REG_SZ", 1)[1].strip()
        self.fail(f"no string default value in {key}: {out}")

    def reg_values(self, key):
        """{name: data} of a key's named values, or None when the key does not exist."""
        out = self.reg_query(key)
        if out is None:
            return None
        values = {}
        for line in out.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2] if len(parts) == 3 else ""
        return values

    def registered_products(self, package):
        """Packed product codes installed under the package's upgrade code, for its scope."""
        where = (r"HKLM\Software\Classes\Installer" if package.per_machine
                 else r"HKCU\Software\Microsoft\Installer")
        key = rf"{where}\UpgradeCodes\{packed_guid(package.properties['UpgradeCode'])}"
        return set(self.reg_values(key) or {})

    # --- judges ---------------------------------------------------------------------------------

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def assert_installed(self, package):
        install_dir = self.install_dirs[package.per_machine]
        exe = ntpath.join(install_dir, "qaplyxbe.exe")
        self.assertTrue(filecmp.cmp(self.unix_path(exe), self.host_exe, shallow=False),
                        f"{exe} is not the program the build made")
        self.assertTrue(filecmp.cmp(self.unix_path(ntpath.join(install_dir, "LICENSE.txt")), LICENSE, shallow=False))
        # The other scope's keys stay empty: a per-user key would hide the per-machine one.
        other = "HKCU" if package.per_machine else "HKLM"
        for key, family in REGISTRATIONS.items():
            self.assertIsNone(self.reg_default(rf"{other}\{key}"), rf"{other}\{key}")
            key = rf"{package.root}\{key}"
            with self.subTest(package=package.name, key=key):
                manifest = ntpath.join(install_dir, f"{HOST}.{family}.json")
                ids = package.ids[family]
                if not ids:
                    self.assertIsNone(self.reg_default(key))
                    self.assertFalse(self.unix_path(manifest).exists(), manifest)
                    continue
                registered = self.reg_default(key)
                self.assertEqual(registered, manifest)
                m = json.loads(self.unix_path(registered).read_text())
                self.assertEqual(m["name"], HOST)
                self.assertEqual(m["type"], "stdio")
                if family == "chromium":
                    self.assertEqual(m["allowed_origins"], [f"chrome-extension://{i}/" for i in ids])
                    self.assertNotIn("allowed_extensions", m)
                else:
                    self.assertEqual(m["allowed_extensions"], ids)
                    self.assertNotIn("allowed_origins", m)
                # As the browsers read it on Windows: a relative path names a file in the
                # manifest's folder.
                program = m["path"]
                if not ntpath.isabs(program):
                    program = ntpath.join(ntpath.dirname(registered), program)
                self.assertEqual(ntpath.normcase(ntpath.normpath(program)), ntpath.normcase(exe))
        self.assertEqual(self.reg_values(rf"{package.root}\{PRODUCT_KEY}\qaplyxbe").get("Version"), package.version)
        # One product only: an upgrade removed the one it replaced.
        self.assertEqual(self.registered_products(package), {packed_guid(package.properties["ProductCode"])})
        # Windows puts a per-machine package's entry into the Start menu of every user; Wine puts
        # it into the installing user's.
        menus = {self.menus[package.per_machine], self.menus[False]}
        self.assertTrue(any(self.unix_path(ntpath.join(m, SHORTCUT)).is_file() for m in menus), menus)
        # What the Start-menu entry runs, without /k's window left open.
        report = self.wine("cmd", "/c", exe, "--diagnose")
        self.assertIn(f"--diagnose\nthis program: {exe.replace(chr(92), '/')}\n", report.stdout,
                      report.stdout + report.stderr)

    def assert_removed(self, package):
        for key in REGISTRATIONS:
            self.assertIsNone(self.reg_default(rf"{package.root}\{key}"), key)
        self.assertIsNone(self.reg_values(rf"{package.root}\{PRODUCT_KEY}"))
        self.assertFalse(self.unix_path(self.install_dirs[package.per_machine]).exists())
        for menu in {self.menus[package.per_machine], self.menus[False]}:
            self.assertFalse(self.unix_path(ntpath.join(menu, "QAPDUN")).exists(), menu)
        self.assertEqual(self.registered_products(package), set())
        self.assertEqual(self.reg_default(OTHER_HOST_KEY), OTHER_HOST_VALUE)

    def setUp(self):
        self.assert_ok(self.wine("reg", "add", OTHER_HOST_KEY, "/ve", "/d", OTHER_HOST_VALUE, "/f"))
        self.addCleanup(self.uninstall_leftovers)

    def uninstall_leftovers(self):
        """After a test that failed half-way: uninstalls whatever it left installed."""
        installed = set().union(*(self.registered_products(p) for p in PACKAGES.values()))
        for package in PACKAGES.values():
            if packed_guid(package.properties["ProductCode"]) in installed:
                self.msiexec("/x", package)

    # --- tests ----------------------------------------------------------------------------------

    def test_install_then_uninstall_leaves_nothing_of_ours(self):
        package = PACKAGES["first"]
        self.assert_ok(self.msiexec("/i", package))
        self.assert_installed(package)

        # A file another program put in the vendor folder keeps that folder; ours still go.
        vendor = self.unix_path(ntpath.dirname(self.install_dirs[False]))
        (vendor / "notes.txt").write_text("not the installer's")
        self.addCleanup(shutil.rmtree, vendor, ignore_errors=True)
        self.assert_ok(self.msiexec("/x", package))
        self.assert_removed(package)
        self.assertEqual(sorted(p.name for p in vendor.iterdir()), ["notes.txt"])

    def test_each_upgrade_replaces_the_installed_package(self):
        first, rebuilt, later = PACKAGES["first"], PACKAGES["rebuilt"], PACKAGES["next"]
        # The same version with other ids, then the next version without Firefox ids.
        for package in (first, rebuilt, later):
            with self.subTest(install=package.name):
                self.assert_ok(self.msiexec("/i", package))
                self.assert_installed(package)
        # An older version never goes over a newer one: the install fails as a whole
        # (ERROR_INSTALL_FAILURE, 1603, of which a Unix exit status keeps the low byte).
        self.assertEqual(self.msiexec("/i", first).returncode, 1603 & 0xFF)
        self.assert_installed(later)

        self.assert_ok(self.msiexec("/x", later))
        self.assert_removed(later)
        self.assertFalse(self.unix_path(ntpath.dirname(self.install_dirs[False])).exists())

    def test_machine_package_registers_for_every_user(self):
        package = PACKAGES["machine"]
        self.assert_ok(self.msiexec("/i", package))
        self.assert_installed(package)
        self.assert_ok(self.msiexec("/x", package))
        self.assert_removed(package)
        self.assertFalse(self.unix_path(ntpath.dirname(self.install_dirs[True])).exists())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", type=Path, required=True)
    parser.add_argument("--host-exe", type=Path, required=True)
    parser.add_argument("--package", nargs=5, action="append", required=True,
                        metavar=("NAME", "MSI", "VERSION", "CHROME_IDS", "FIREFOX_IDS"))
    args, rest = parser.parse_known_args()
    MsiTest.wine_run = args.wine_run
    MsiTest.host_exe = args.host_exe
    for name, msi, version, chrome, firefox in args.package:
        ids = {family: [] if value == "-" else value.split(",")
               for family, value in (("chromium", chrome), ("firefox", firefox))}
        PACKAGES[name] = Package(name, Path(msi), version, ids, msi_properties(msi))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
