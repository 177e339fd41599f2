"""Framewarden.exe's default mode under Wine from start to end: the tray process watches for the
partner application, starts the streamer without a window when it appears (into the OBS queue,
read by the partner itself), stops it when the partner goes, and ends when the session asks it
to. The partner is a copy of vcam_receiver.exe named like the partner application."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from fwtest import (LAUNCHER, AppTestCase, decode_video, make_video, obs_format_file, pids,
                    wait_for)

RECEIVER = os.environ.get("FRAMEWARDEN_VCAM_RECEIVER", "")
OBS_CLSID = "{A3FCE0F5-3493-419F-958A-ABA1250EC20B}"
STARTED = "[INFO] 程序已启动，常驻后台运行"
START = "[INFO] 检测到直播伴侣运行，启动虚拟摄像头推流"
CAMERA_UP = "[INFO] 虚拟摄像头已启动: OBS Virtual Camera"
STOP = "[INFO] 直播伴侣已退出，关停虚拟摄像头推流"
STREAMER_SAW_FLAG = "[INFO] 收到停止信号，正在退出"
TERMINATED = "[INFO] 收到结束信号，程序退出"
PARENT_GONE = re.compile(r"\[WARNING\] 启动推流器的进程 \d+ 已退出，停止推流$")


def wine(*args, **kwargs):
    return subprocess.run([*LAUNCHER, *args], capture_output=True, timeout=60, **kwargs)


@unittest.skipUnless(RECEIVER, "the Windows build only")
class DefaultMode(AppTestCase):
    def setUp(self):
        super().setUp()
        key = rf"HKLM\Software\Classes\CLSID\{OBS_CLSID}"
        wine("reg", "add", key + r"\InprocServer32", "/ve", "/d", r"C:\obs.dll", "/f", check=True)
        self.addCleanup(wine, "reg", "delete", key, "/f")
        self.scratch = tempfile.TemporaryDirectory(prefix="fw-partner-")
        self.addCleanup(self.scratch.cleanup)

    def log_has(self, line):
        return line in self.app.log_lines()

    def streamers(self):
        """The Wine processes of streamers run from this test's application folder."""
        folder = os.path.basename(self.app.root).encode()
        found = []
        for pid in pids():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read()
            except OSError:
                continue
            if folder in argv and b"--streamer" in argv:
                found.append(pid)
        return found

    def prepare(self):
        """A clip configured as the video, its decoded reference, and a partner named for this
        test: a copy of the receiver. Returns the partner and the reference."""
        token = uuid.uuid4().hex[:8]
        clip = make_video(os.path.join(self.scratch.name, "clip.mp4"), seconds=1, size="320x240")
        reference = decode_video(clip, os.path.join(self.scratch.name, "clip.yuv"), "320x240",
                                 "yuv420p")
        partner = os.path.join(self.scratch.name, f"LivePartner-{token}.exe")
        shutil.copy2(RECEIVER, partner)
        self.app.write_config({"video_path": clip, "output_width": 320, "output_height": 240,
                               "backend": "obs", "target_processes": [f"livepartner-{token}"],
                               "check_interval": 0.5})
        return partner, reference

    def test_streams_while_the_partner_runs_and_ends_when_asked(self):
        partner, reference = self.prepare()
        tray = self.app.spawn(stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tray.poll() is None and tray.kill())
        self.assertTrue(wait_for(lambda: self.log_has(STARTED), timeout=60), self.app.log_lines())
        self.assertFalse(self.log_has(START))

        # The partner's camera filter, created before any queue is ready, offers the mode the
        # last streamer left behind: the one this streamer will send.
        with open(obs_format_file(), "w") as f:
            f.write("320x240x333333")
        receiver = subprocess.Popen([*LAUNCHER, partner, "obs", reference, "320x240", "10"],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: receiver.poll() is None and receiver.kill())
        self.addCleanup(receiver.stdout.close)
        lines = []
        for line in receiver.stdout:
            lines.append(line.strip())
            if line.strip() in ("done", "timed out"):
                break
        self.assertEqual(lines[-1], "done", lines)
        self.assertTrue(self.log_has(START))
        self.assertTrue(self.log_has(CAMERA_UP))
        errors = [float(line.split()[5]) for line in lines if line.startswith("frame ")]
        self.assertEqual(len(errors), 10)
        # The decoded planes as they are.
        self.assertEqual(max(errors), 0.0, lines)

        receiver.kill()
        receiver.wait(timeout=30)
        self.assertTrue(wait_for(lambda: self.log_has(STREAMER_SAW_FLAG), timeout=30),
                        self.app.log_lines())
        self.assertTrue(self.log_has(STOP))

        # The session's request to end, as taskkill sends it: WM_CLOSE to the tray's window.
        wine("taskkill", "/im", "Framewarden.exe")
        self.assertEqual(tray.wait(timeout=60), 0)
        self.assertTrue(self.log_has(TERMINATED), self.app.log_lines())
        self.assertFalse([line for line in self.app.log_lines() if line.startswith("[ERROR]")],
                         self.app.log_lines())

    def test_a_tray_ended_by_force_leaves_no_streamer(self):
        partner, reference = self.prepare()
        # A partner that stays: it waits for far more frames than the test sends.
        with open(obs_format_file(), "w") as f:
            f.write("320x240x333333")
        said = os.path.join(self.scratch.name, "partner.txt")
        with open(said, "w") as out:
            receiver = subprocess.Popen([*LAUNCHER, partner, "obs", reference, "320x240",
                                         "100000", "--timeout", "600"],
                                        stdout=out, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: receiver.poll() is None and receiver.kill())

        def partner_lines():
            with open(said) as f:
                return [line.strip() for line in f]

        ways = [
            # By name, as users type it: every process of that name ends, the streamer too.
            ("taskkill /F", lambda tray: wine("taskkill", "/f", "/im", "Framewarden.exe"), False),
            # The tray's process alone ended at once, as TerminateProcess ends it: the streamer
            # sees its parent gone and ends in order.
            ("killed outright", lambda tray: tray.send_signal(signal.SIGKILL), True),
        ]
        for n, (way, end, in_order) in enumerate(ways, start=1):
            with self.subTest(way):
                tray = self.app.spawn(stderr=subprocess.DEVNULL)
                self.addCleanup(lambda: tray.poll() is None and tray.kill())
                self.assertTrue(wait_for(lambda: self.app.log_lines().count(CAMERA_UP) >= n,
                                         timeout=60), self.app.log_lines())
                self.assertTrue(self.streamers(), self.app.log_lines())
                stops_before = partner_lines().count("stopping")
                lines_before = len(self.app.log_lines())
                end(tray)
                tray.wait(timeout=60)
                gone = time.monotonic()
                self.assertTrue(wait_for(lambda: not self.streamers(), timeout=10),
                                self.app.log_lines())
                self.assertLess(time.monotonic() - gone, 2.5)
                if in_order:
                    told = self.app.log_lines()[lines_before:]
                    self.assertEqual(len([l for l in told if PARENT_GONE.match(l)]), 1, told)
                    self.assertEqual([l for l in told if l.startswith("[ERROR]")], [], told)
                    # The queue marked stopped, as at a stop: the partner's filter sees it.
                    self.assertTrue(wait_for(
                        lambda: partner_lines().count("stopping") > stops_before, timeout=10),
                        partner_lines()[-5:])
        receiver.kill()
        receiver.wait(timeout=60)


if __name__ == "__main__":
    unittest.main(verbosity=2)
