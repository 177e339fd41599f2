"""The Windows build's own files under what other programs and the drive do to them, on Wine's
desktop: config.json held open by another program without delete sharing, or marked read-only,
the application folder on a full drive, when the user toggles auto-start (each toggle a save);
and logs\\app.log held open by another program that shares it with no one."""

import json
import os
import subprocess
import time
import unittest

from faultsuite import record
from fwtest import APP_FILE_NAMES, LAUNCHER, AppTestCase, wait_for
from wine_faults import HOST, STARTED, DesktopFault, Holder, system_message, windows_path, wine

AUTO_START = "开机自动运行"
ERROR_SHARING_VIOLATION = 32
ERROR_DISK_FULL = 112
ERROR_FILE_READ_ONLY = 6009
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def run_entry():
    """The program's logon entry, or None."""
    out = wine("reg", "query", RUN_KEY, "/v", "Framewarden", check=False)
    return out.stdout.decode(errors="replace") if out.returncode == 0 else None


class SaveCase(DesktopFault):
    def configure(self):
        self.app.write_config({"target_processes": ["no-partner-" + self.id()],
                               "check_interval": 0.5})
        self.addCleanup(wine, "reg", "delete", RUN_KEY, "/v", "Framewarden", "/f", check=False)

    def config_bytes(self):
        with open(self.app.config_path, "rb") as f:
            return f.read()

    def leftovers(self):
        expected = set(APP_FILE_NAMES) | {os.path.basename(HOST), "config.json", "logs"}
        return sorted(set(os.listdir(self.app.dir)) - expected)

    def refused_then_saved(self, icon, reason, break_it, mend_it):
        """Toggles auto-start with the save broken, then mended: returns the ERROR line, which
        ends with `reason`."""
        original = self.config_bytes()
        before = len(self.errors())
        said = lambda text: self.app.log_lines().count(text)
        on, off = said("[INFO] 开机自启已开启"), said("[INFO] 开机自启已关闭")
        break_it()
        menu = self.open_menu(icon, 3)
        self.assertFalse(self.entry(menu, AUTO_START)["checked"])
        self.click_entry(menu, AUTO_START)
        error = self.wait_error(before)
        self.assertTrue(error.endswith(": " + reason), (error, reason))
        # Nothing taken as done: config.json whole and as it was, the logon entry undone, the
        # check mark as it was, no success logged.
        self.assertEqual(self.config_bytes(), original)
        self.assertEqual(self.leftovers(), [])
        self.assertIsNone(run_entry())
        self.assertEqual(said("[INFO] 开机自启已开启"), on)
        self.assertFalse(self.entry(self.open_menu(icon, 3), AUTO_START)["checked"])
        self.close_menu()

        mend_it()
        self.click_entry(self.open_menu(icon, 3), AUTO_START)
        self.assertTrue(wait_for(lambda: said("[INFO] 开机自启已开启") > on, timeout=30),
                        self.app.log())
        self.assertTrue(json.loads(self.config_bytes())["start_with_windows"])
        self.assertIsNotNone(run_entry())
        self.assertTrue(self.entry(self.open_menu(icon, 3), AUTO_START)["checked"])
        self.close_menu()
        # Back to off for the next case.
        self.click_entry(self.open_menu(icon, 3), AUTO_START)
        self.assertTrue(wait_for(lambda: said("[INFO] 开机自启已关闭") > off, timeout=30))
        self.assertEqual(len(self.errors()), before + 1, self.errors())
        return error[len("[ERROR] "):]


class SaveFault(SaveCase):
    def setUp(self):
        super().setUp()
        self.install_host()
        self.configure()

    def test_config_held_open_or_read_only(self):
        icon = self.start()
        holder = []
        cases = [
            ("config.json held open by another program without delete sharing (as editors, "
             "sync clients and virus scanners open it)",
             system_message(ERROR_SHARING_VIOLATION),
             lambda: holder.append(Holder(self, self.app.config_path, "rw")),
             lambda: holder.pop().release()),
            ("config.json marked read-only", system_message(ERROR_FILE_READ_ONLY),
             lambda: wine("attrib", "+r", windows_path(self.app.config_path)),
             lambda: wine("attrib", "-r", windows_path(self.app.config_path))),
        ]
        for fault, reason, break_it, mend_it in cases:
            with self.subTest(fault):
                error = self.refused_then_saved(icon, reason, break_it, mend_it)
                if reason == f"error {ERROR_FILE_READ_ONLY}":
                    error += (" (Wine has no text for ERROR_FILE_READ_ONLY; Windows says \"The "
                              "specified file is read only.\")")
                record(f"Windows: {fault}; the user toggles auto-start, then again once it is "
                       "let go",
                       f"one ERROR \"{error}\", the check mark and the logon entry left as they "
                       "were; the next toggle saves",
                       "config.json the old text byte for byte, then the new one whole; no "
                       "temporary file left")
        self.quit_from(self.open_menu(icon, 3))


