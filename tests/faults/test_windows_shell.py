"""The Windows tray under what the session does around it: its icon lost as when Explorer
restarts, the camera driver unregistered while it runs and registered again, and a second copy
started from another folder."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid

import test_windows_tray as tray_tests
from faultsuite import record
from fwtest import (EXE_NAME, LAUNCHER, AppDir, AppTestCase, obs_format_file, unix_processes,
                    wait_for)
from wine_faults import TOOL, DesktopFault, find_icon, tool, wine

RECEIVER = os.environ.get("FRAMEWARDEN_VCAM_RECEIVER", "")
OBS_KEY = rf"HKLM\Software\Classes\CLSID\{tray_tests.OBS_CLSID}"
CAMERA_UP = tray_tests.CAMERA_UP
STARTED = tray_tests.STARTED


def register_obs(on):
    if on:
        wine("reg", "add", OBS_KEY + r"\InprocServer32", "/ve", "/d", r"C:\obs.dll", "/f")
    else:
        wine("reg", "delete", OBS_KEY, "/f", check=False)


@unittest.skipUnless(TOOL, "the Windows build only")
class IconLost(DesktopFault):
    def setUp(self):
        super().setUp()
        self.install_host()
        self.app.write_config({"target_processes": ["no-partner-" + self.id()]})

    def test_icon_comes_back_when_a_new_explorer_announces_its_taskbar(self):
        icon = self.start()
        # Explorer gone and back: its icons are lost, then it tells every program.
        self.assertEqual(tool("drop-icon", self.desktop_name), "ok")
        self.assertTrue(wait_for(lambda: find_icon() is None, timeout=30, interval=0.5),
                        "the icon stayed")
        self.assertEqual(tool("taskbar-created", self.desktop_name), "ok")
        icon = wait_for(find_icon, timeout=30, interval=0.5)
        self.assertTrue(icon, "the icon did not come back")
        # It is the program's icon still: its menu comes up and Quit ends the program.
        lines = self.quit_from(self.open_menu(icon, 3))
        self.assertFalse([line for line in lines if line.startswith("[ERROR]")], lines)
        record("Windows: the tray's icon lost as when Explorer restarts, then the new "
               "Explorer's \"TaskbarCreated\"",
               "the icon is back in the notification area at once; nothing logged",
               "the menu answers; Quit ends the program with 0")


class Partner:
    """A copy of vcam_receiver.exe named like the partner application, reading the OBS queue."""

    def __init__(self, test, path, reference, frames):
        with open(obs_format_file(), "w") as f:
            f.write("320x240x333333")
        self.out = os.path.join(os.path.dirname(path), f"partner-{uuid.uuid4().hex[:6]}.txt")
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([*LAUNCHER, path, "obs", reference, "320x240",
                                          str(frames), "--timeout", "300"],
                                         stdout=out, stderr=subprocess.DEVNULL)
        test.addCleanup(self.end)

    def lines(self):
        with open(self.out) as f:
            return [line.strip() for line in f]

    def frames(self):
        return [line for line in self.lines() if line.startswith("frame ")]

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)


@unittest.skipUnless(RECEIVER, "the Windows build only")
class WithPartner(AppTestCase):
    prepare = tray_tests.DefaultMode.prepare
    log_has = tray_tests.DefaultMode.log_has

    def setUp(self):
        super().setUp()
        register_obs(True)
        self.addCleanup(register_obs, False)
        self.scratch = tempfile.TemporaryDirectory(prefix="fw-partner-")
        self.addCleanup(self.scratch.cleanup)

    def spawn_tray(self, app=None):
        proc = (app or self.app).spawn(stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def programs(self):
        """The command lines of this case's copies of the program running now."""
        return [command for command in unix_processes(os.path.basename(self.app.root)).values()
                if EXE_NAME.lower() in command.lower()]

    def end_trays(self, *procs):
        wine("taskkill", "/im", "Framewarden.exe", check=False)
        for proc in procs:
            self.assertEqual(proc.wait(timeout=60), 0)

    def test_camera_driver_unregistered_while_the_tray_runs_then_registered_again(self):
        partner_exe, reference = self.prepare()
        tray = self.spawn_tray()
        self.assertTrue(wait_for(lambda: self.log_has(STARTED), timeout=60), self.app.log())
        alone = len(self.programs())
        first = Partner(self, partner_exe, reference, 100000)
        self.assertTrue(wait_for(lambda: self.log_has(CAMERA_UP), timeout=60), self.app.log())
        self.assertTrue(wait_for(lambda: len(first.frames()) >= 5, timeout=60), first.lines())

        # The driver uninstalled: the stream under way goes on, its filter already loaded.
        register_obs(False)
        seen = len(first.frames())
        self.assertTrue(wait_for(lambda: len(first.frames()) >= seen + 10, timeout=60))
        # The partner restarts: the next streamer finds no camera and the user is told once.
        first.end()
        self.assertTrue(wait_for(lambda: self.log_has(tray_tests.STOP), timeout=30))
        # The stopped streamer sends until it has seen the stop: the next partner comes after.
        self.assertTrue(wait_for(lambda: len(self.programs()) == alone, timeout=60),
                        self.programs())
        second = Partner(self, partner_exe, reference, 100000)
        told = re.compile(r"\[WARNING\] 提示用户: (.*)$")
        self.assertTrue(wait_for(lambda: any(told.match(l) for l in self.app.log_lines()),
                                 timeout=60), self.app.log())
        self.assertTrue(wait_for(lambda: self.app.log().count("推流进程已退出") >= 2, timeout=60),
                        self.app.log())
        notice = next(told.match(l).group(1) for l in self.app.log_lines() if told.match(l))
        self.assertEqual(self.app.log_lines().count(CAMERA_UP), 1)
        self.assertEqual(second.frames(), [])

        # Installed again: a later try streams, and the partner gets frames, untouched.
        register_obs(True)
        self.assertTrue(wait_for(lambda: self.app.log_lines().count(CAMERA_UP) == 2,
                                 timeout=90), self.app.log())
        self.assertTrue(wait_for(lambda: len(second.frames()) >= 10, timeout=60),
                        second.lines())
        errors = [float(line.split()[5]) for line in second.frames()]
        self.assertEqual(max(errors), 0.0, second.lines()[-5:])
        self.assertEqual(sum(l.startswith("[WARNING] 提示用户: ") for l in self.app.log_lines()),
                         1, self.app.log())
        self.end_trays(tray)
        record("Windows: the camera driver unregistered while the tray streams, the partner "
               "restarted, then the driver registered again",
               "the stream under way goes on; the next streamer finds no camera: one notice "
               f"(balloon and WARNING \"提示用户: {notice[:40]}…\"), tries again at longer "
               "intervals; once registered, the next try streams without the user's help",
               "the partner's frames the video's own, before and after; the tray quits with 0")

    def test_a_second_copy_from_another_folder(self):
        partner_exe, reference = self.prepare()
        other = AppDir()
        self.addCleanup(other.cleanup)
        shutil.copy2(self.app.config_path, other.config_path)
        first = self.spawn_tray()
        self.assertTrue(wait_for(lambda: self.log_has(STARTED), timeout=60), self.app.log())
        # The same folder again: that copy ends at once.
        again = self.app.run(timeout=120)
        self.assertEqual(again.returncode, 0)
        self.assertEqual(self.app.log_lines().count(STARTED), 1)
        self.assertEqual(sum(l.startswith("[INFO] 程序已在运行") for l in self.app.log_lines()),
                         1, self.app.log())
        # Another folder: an instance of its own, with its own settings and log.
        second = self.spawn_tray(other)
        self.assertTrue(wait_for(lambda: STARTED in other.log_lines(), timeout=60), other.log())
        # Both want the one OBS camera for the one partner: the copy whose tick sees the
        # partner first streams, the other is told the camera is taken and leaves it alone.
        partner = Partner(self, partner_exe, reference, 100000)
        self.assertTrue(wait_for(lambda: len(partner.frames()) >= 10, timeout=60),
                        partner.lines())

        def told(lines):
            return [l for l in lines if l.startswith("[WARNING] 提示用户: ")]

        copies = lambda: [self.app.log_lines(), other.log_lines()]
        self.assertTrue(wait_for(lambda: any(told(lines) for lines in copies()), timeout=90),
                        self.app.log() + other.log())
        streaming = [CAMERA_UP in lines for lines in copies()]
        refused = [bool(told(lines)) for lines in copies()]
        self.assertEqual(sorted(streaming), [False, True], self.app.log() + other.log())
        self.assertEqual(refused, [not up for up in streaming], self.app.log() + other.log())
        notice = told(copies()[refused.index(True)])[0]
        errors = [float(line.split()[5]) for line in partner.frames()]
        self.assertEqual(max(errors), 0.0, partner.lines()[-5:])
        self.end_trays(first, second)
        record("Windows: a second copy started from another folder, both wanting the camera",
               "each folder is an instance of its own, with its own config.json and log (a copy "
               "started again from the same folder ends at once: \"程序已在运行（…），本次启动"
               "直接退出\"); the two wanting one camera: the one whose tick sees the partner first "
               "streams, the other is told "
               f"\"{notice[len('[WARNING] 提示用户: '):][:40]}…\" and leaves it alone",
               "the streaming copy's frames the video's own; both trays quit with 0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
