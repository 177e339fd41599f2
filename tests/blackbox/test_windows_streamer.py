"""Framewarden.exe's streamer under Wine, end to end into the UnityCapture and OBS virtual camera
protocols. The drivers themselves cannot run here: vcam_receiver.exe plays the filter's part on
the same named objects, and the drivers' registrations are stand-in registry keys."""

import os
import subprocess
import tempfile
import unittest

from fwtest import LAUNCHER, AppTestCase, make_video, wait_for

RECEIVER = os.environ.get("FRAMEWARDEN_VCAM_RECEIVER", "")
CAMERA_FAILED = "[ERROR] 无法打开虚拟摄像头（请确认已安装 UnityCapture 或 OBS 虚拟摄像头驱动）: "
CLSIDS = {
    "unitycapture": "{5C2CD55C-92AD-4999-8666-912BD3E70010}",
    "obs": "{A3FCE0F5-3493-419F-958A-ABA1250EC20B}",
}
VIDEOS = tempfile.TemporaryDirectory(prefix="fw-videos-")
CLIP = os.path.join(VIDEOS.name, "clip.mp4")  # 320x240, 30 fps, 45 frames, each one different


def setUpModule():
    make_video(CLIP, seconds=1.5, size="320x240")


def tearDownModule():
    VIDEOS.cleanup()
    for driver in CLSIDS:
        register(driver, False)


def register(driver, on):
    """Adds or removes the driver's filter registration as its installer would leave it. (The
    installers register machine-wide; Wine's HKCR does not show per-user classes anyway.)"""
    key = rf"HKLM\Software\Classes\CLSID\{CLSIDS[driver]}"
    if on:
        args = ["reg", "add", key + r"\InprocServer32", "/ve", "/d",
                rf"C:\windows\system32\{driver}.dll", "/f"]
    else:
        args = ["reg", "delete", key, "/f"]
    subprocess.run([*LAUNCHER, *args], capture_output=True, timeout=60, check=on)


@unittest.skipUnless(RECEIVER, "the Windows build only")
class WindowsStreamer(AppTestCase):
    def setUp(self):
        super().setUp()
        for driver in CLSIDS:
            register(driver, False)

    def configure(self, **settings):
        config = {"video_path": CLIP, "output_width": 320, "output_height": 240, "fps": 30,
                  "loop": True}
        config.update(settings)
        self.app.write_config(config)

    def spawn_streamer(self):
        proc = self.app.spawn("--streamer", stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def stop(self, proc):
        with open(self.app.path(".stop_streamer"), "w"):
            pass
        self.assertEqual(proc.wait(timeout=30), 0)

    def receive(self, driver, frames):
        """Runs the receiver until it has `frames` frames; its output lines."""
        proc = subprocess.Popen([*LAUNCHER, RECEIVER, driver, CLIP, str(frames)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def check_frames(self, lines, count, max_error):
        frames = [line.split() for line in lines if line.startswith("frame ")]
        self.assertEqual(len(frames), count, lines)
        sources = [int(f[3]) for f in frames]
        errors = [float(f[5]) for f in frames]
        self.assertLessEqual(max(errors), max_error, lines)
        # Frames arrive in the video's order; a skipped one is fine, a step back only at the loop.
        steps = [(b - a) % 45 for a, b in zip(sources, sources[1:])]
        self.assertTrue(all(1 <= s <= 5 for s in steps), sources)

    def test_unitycapture_gets_every_frame_upright_in_rgba(self):
        register("unitycapture", True)
        self.configure(backend="unitycapture")
        receiver = self.receive("unitycapture", 50)  # more than the clip: the loop is crossed
        streamer = self.spawn_streamer()
        out, _ = receiver.communicate(timeout=90)
        lines = out.splitlines()
        self.assertEqual(receiver.returncode, 0, lines)
        self.assertIn("header width 320 height 240 stride 320 format 0 resize 1 mirror 0 "
                      "timeout 1000", lines)
        self.assertFalse([line for line in lines if line.startswith("alpha")], lines)
        # RGBA carries BGR losslessly: only an exact copy of a source frame passes.
        self.check_frames(lines, 50, 0.0)
        self.stop(streamer)
        self.assertIn("[INFO] 虚拟摄像头已启动: Unity Video Capture", self.app.log_lines())

    def test_obs_queue_gets_nv12_frames_and_is_left_stopping(self):
        register("obs", True)
        self.configure(backend="OBS")
        streamer = self.spawn_streamer()
        receiver = self.receive("obs", 20)
        first = receiver.stdout.readline().split()
        self.assertEqual(first[:7], ["header", "cx", "320", "cy", "240", "interval", "333333"])
        self.assertEqual(first[8:], ["96", "115328", "230560", "type", "0"])
        lines = [receiver.stdout.readline().strip() for _ in range(21)]
        self.assertEqual(lines[-1], "done", lines)
        # 4:2:0 chroma on testsrc2's sharp colour edges costs a few levels, no more.
        self.check_frames(lines, 20, 6.0)
        self.stop(streamer)
        self.assertEqual(receiver.stdout.readline().strip(), "stopping")
        self.assertEqual(receiver.wait(timeout=30), 0)
        self.assertIn("[INFO] 虚拟摄像头已启动: OBS Virtual Camera", self.app.log_lines())

    def test_driver_choice_and_result_codes(self):
        """Which camera opens, or which code ends the streamer, by registrations and settings."""
        cases = [
            # registered, settings, exit status (None: runs), device or log line
            ((), {}, 3, None),
            ((), {"backend": "obs"}, 3, None),
            (("unitycapture",), {"backend": "obs"}, 3, None),
            (("unitycapture", "obs"), {}, None, "OBS Virtual Camera"),
            (("unitycapture",), {}, None, "Unity Video Capture"),
            (("unitycapture", "obs"), {"device": "Unity Video Capture #3"}, None,
             "Unity Video Capture #3"),
            (("obs",), {"output_width": 321}, 1, CAMERA_FAILED),
            (("obs",), {"device": "Some Camera"}, 1, CAMERA_FAILED),
        ]
        for registered, settings, status, expected in cases:
            with self.subTest(registered=registered, settings=settings):
                self.setUp()
                for driver in registered:
                    register(driver, True)
                self.configure(**settings)
                if status is not None:
                    result = self.app.run("--streamer", timeout=60)
                    self.assertEqual(result.returncode, status)
                    errors = [l for l in self.app.log_lines() if l.startswith("[ERROR]")]
                    self.assertEqual(len(errors), 1, errors)
                    if expected:
                        self.assertTrue(errors[0].startswith(expected), errors)
                    continue
                streamer = self.spawn_streamer()
                started = "[INFO] 虚拟摄像头已启动: " + expected
                self.assertTrue(wait_for(lambda: started in self.app.log_lines(), timeout=30),
                                self.app.log_lines())
                self.stop(streamer)

    def test_a_second_writer_finds_the_obs_queue_in_use(self):
        register("obs", True)
        self.configure(backend="obs")
        first = self.spawn_streamer()
        self.assertTrue(wait_for(lambda: any("虚拟摄像头已启动" in l for l in self.app.log_lines()),
                                 timeout=30))
        result = self.app.run("--streamer", timeout=60)
        self.assertEqual(result.returncode, 1)
        failed = [l for l in self.app.log_lines() if l.startswith(CAMERA_FAILED)]
        self.assertEqual(len(failed), 1, self.app.log_lines())
        self.assertIn("OBSVirtualCamVideo: ", failed[0])
        self.assertIsNone(first.poll(), "the first writer keeps streaming")
        self.stop(first)


if __name__ == "__main__":
    unittest.main(verbosity=2)