@unittest.skipUnless(os.geteuid() == 0, "mounting needs root")
class FullDrive(SaveCase):
    """The application folder is the root of a drive of its own: a small tmpfs mapped as a drive
    letter in the prefix. logs\\ is bound from a folder outside it, so the log (and the instance
    lock inside it) stays writable whatever happens to the drive."""

    def setUp(self):
        super().setUp()
        size = sum(map(os.path.getsize, [HOST])) + 256 * 1024
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", self.app.dir],
                       check=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", self.app.dir], timeout=30)
        self.install_host()
        real_logs = os.path.join(self.app.root, "real-logs")
        os.makedirs(real_logs)
        os.makedirs(self.app.path("logs"))
        subprocess.run(["mount", "--bind", real_logs, self.app.path("logs")], check=True,
                       timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", self.app.path("logs")], timeout=30)
        devices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
        letter = next(c for c in "yxwvutsrqp" if not os.path.lexists(f"{devices}/{c}:"))
        os.symlink(self.app.dir, f"{devices}/{letter}:")
        self.addCleanup(os.unlink, f"{devices}/{letter}:")
        self.drive = letter.upper() + ":"
        self.configure()

    def leftovers(self):
        return [name for name in super().leftovers() if name != "filler"]

    def fill(self):
        with open(self.app.path("filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass

    def test_full_drive(self):
        icon = self.start(self.drive + "\\" + os.path.basename(HOST))
        error = self.refused_then_saved(icon, system_message(ERROR_DISK_FULL), self.fill,
                                        lambda: os.remove(self.app.path("filler")))
        self.quit_from(self.open_menu(icon, 3))
        record("Windows: the application folder on a full drive (a small tmpfs as a drive of its "
               "own); the user toggles auto-start, then again once there is room",
               f"one ERROR \"{error}\", the check mark and the logon entry left as they were; "
               "the next toggle saves",
               "config.json the old text byte for byte, then the new one whole; no temporary "
               "file left; the tray quits with 0")


    def test_first_start_on_a_full_drive(self):
        os.remove(self.app.config_path)
        self.fill()
        tray = subprocess.Popen([*LAUNCHER, self.drive + "\\" + os.path.basename(HOST)],
                                cwd=self.app.dir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tray.poll() is None and tray.kill())
        self.assertTrue(wait_for(lambda: STARTED in self.app.log_lines(), timeout=60),
                        self.app.log())
        warned = [line for line in self.app.log_lines() if line.startswith("[WARNING]")]
        self.assertEqual(len(warned), 1, self.app.log())
        self.assertTrue(warned[0].endswith(": " + system_message(ERROR_DISK_FULL)), warned)
        wine("taskkill", "/im", os.path.basename(HOST))
        self.assertEqual(tray.wait(timeout=60), 0)
        self.assertFalse(self.errors(), self.app.log())
        self.assertEqual(self.leftovers(), [])
        record("Windows: the first start (no config.json yet) with the application folder on a "
               "full drive",
               f"the tray runs on the defaults; one \"{warned[0][len('[WARNING] '):]}\"",
               "no file left in the folder; the tray quits with 0")


class LogHeld(AppTestCase):
    def test_log_held_open_exclusively_when_the_tray_starts(self):
        os.makedirs(self.app.path("logs"))
        log = self.app.path("logs", "app.log")
        with open(log, "wb") as f:
            f.write(b"earlier\r\n")
        self.app.write_config({"target_processes": ["no-partner-" + self.id()]})
        holder = Holder(self, log, "none")
        tray = self.app.spawn(stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tray.poll() is None and tray.kill())
        # The tray runs; what it logs waits.
        time.sleep(8)
        self.assertIsNone(tray.poll(), "the tray ended while its log was held")
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"earlier\r\n")
        holder.release()
        wine("taskkill", "/im", os.path.basename(self.app.exe))
        self.assertEqual(tray.wait(timeout=60), 0)
        lines = self.app.log_lines()
        self.assertEqual(self.app.log()[:9], "earlier\r\n")
        late = [line for line in lines if line.startswith("[WARNING] 日志文件曾无法打开")]
        self.assertEqual(len(late), 1, lines)
        self.assertTrue(late[0].endswith(": " + system_message(ERROR_SHARING_VIOLATION)), late)
        # Every entry once, in order: the late ones after the note, then the one that came
        # once the file was free.
        messages = [line for line in lines if line]  # "earlier" is shorter than a time stamp
        at = messages.index(late[0])
        self.assertIn(STARTED, messages[at + 1:])
        self.assertEqual(messages[-1], "[INFO] 收到结束信号，程序退出")
        self.assertEqual(len(messages), len(set(messages)), messages)
        waited = len(messages) - at - 2
        self.assertIn(f"其间暂存的 {waited} 条记录", late[0])
        record("Windows: logs\\app.log held open by another program that shares it with no one, "
               "as the tray starts; let go later",
               f"the tray runs all the same; once the file is free, one \"{late[0]}\" then the "
               "entries that waited, in order",
               "the log's earlier text; every entry once, in order; the tray quits with 0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
