"""The Windows installer and zip as a user meets them, under Wine in a prefix of their own: a
silent install for one user, the installed program's self-test, an install over the first that
keeps the settings, and silent uninstalls that end the running program, take the logon start
only when it starts this copy, and keep or remove the settings as asked."""

import glob
import os
import pwd
import subprocess
import tempfile
import unittest
import zipfile

from fwtest import wait_for

BUILD_DIR = os.environ["FRAMEWARDEN_BUILD_DIR"]
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Framewarden"


class WindowsPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="fw-nsis-")
        out = os.path.join(cls._tmp.name, "out")
        subprocess.run(["cpack", "-G", "NSIS;ZIP", "--config",
                        os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True, timeout=600)
        (cls.installer,) = glob.glob(os.path.join(out, "*.exe"))
        (cls.zip,) = glob.glob(os.path.join(out, "*.zip"))
        cls.env = dict(os.environ, WINEPREFIX=os.path.join(cls._tmp.name, "prefix"),
                       WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        os.makedirs(cls.env["WINEPREFIX"])
        cls.wine("wineboot", "--init", timeout=300)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, timeout=60)
        cls._tmp.cleanup()

    @classmethod
    def wine(cls, *args, timeout=120, check=True):
        return subprocess.run(["wine", *args], env=cls.env, capture_output=True, timeout=timeout,
                              check=check)

    # Wine names the Windows user after the Unix one.
    user = pwd.getpwuid(os.getuid()).pw_name

    def user_dir(self, *parts):
        return os.path.join(self.env["WINEPREFIX"], "drive_c", "users", self.user, *parts)

    def install_dir(self):
        return self.user_dir("AppData", "Local", "Programs", "Framewarden")

    def shortcut(self):
        return self.user_dir("AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                             "Programs", "Framewarden.lnk")

    def windows_exe(self):
        return rf"C:\users\{self.user}\AppData\Local\Programs\Framewarden\Framewarden.exe"

    def reg_value(self, key, name):
        result = self.wine("reg", "query", key, "/v", name, check=False)
        if result.returncode != 0:
            return None
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[0] == name:
                return parts[2]
        return ""

    def running(self):
        """Processes of this prefix running the installed exe."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv0 = f.read().split(b"\0")[0].decode("utf-8", "replace")
                with open(f"/proc/{entry}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if (argv0.lower() == self.windows_exe().lower() and
                    b"WINEPREFIX=" + self.env["WINEPREFIX"].encode() in environ):
                found.append(int(entry))
        return found

    def install(self):
        result = self.wine(self.installer, "/S", timeout=300, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)

    def uninstall(self, *args):
        uninstaller = os.path.join(self.install_dir(), "Uninstall.exe")
        self.assertTrue(os.path.isfile(uninstaller))
        result = self.wine(uninstaller, "/S", *args, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The uninstaller runs on from a copy of itself and removes the original last of all.
        self.assertTrue(wait_for(lambda: not os.path.exists(uninstaller), timeout=120),
                        "the uninstaller did not finish")

    def test_zip_holds_the_program(self):
        with zipfile.ZipFile(self.zip) as archive:
            names = archive.namelist()
        self.assertEqual([n.split("/", 1)[1] for n in names if not n.endswith("/")],
                         ["Framewarden.exe"])

    def test_install_reinstall_and_uninstall(self):
        self.install()
        app = self.install_dir()
        self.assertTrue(os.path.isfile(os.path.join(app, "Framewarden.exe")))
        self.assertTrue(os.path.isfile(self.shortcut()))
        self.assertEqual(self.reg_value(UNINSTALL_KEY, "DisplayName"), "Framewarden")
        self.assertIn("Uninstall.exe", self.reg_value(UNINSTALL_KEY, "UninstallString"))

        # The installed program works where it is: its folder is writable.
        result = self.wine(self.windows_exe(), "--selftest", timeout=180, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(app, "logs", "selftest.txt"), encoding="utf-8") as f:
            self.assertTrue(f.read().rstrip().endswith("done"))

        settings = '{"video_path": "C:\\\\videos\\\\intro.mp4", "fps": 25}'
        with open(os.path.join(app, "config.json"), "w", encoding="utf-8") as f:
            f.write(settings)
        self.install()
        with open(os.path.join(app, "config.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), settings)

        # A running copy is ended; a logon start of another copy stays; settings stay.
        other = r'"C:\Portable\Framewarden\Framewarden.exe" --background'
        self.wine("reg", "add", RUN_KEY, "/v", "Framewarden", "/d", other, "/f")
        tray = subprocess.Popen(["wine", self.windows_exe()], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tray.kill)
        self.assertTrue(wait_for(self.running, timeout=60), "the installed program did not start")
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(app, "logs", "app.log")),
                                 timeout=60))
        # What saves cut short left goes with the program (an id no process of the prefix has,
        # as a killed tray's); other names stay.
        stale, others = "config.json.tmp99996", ["config.json.tmpx", "config.json.tmp099996"]
        for name in [stale, *others]:
            with open(os.path.join(app, name), "w") as f:
                f.write("{")
        self.uninstall()
        self.assertEqual(tray.wait(timeout=60), 0)
        self.assertFalse(os.path.exists(os.path.join(app, stale)))
        for name in others:
            self.assertTrue(os.path.isfile(os.path.join(app, name)), name)
            os.remove(os.path.join(app, name))
        self.assertEqual(self.running(), [])
        self.assertFalse(os.path.exists(os.path.join(app, "Framewarden.exe")))
        self.assertFalse(os.path.exists(self.shortcut()))
        self.assertIsNone(self.reg_value(UNINSTALL_KEY, "DisplayName"))
        self.assertEqual(self.reg_value(RUN_KEY, "Framewarden"), other)
        with open(os.path.join(app, "config.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), settings)

        # This copy's logon start goes with it, and /PURGE takes the settings and logs too,
        # with what a tray ended by taskkill /F in the middle of its first save left.
        self.install()
        ours = f'"{self.windows_exe()}" --background'
        self.wine("reg", "add", RUN_KEY, "/v", "Framewarden", "/d", ours, "/f")
        os.remove(os.path.join(app, "config.json"))
        pid = self.killed_in_first_save()
        self.assertTrue(os.path.isfile(os.path.join(app, f"config.json.tmp{pid}")))
        self.assertFalse(os.path.exists(os.path.join(app, "config.json")))
        # So is what a save of the OBS camera's mode left where OBS keeps it; other files there
        # stay.
        appdata = self.user_dir("AppData", "Roaming")
        os.makedirs(appdata, exist_ok=True)
        stale, others = "obs-virtualcam.txt.tmp99996", ["obs-virtualcam.txt",
                                                        "obs-virtualcam.txt.tmp"]
        for name in [stale, *others]:
            with open(os.path.join(appdata, name), "w") as f:
                f.write("1280x720x333333")
        self.uninstall("/PURGE")
        self.assertIsNone(self.reg_value(RUN_KEY, "Framewarden"))
        self.assertFalse(os.path.exists(app))
        self.assertFalse(os.path.exists(os.path.join(appdata, stale)))
        for name in others:
            self.assertTrue(os.path.isfile(os.path.join(appdata, name)), name)

    def killed_in_first_save(self):
        """Starts the installed program held by file_tool just before its first save renames
        its temporary file, then ends it with taskkill /F; returns its process id."""
        tool = subprocess.Popen(["wine", os.environ["FRAMEWARDEN_FILE_TOOL"], "pause-at-save",
                                 "config.json.tmp", self.windows_exe()], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        self.addCleanup(tool.stdout.close)
        said = tool.stdout.readline().split()
        self.assertEqual(said[:1], ["paused"])
        self.wine("taskkill", "/f", "/pid", said[1])
        tool.stdin.close()
        self.assertEqual(tool.stdout.read().split(), ["ended"])
        self.assertEqual(tool.wait(timeout=60), 0)
        return int(said[1])


if __name__ == "__main__":
    unittest.main()
