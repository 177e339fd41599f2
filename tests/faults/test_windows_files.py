"""The Windows build's own files under what other programs and the drive do to them, on Wine's
desktop: config.json held open by another program without delete sharing, or marked read-only,
the application folder on a full drive, when the user toggles auto-start (each toggle a save);
logs\\app.log held open by another program that shares it with no one; and the tray ended by
taskkill /F in the middle of a save."""

import json
import os
import subprocess
import time
import unittest

from faultsuite import fill_until_full, record
from fwtest import APP_FILE_NAMES, LAUNCHER, AppTestCase, make_video, obs_format_file, wait_for
from wine_faults import (HOST, STARTED, TOOL, DesktopFault, Holder, system_message, windows_path,
                         wine)

AUTO_START = "开机自动运行"
ERROR_SHARING_VIOLATION = 32
ERROR_DISK_FULL = 112
ERROR_FILE_READ_ONLY = 6009
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
OBS_FILTER_KEY = r"HKLM\Software\Classes\CLSID\{A3FCE0F5-3493-419F-958A-ABA1250EC20B}"
REMOVED = "[INFO] 已删除中断的保存留下的临时文件: "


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
        fill_until_full(self.app.path("filler"))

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


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def contents(path):
    """The file's bytes; None when there is none."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class InterruptedSave(AppTestCase):
    """The tray ended by taskkill /F (TerminateProcess) in the middle of a save at its start,
    held by file_tool as its debugger just before the save renames its temporary file; then
    started again."""

    def setUp(self):
        super().setUp()
        # The OBS camera's filter registered, as OBS Studio's installer leaves it.
        wine("reg", "add", OBS_FILTER_KEY + r"\InprocServer32", "/ve", "/d", r"C:\obs.dll", "/f")
        self.addCleanup(wine, "reg", "delete", OBS_FILTER_KEY, "/f", check=False)

    def killed_in_save(self, marker):
        """Starts the tray stopped at the rename of the save whose temporary file's path holds
        `marker`, then ends it with taskkill /F; returns its process id."""
        tool = subprocess.Popen([*LAUNCHER, TOOL, "pause-at-save", marker,
                                 windows_path(self.app.exe)], cwd=self.app.dir,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        self.addCleanup(tool.stdout.close)
        said = tool.stdout.readline().split()
        self.assertEqual(said[:1], ["paused"], self.app.log())
        pid = int(said[1])
        ended = wine("taskkill", "/f", "/pid", str(pid), check=False)
        self.assertEqual(ended.returncode, 0, ended.stdout)
        tool.stdin.close()
        self.assertEqual(tool.stdout.read().split(), ["ended"])
        self.assertEqual(tool.wait(timeout=60), 0)
        return pid

    def test_the_next_start_removes_what_the_save_left_and_nothing_else(self):
        video = make_video(os.path.join(self.app.root, "clip.mp4"), seconds=1, size="320x240")
        appdata = os.path.dirname(obs_format_file())
        os.makedirs(appdata, exist_ok=True)
        cases = [
            # The first start writes the defaults: no config.json yet.
            ("its first save of config.json", "config.json.tmp", self.app.dir, "config.json",
             lambda: os.path.exists(self.app.config_path) and os.remove(self.app.config_path),
             None, lambda text: isinstance(json.loads(text), dict)),
            # The OBS camera chosen: the start offers its mode in obs-virtualcam.txt, which
            # OBS's own filter and OBS Studio share.
            ("its save of %APPDATA%\\obs-virtualcam.txt (the OBS camera's mode)",
             "obs-virtualcam.txt.tmp", appdata, "obs-virtualcam.txt",
             lambda: (self.app.write_config({"video_path": windows_path(video), "backend": "obs",
                                             "output_width": 640, "output_height": 360,
                                             "fps": 25,
                                             "target_processes": ["no-partner-" + self.id()]}),
                      write_bytes(obs_format_file(), b"1280x720x333333")),
             b"1280x720x333333", lambda text: text == b"640x360x400000"),
        ]
        for what, marker, folder, saved, prepare, before, after in cases:
            with self.subTest(what):
                prepare()
                path = os.path.join(folder, saved)
                pid = self.killed_in_save(marker)
                temporary = os.path.join(folder, f"{saved}.tmp{pid}")
                self.assertTrue(os.path.isfile(temporary))
                # What was saved before is whole; names like the program's that it never
                # writes, and other programs' files, stay.
                self.assertEqual(contents(path), before)
                kept = [f"{saved}.tmp", f"{saved}.tmpx", f"{saved}.tmp0{pid}",
                        f"{saved}.tmp{pid}.bak", f"notes.txt.tmp{pid}"]
                for name in kept:
                    with open(os.path.join(folder, name), "w") as f:
                        f.write("{")
                    self.addCleanup(lambda p=os.path.join(folder, name): os.path.exists(p) and
                                    os.remove(p))
                removed = [l for l in self.app.log_lines()
                           if l.startswith(REMOVED) and l.endswith(f"\\{saved}.tmp{pid}")]
                self.assertEqual(removed, [])
                starts = self.app.log_lines().count(STARTED)
                tray = self.app.spawn(stderr=subprocess.DEVNULL)
                self.addCleanup(lambda: tray.poll() is None and tray.kill())
                self.assertTrue(wait_for(lambda: self.app.log_lines().count(STARTED) > starts,
                                         timeout=90), self.app.log())
                self.assertFalse(os.path.exists(temporary))
                for name in kept:
                    self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
                removed = [l for l in self.app.log_lines()
                           if l.startswith(REMOVED) and l.endswith(f"\\{saved}.tmp{pid}")]
                self.assertEqual(len(removed), 1, self.app.log())
                wine("taskkill", "/im", os.path.basename(self.app.exe))
                self.assertEqual(tray.wait(timeout=60), 0)
                self.assertTrue(after(contents(path)), contents(path))
                self.assertFalse([l for l in self.app.log_lines()
                                  if l.startswith(("[ERROR]", "[WARNING]"))], self.app.log())
                shown = "%APPDATA%\\" if folder == appdata else "APP_DIR\\"
                record(f"Windows: the tray ended with taskkill /F during {what} at its start "
                       "(held just before the rename), then started again",
                       f"the next start removes the temporary file with one INFO "
                       f"\"{REMOVED[7:]}{shown}{saved}.tmpPID\"",
                       f"{saved} as it was{' (none yet)' if before is None else ''}, then "
                       "saved whole; names like the program's that it "
                       "never writes and other files untouched; the tray quits with 0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
