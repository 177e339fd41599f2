"""The application folder read-only, or on a full file system, while the tray runs and the user
chooses a video and toggles auto-start: each failure is one clear log line, config.json stays
whole (the old text, then the new one once the folder is writable again), no temporary file is
left, and the tray keeps serving its menu. Needs root, for the mounts."""

import json
import os
import subprocess
import time
import unittest

from desktop import choose_in_dialog, dialog_window
from faultsuite import fill_until_full, record
from fwtest import APP_FILES, install_app, wait_for
from test_tray import DIALOG_TITLE, TrayTestCase

MENU_FAILED = "[ERROR] 菜单操作出错: "


def mount(*args):
    subprocess.run(["mount", *args], check=True, timeout=30)


@unittest.skipUnless(os.geteuid() == 0, "mounting needs root")
class StorageFault(TrayTestCase):
    """The application folder is a tmpfs of its own; logs/ is bound from a folder outside it,
    so the log (and the instance lock inside it) stays writable whatever happens to the folder."""

    def setUp(self):
        super().setUp()
        size = sum(map(os.path.getsize, APP_FILES)) + 256 * 1024
        mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", self.app.dir)
        self.addCleanup(subprocess.run, ["umount", "-l", self.app.dir], timeout=30)
        install_app(self.app.dir)
        real_logs = os.path.join(self.app.root, "real-logs")
        os.makedirs(real_logs)
        os.makedirs(self.app.path("logs"))
        mount("--bind", real_logs, self.app.path("logs"))
        self.addCleanup(subprocess.run, ["umount", "-l", self.app.path("logs")], timeout=30)
        self.video = os.path.join(self.app.root, "chosen.mp4")
        open(self.video, "wb").close()
        self.app.write_config({"target_processes": ["no-partner-" + self.id()],
                               "check_interval": 0.5})
        with open(self.app.config_path, "rb") as f:
            self.original = f.read()

    def assertOneMenuError(self, before, reason):
        """One more menu error than `before`, naming the reason; returns it."""
        self.assertTrue(wait_for(lambda: len(self.menu_errors()) > before, timeout=15),
                        self.app.log())
        errors = self.menu_errors()
        self.assertEqual(len(errors), before + 1, errors)
        self.assertIn(reason, errors[-1])
        return errors[-1]

    def menu_errors(self):
        return [l for l in self.app.log_lines() if l.startswith("[ERROR]")]

    def assertConfigIs(self, text):
        with open(self.app.config_path, "rb") as f:
            self.assertEqual(f.read(), text)
        installed = {os.path.basename(path) for path in APP_FILES}
        leftovers = sorted(set(os.listdir(self.app.dir)) - installed - {"config.json", "logs",
                                                                        "filler"})
        self.assertEqual(leftovers, [])

    def choose(self, menu):
        menu.click("选择视频")
        window = dialog_window(DIALOG_TITLE)
        self.assertTrue(window, "the file dialog did not open")
        choose_in_dialog(window, self.video, attempts=3)
        self.assertTrue(wait_for(lambda: not dialog_window(DIALOG_TITLE, timeout=0)))

    def check_fault_then_recovery(self, name, reason, break_folder, mend_folder):
        proc, menu = self.start()
        self.assertTrue(self.wait_log("[INFO] 程序已启动，常驻后台运行"))
        break_folder()

        menu.click("开机自动运行")
        toggle_error = self.assertOneMenuError(0, reason)
        self.assertConfigIs(self.original)
        self.choose(menu)
        choose_error = self.assertOneMenuError(1, reason)
        self.assertConfigIs(self.original)
        # The menu shows what config.json holds, and still answers, ticks after the failure.
        time.sleep(1.5)
        self.assertEqual(menu.item("选择视频")["label"], "选择视频: 未选择视频")
        self.assertNotIn(f"[INFO] 已选择视频: {self.video}", self.app.log_lines())

        mend_folder()
        self.choose(menu)
        self.assertTrue(self.wait_log(f"[INFO] 已选择视频: {self.video}"))
        with open(self.app.config_path, "rb") as f:
            saved = json.loads(f.read().decode("utf-8"))
        self.assertEqual(saved["video_path"], self.video)
        self.assertEqual(len(self.menu_errors()), 2)
        self.assertTrue(menu.wait_item("选择视频: chosen.mp4"))
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        self.assertEqual(self.count("[INFO] 用户退出程序"), 1)
        record(f"application folder {name} while the tray runs: auto-start toggled, a video "
               "chosen",
               f"one ERROR line each, as \"{toggle_error[8:]}\"; "
               "the menu keeps showing the saved video; once writable, the next choice is saved",
               "config.json the old text byte for byte, then the new one whole; no temporary "
               "file left; the tray quits with 0")

    def test_read_only_folder(self):
        self.check_fault_then_recovery(
            "remounted read-only", "Read-only file system",
            lambda: mount("-o", "remount,ro", self.app.dir),
            lambda: mount("-o", "remount,rw", self.app.dir))

    def test_full_file_system(self):
        self.check_fault_then_recovery(
            "on a full file system (small tmpfs)", "No space left on device",
            lambda: fill_until_full(self.app.path("filler")),
            lambda: os.remove(self.app.path("filler")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
