"""The Linux package as a user meets it: the TGZ made by CPack, its install.sh putting the
application folder, the menu launcher and the icon under the user's data folder, the launcher
started by GIO's own launcher, an update keeping the settings, and the uninstall."""

import os
import signal
import subprocess
import tarfile
import tempfile
import unittest

from desktop import Session
from fwtest import wait_for

BUILD_DIR = os.environ["FRAMEWARDEN_BUILD_DIR"]
PROGRAM_FILES = ["Framewarden", "framewarden-streamer.so", "framewarden-sound", "framewarden.png",
                 "install.sh"]


def make_package(out_dir):
    subprocess.run(["cpack", "-G", "TGZ", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                    "-B", out_dir], check=True, capture_output=True, timeout=300)
    (name,) = [n for n in os.listdir(out_dir) if n.endswith(".tar.gz")]
    return os.path.join(out_dir, name)


def running_from(exe):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == exe:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def started(paths):
    """How many times the installed program has said it runs."""
    try:
        with open(os.path.join(paths["app"], "logs", "app.log"), encoding="utf-8") as f:
            return f.read().count("[INFO] 程序已启动，常驻后台运行")
    except FileNotFoundError:
        return 0


class LinuxPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="fw-pkg-")
        cls.package = make_package(os.path.join(cls._tmp.name, "out"))
        with tarfile.open(cls.package) as tgz:
            cls.members = tgz.getnames()
            tgz.extractall(os.path.join(cls._tmp.name, "unpacked"))
        (top,) = {name.split("/")[0] for name in cls.members}
        cls.unpacked = os.path.join(cls._tmp.name, "unpacked", top)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="fw-user-")
        self.addCleanup(self.tmp.cleanup)
        self.session = Session(self.tmp.name)
        self.addCleanup(self.session.close)
        self.env = self.session.env

    def install(self, *args, env=None):
        return subprocess.run(["sh", os.path.join(self.unpacked, "install.sh"), *args],
                              env=env or self.env, capture_output=True, text=True, timeout=120)

    def paths(self, data_dir=None):
        data = data_dir or self.session.data_dir
        return {
            "app": os.path.join(data, "framewarden"),
            "exe": os.path.join(data, "framewarden", "Framewarden"),
            "launcher": os.path.join(data, "applications", "framewarden.desktop"),
            "icon": os.path.join(data, "icons", "hicolor", "64x64", "apps", "framewarden.png"),
        }

    def launch(self, launcher):
        """Starts the launcher as a desktop's menu does, through GIO's launcher."""
        subprocess.run(["gio", "launch", launcher], env=self.env, check=True, timeout=30)

    def assert_runs_then_quits(self, paths):
        self.assertTrue(wait_for(lambda: running_from(paths["exe"]), timeout=30),
                        "the launcher did not start the installed program")
        log = os.path.join(paths["app"], "logs", "app.log")
        self.assertTrue(wait_for(lambda: os.path.exists(log), timeout=30))
        for pid in running_from(paths["exe"]):
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not running_from(paths["exe"]), timeout=30))

    def test_package_holds_the_application_folder(self):
        self.assertEqual(sorted(n.split("/", 1)[1] for n in self.members if "/" in n),
                         sorted(PROGRAM_FILES))

    def test_install_launch_update_uninstall(self):
        paths = self.paths()
        result = self.install()
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in PROGRAM_FILES:
            self.assertTrue(os.path.isfile(os.path.join(paths["app"], name)), name)
        self.assertTrue(os.access(paths["exe"], os.X_OK))
        self.assertTrue(os.path.isfile(paths["icon"]))
        check = subprocess.run(["desktop-file-validate", paths["launcher"]], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

        self.launch(paths["launcher"])
        self.assert_runs_then_quits(paths)

        # An update replaces the program and keeps what the user has.
        settings = b'{"video_path": "/srv/videos/intro.mp4", "fps": 25}'
        with open(os.path.join(paths["app"], "config.json"), "wb") as f:
            f.write(settings)
        result = self.install()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(paths["app"], "config.json"), "rb") as f:
            self.assertEqual(f.read(), settings)

        # Uninstalling ends the running copy and the logon start that starts it; settings and
        # logs stay unless purged.
        before = started(paths)
        self.launch(paths["launcher"])
        self.assertTrue(wait_for(lambda: running_from(paths["exe"]), timeout=30))
        # Past its own start's sweep, so that what follows is left to the uninstall.
        self.assertTrue(wait_for(lambda: started(paths) > before, timeout=120))
        autostart = self.session.autostart_entry
        os.makedirs(os.path.dirname(autostart), exist_ok=True)
        with open(autostart, "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Framewarden\n"
                    f"Exec={paths['exe']} --background\n")
        # What saves and installs cut short left goes with the program: the temporary file of a
        # process that has ended; that of a running one stays (its save may be under way), as
        # does any other name.
        ended = subprocess.Popen(["true"])
        ended.wait()
        running = subprocess.Popen(["sleep", "120"])
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        stale, live, other, copying = (os.path.join(paths["app"], name) for name in (
            f"config.json.tmp{ended.pid}", f"config.json.tmp{running.pid}", "config.json.tmpx",
            ".Framewarden.new"))
        # The same of the logon entry's saves, in a folder of every program's entries.
        entries = os.path.dirname(autostart)
        stale_entry, live_entry, other_entry = (os.path.join(entries, name) for name in (
            f"Framewarden.desktop.tmp{ended.pid}", f"Framewarden.desktop.tmp{running.pid}",
            f"other.desktop.tmp{ended.pid}"))
        for path in (stale, live, other, copying, stale_entry, live_entry, other_entry):
            with open(path, "w") as f:
                f.write("{")
        result = self.install("--uninstall")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(running_from(paths["exe"]), [])
        for gone in (paths["launcher"], paths["icon"], autostart, stale, copying, stale_entry,
                     *(os.path.join(paths["app"], n) for n in PROGRAM_FILES)):
            self.assertFalse(os.path.exists(gone), gone)
        self.assertTrue(os.path.isfile(live_entry))
        self.assertTrue(os.path.isfile(other_entry))
        self.assertTrue(os.path.isfile(os.path.join(paths["app"], "config.json")))
        self.assertTrue(os.path.isfile(os.path.join(paths["app"], "logs", "app.log")))
        self.assertTrue(os.path.isfile(live))
        self.assertTrue(os.path.isfile(other))

        running.kill()
        running.wait()
        os.remove(other)
        result = self.install("--uninstall", "--purge")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(paths["app"]))

    def test_a_folder_with_spaces_and_quotes_launches(self):
        data = os.path.join(self.tmp.name, "my data \"$HOME\" `x` \\ folder")
        env = dict(self.env, XDG_DATA_HOME=data)
        self.env = env
        paths = self.paths(data)
        result = self.install(env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        check = subprocess.run(["desktop-file-validate", paths["launcher"]], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        self.launch(paths["launcher"])
        self.assert_runs_then_quits(paths)

    def test_a_folder_no_launcher_can_name_is_refused_before_anything_is_written(self):
        data = os.path.join(self.tmp.name, "100% data")
        result = self.install(env=dict(self.env, XDG_DATA_HOME=data))
        self.assertEqual(result.returncode, 1)
        self.assertIn("100% data", result.stderr)
        self.assertFalse(os.path.exists(data))


if __name__ == "__main__":
    unittest.main()
