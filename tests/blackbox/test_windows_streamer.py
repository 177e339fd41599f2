"""Framewarden.exe's streamer under Wine, end to end into the UnityCapture and OBS virtual camera
protocols. The drivers themselves cannot run here: vcam_receiver.exe plays the filter's part on
the same named objects, in the filter's order and on its own clock (so it may show a frame twice
or skip one), and the drivers' registrations are stand-in registry keys."""

import os
import queue
import subprocess
import tempfile
import threading
import time
import unittest

from fwtest import (LAUNCHER, AppTestCase, decode_video, frame_bytes, make_video, obs_format_file,
                    wait_for)

RECEIVER = os.environ.get("FRAMEWARDEN_VCAM_RECEIVER", "")
CAMERA_FAILED = "[ERROR] 无法打开虚拟摄像头（请确认已安装 UnityCapture 或 OBS 虚拟摄像头驱动）: "
STARTED = "[INFO] 虚拟摄像头已启动: "
CAMERA_TROUBLE = "[WARNING] 虚拟摄像头出现问题，推流继续: "
CLSIDS = {
    "unitycapture": "{5C2CD55C-92AD-4999-8666-912BD3E70010}",
    "obs": "{A3FCE0F5-3493-419F-958A-ABA1250EC20B}",
}
VIDEO_INPUT_INSTANCES = (
    r"HKLM\Software\Classes\CLSID\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\Instance")
VIDEOS = tempfile.TemporaryDirectory(prefix="fw-videos-")
CLIP = os.path.join(VIDEOS.name, "clip.mp4")  # 320x240, 30 fps, 45 frames, each one different
CLIP_FRAMES = 45
CAMERA_SIZE = "320x240"
# What the receiver compares with: the clip decoded by ffmpeg in the samples each driver carries.
REFERENCE_FORMATS = {"unitycapture": "rgb24", "obs": "yuv420p"}
# The OBS queue carries the decoded planes as they are: only an exact copy of a source frame
# passes. UnityCapture's RGBA is the program's BT.601 conversion, which stays within a level or
# two of ffmpeg's (0.64 on average for this clip), while the nearest other frame is 4 and more off.
OBS_ERROR = 0.0
UNITY_ERROR = 1.5
# A picture scaled into its box: the program's area filter against ffmpeg's, within a level on
# average, black bars included (one wrong bar is 16 levels and more off).
FIT_ERROR = {"obs": 1.0, "unitycapture": 2.0}

# One short file of each codec users meet, in a container it comes in: name, codec, pixel format,
# more of ffmpeg's options, the largest error allowed against ffmpeg's own decoding on the OBS
# queue. A file that decodes to 8-bit 4:2:0 reaches the queue as decoded: only an exact copy
# passes. The others go through the program's conversion to 8-bit limited-range 4:2:0, which
# stays within half a level of ffmpeg's on average (0.17 for the still, 0 or near it for the
# rest), while the next frame of these files is 2 levels and more off.
CONVERTED_ERROR = 0.5
QUIET_X265 = ["-x265-params", "log-level=error"]
FAST_AV1 = ["-cpu-used", "8"]
CODECS = [
    ("h264.mp4", "libx264", "yuv420p", [], OBS_ERROR),
    ("h264.ts", "libx264", "yuv420p", [], OBS_ERROR),
    ("hevc.mkv", "libx265", "yuv420p", QUIET_X265, OBS_ERROR),
    ("hevc-10-bit.mp4", "libx265", "yuv420p10le", QUIET_X265, CONVERTED_ERROR),
    ("vp9.webm", "libvpx-vp9", "yuv420p", ["-deadline", "realtime", "-cpu-used", "8"], OBS_ERROR),
    ("av1.mp4", "libaom-av1", "yuv420p", FAST_AV1, OBS_ERROR),
    ("av1-10-bit.mkv", "libaom-av1", "yuv420p10le", FAST_AV1, CONVERTED_ERROR),
    ("mpeg4.avi", "mpeg4", "yuv420p", [], OBS_ERROR),
    ("mpeg4.3gp", "mpeg4", "yuv420p", [], OBS_ERROR),
    ("mjpeg.mov", "mjpeg", "yuvj420p", [], CONVERTED_ERROR),
    ("wmv2.wmv", "wmv2", "yuv420p", [], OBS_ERROR),
    ("flv1.flv", "flv", "yuv420p", [], OBS_ERROR),
    ("still.png", "png", "rgb24", ["-frames:v", "1"], CONVERTED_ERROR),
]


def reference(driver):
    return os.path.join(VIDEOS.name, f"clip.{REFERENCE_FORMATS[driver]}")


def setUpModule():
    make_video(CLIP, seconds=1.5, size="320x240")
    for driver, pix_fmt in REFERENCE_FORMATS.items():
        decode_video(CLIP, reference(driver), CAMERA_SIZE, pix_fmt)


def tearDownModule():
    VIDEOS.cleanup()
    for driver in CLSIDS:
        register(driver, False)


def reg(*args, check=True):
    """Wine's reg.exe on the suite's prefix. Another suite's module cleanup may be removing the
    same class key at that moment, which makes an add fail once: tried three times, then the
    failure raised with what reg said."""
    for _ in range(3):
        out = subprocess.run([*LAUNCHER, "reg", *args], capture_output=True, timeout=60)
        if out.returncode == 0 or not check:
            return
        time.sleep(1)
    said = out.stderr.decode(errors="replace").strip()
    raise RuntimeError(f"reg {' '.join(args)}: exit status {out.returncode}: {said}")


def register(driver, on):
    """Adds or removes the driver's filter registration as its installer would leave it. (The
    installers register machine-wide; Wine's HKCR does not show per-user classes anyway.)"""
    key = rf"HKLM\Software\Classes\CLSID\{CLSIDS[driver]}"
    if on:
        reg("add", key + r"\InprocServer32", "/ve", "/d", rf"C:\windows\system32\{driver}.dll",
            "/f")
    else:
        reg("delete", key, "/f", check=False)


class Receiver:
    """vcam_receiver.exe, its output read line by line as it comes."""

    def __init__(self, test, driver, frames, *options, frames_of_source=None, size=CAMERA_SIZE):
        """`frames_of_source`: the reference frames, when not those of the clip, at `size`."""
        self.proc = subprocess.Popen(
            [*LAUNCHER, RECEIVER, driver, frames_of_source or reference(driver), size,
             str(frames), *options],
            stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.proc.stdout.close)
        test.addCleanup(lambda: self.proc.poll() is None and self.proc.kill())
        self.lines = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _next(self, deadline):
        try:
            return self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError(f"the receiver said nothing more in time: {self.lines}") from None

    def until(self, predicate, timeout=60):
        """Reads lines up to the first that `predicate` accepts, and returns it."""
        deadline = time.monotonic() + timeout
        while (line := self._next(deadline)) is not None:
            self.lines.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"the receiver ended: {self.lines}")

    def line(self, text, timeout=60):
        return self.until(lambda line: line == text, timeout)

    def starting(self, word, timeout=60):
        return self.until(lambda line: line.split()[:1] == [word], timeout)

    def finish(self, timeout=60):
        """Reads the rest; the receiver's exit status."""
        deadline = time.monotonic() + timeout
        while (line := self._next(deadline)) is not None:
            self.lines.append(line)
        return self.proc.wait(timeout=timeout)


def frames_of(lines):
    """(source frame or None for black, error, new) of each frame the receiver showed."""
    return [(None if f[3] == "black" else int(f[3]), float(f[5]), f[6] == "new")
            for f in (line.split() for line in lines if line.startswith("frame "))]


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

    def started(self):
        return [line for line in self.app.log_lines() if line.startswith(STARTED)]

    def wait_started(self, count=1):
        self.assertTrue(wait_for(lambda: len(self.started()) >= count, timeout=60),
                        self.app.log_lines())
        return self.started()

    def stop(self, proc):
        with open(self.app.path(".stop_streamer"), "w"):
            pass
        self.assertEqual(proc.wait(timeout=30), 0)

    def heartbeat(self):
        def read():
            try:
                with open(self.app.path("logs", "heartbeat")) as f:
                    return float(f.read())
            except (OSError, ValueError):  # not there yet, or caught half-written
                return None
        value = wait_for(read, timeout=10)
        self.assertIsNotNone(value)
        return value

    def check_frames(self, frames, max_error, max_step=15, source_frames=CLIP_FRAMES):
        """Every frame is a source frame, in the video's order: shown again, some skipped (a
        reader late by up to half a second), or back to the start at the loop; and the video
        moved on. A camera may show black before the video's first frame, never after it."""
        while frames and frames[0][0] is None:
            frames = frames[1:]
        self.assertTrue(frames)
        self.assertNotIn(None, [f[0] for f in frames], frames)
        self.assertLessEqual(max(f[1] for f in frames), max_error, frames)
        sources = [f[0] for f in frames]
        steps = [(b - a) % source_frames for a, b in zip(sources, sources[1:])]
        self.assertTrue(all(s <= max_step for s in steps), sources)
        self.assertGreaterEqual(sum(steps), len(frames) // 4, sources)

    def test_unitycapture_gets_frames_upright_in_rgba(self):
        register("unitycapture", True)
        self.configure(backend="unitycapture")
        # The consumer has the camera open before the streamer starts.
        receiver = Receiver(self, "unitycapture", 60)
        streamer = self.spawn_streamer()
        self.assertEqual(receiver.finish(timeout=120), 0, receiver.lines)
        self.assertIn("header width 320 height 240 stride 320 format 0 resize 1 mirror 0 "
                      "timeout 60000", receiver.lines)
        self.assertFalse([line for line in receiver.lines if line.startswith("alpha")])
        self.check_frames(frames_of(receiver.lines), UNITY_ERROR)
        self.stop(streamer)
        self.assertEqual(self.started(), [STARTED + "Unity Video Capture"])

    def test_each_codec_plays_as_ffmpeg_decodes_it(self):
        register("obs", True)
        videos = tempfile.TemporaryDirectory(prefix="fw-codecs-")
        self.addCleanup(videos.cleanup)
        for name, codec, pix_fmt, options, max_error in CODECS:
            with self.subTest(video=name):
                path = make_video(os.path.join(videos.name, name), seconds=1, size=CAMERA_SIZE,
                                  codec=codec, pix_fmt=pix_fmt, extra=options)
                decoded = decode_video(path, path + ".yuv", CAMERA_SIZE, "yuv420p")
                source_frames = os.path.getsize(decoded) // frame_bytes(320, 240)
                self.configure(video_path=path, backend="obs")
                earlier = len(self.app.log_lines())
                runs = len(self.started())
                # A row that fails leaves nothing running to hold the queue from the next.
                running = [self.spawn_streamer()]
                try:
                    self.wait_started(runs + 1)
                    receiver = Receiver(self, "obs", 20, frames_of_source=decoded)
                    running.append(receiver.proc)
                    receiver.line("done")
                    frames = frames_of(receiver.lines)
                    if source_frames > 1:
                        self.check_frames(frames, max_error, source_frames=source_frames)
                    else:
                        shown = [f for f in frames if f[0] is not None]
                        self.assertEqual({source for source, _, _ in shown}, {0}, frames)
                        self.assertLessEqual(max(e for _, e, _ in shown), max_error, frames)
                    self.stop(running[0])
                    receiver.line("stopping")
                    self.assertEqual(receiver.finish(), 0, receiver.lines)
                finally:
                    for proc in running:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait(timeout=30)
                lines = self.app.log_lines()[earlier:]
                self.assertFalse([l for l in lines if l.startswith("[ERROR]")], lines)

    def test_pictures_of_other_shapes_keep_theirs_on_both_cameras(self):
        # 180x320 (9:16) into the 320x240 camera: 136x240 at (92, 0) in "contain", the middle
        # 136 rows of 320 in "cover"; 180x144 stored at 64:45 is 256x144 at its own size.
        videos = tempfile.TemporaryDirectory(prefix="fw-fit-")
        self.addCleanup(videos.cleanup)
        portrait = make_video(os.path.join(videos.name, "portrait.mp4"), seconds=1,
                              size="180x320")
        anamorphic = make_video(os.path.join(videos.name, "anamorphic.mp4"), seconds=1,
                                size="180x144", extra=["-vf", "setsar=64/45"])
        contain = "scale=136:240:flags=area,pad=320:240:92:0:black"
        rows = [
            # driver, video, settings, camera, what ffmpeg makes of the video for it
            ("obs", portrait, {}, (320, 240), contain),
            ("unitycapture", portrait, {}, (320, 240), contain),
            ("obs", portrait, {"fit": "cover"}, (320, 240),
             "crop=180:136:0:92:exact=1,scale=320:240:flags=area"),
            ("obs", anamorphic, {"output_width": 0, "output_height": 0}, (256, 144),
             "scale=256:144:flags=area"),
        ]
        for driver, video, settings, (width, height), graph in rows:
            with self.subTest(driver=driver, video=os.path.basename(video), settings=settings):
                register(driver, True)
                pix_fmt = REFERENCE_FORMATS[driver]
                frames = os.path.join(videos.name, f"reference.{pix_fmt}")
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-vf", graph,
                                "-f", "rawvideo", "-pix_fmt", pix_fmt, frames],
                               check=True, timeout=120)
                source_frames = os.path.getsize(frames) // (
                    width * height * 3 if driver == "unitycapture" else frame_bytes(width, height))
                self.configure(video_path=video, backend=driver, **settings)
                earlier = len(self.app.log_lines())
                runs = len(self.started())
                size = f"{width}x{height}"
                if driver == "obs":
                    # Created once the queue is ready, the filter takes the camera's size from it.
                    streamer = self.spawn_streamer()
                    self.wait_started(runs + 1)
                    receiver = Receiver(self, driver, 20, frames_of_source=frames, size=size)
                    self.assertEqual(receiver.starting("format"),
                                     f"format {width} {height} 333333 from queue")
                else:
                    # UnityCapture's consumer has the camera open first.
                    receiver = Receiver(self, driver, 20, frames_of_source=frames, size=size)
                    streamer = self.spawn_streamer()
                receiver.line("done", timeout=120)
                self.check_frames(frames_of(receiver.lines), FIT_ERROR[driver],
                                  source_frames=source_frames)
                self.stop(streamer)
                if driver == "obs":
                    receiver.line("stopping")
                self.assertEqual(receiver.finish(), 0, receiver.lines)
                lines = self.app.log_lines()[earlier:]
                self.assertFalse([l for l in lines if l.startswith("[ERROR]")], lines)
                register(driver, False)

    def test_obs_queue_gets_nv12_frames_and_is_left_stopping(self):
        register("obs", True)
        self.configure(backend="OBS")
        streamer = self.spawn_streamer()
        self.assertEqual(self.wait_started(), [STARTED + "OBS Virtual Camera"])
        # Created once the camera is open, the filter takes the size from the ready queue.
        receiver = Receiver(self, "obs", 20)
        self.assertEqual(receiver.starting("format"), "format 320 240 333333 from queue")
        self.assertEqual(receiver.starting("header"),
                         "header cx 320 cy 240 interval 333333 offsets 96 115328 230560 type 0")
        receiver.line("done")
        frames = frames_of(receiver.lines)
        self.assertEqual(len(frames), 20)
        self.check_frames(frames, OBS_ERROR)
        self.stop(streamer)
        receiver.line("stopping")
        self.assertEqual(receiver.finish(), 0, receiver.lines)

    def test_an_obs_consumer_opened_before_the_streamer_gets_the_streamers_size(self):
        register("obs", True)
        self.configure(backend="obs")
        if os.path.exists(obs_format_file()):
            os.remove(obs_format_file())
        # A first run leaves its mode behind, as OBS's own camera does when it starts.
        first = self.spawn_streamer()
        self.wait_started()
        self.stop(first)
        with open(obs_format_file(), "rb") as f:
            self.assertEqual(f.read(), b"320x240x333333")

        receiver = Receiver(self, "obs", 20)
        self.assertEqual(receiver.starting("format"), "format 320 240 333333 from file")
        streamer = self.spawn_streamer()
        receiver.line("done", timeout=90)
        self.check_frames(frames_of(receiver.lines), OBS_ERROR)
        self.stop(streamer)
        receiver.line("stopping")
        self.assertEqual(receiver.finish(), 0, receiver.lines)

    def test_a_streamer_killed_under_a_slow_consumer_comes_back_on_the_obs_camera(self):
        register("unitycapture", True)
        register("obs", True)
        self.configure(fps=5)
        first = self.spawn_streamer()
        self.wait_started()
        receiver = Receiver(self, "obs", 40, "--timeout", "120")
        self.assertEqual(receiver.starting("format"), "format 320 240 2000000 from queue")
        receiver.until(lambda line: line.startswith("frame 2 "))
        first.kill()
        first.wait(timeout=30)
        # The consumer holds the dead queue for ten of its 200 ms ticks; the new streamer waits.
        second = self.spawn_streamer()
        self.wait_started(2)
        self.assertEqual(self.started(), [STARTED + "OBS Virtual Camera"] * 2,
                         self.app.log_lines())
        receiver.line("closed stale")
        receiver.line("opened")
        receiver.until(lambda line: line.startswith("frame ") and " new " in line, timeout=30)
        self.stop(second)
        self.assertFalse([line for line in self.app.log_lines() if line.startswith("[ERROR]")])

    def test_a_consumer_holding_the_unitycapture_mutex_costs_frames_not_the_heartbeat(self):
        register("unitycapture", True)
        self.configure(backend="unitycapture")
        receiver = Receiver(self, "unitycapture", 30, "--stall-at", "10", "--stall-ms", "3000")
        streamer = self.spawn_streamer()
        receiver.line("stall begin", timeout=90)
        # A sender that waited for the mutex for good would be stuck in that wait by now.
        time.sleep(1.0)
        before = self.heartbeat()
        receiver.line("stall end")
        after = self.heartbeat()
        self.assertGreater(after, before, "the heartbeat stopped while the consumer hung")
        self.assertEqual(receiver.finish(timeout=90), 0, receiver.lines)
        stall = receiver.lines.index("stall end")
        self.check_frames(frames_of(receiver.lines[:stall]), UNITY_ERROR)
        later = frames_of(receiver.lines[stall:])
        self.check_frames(later, UNITY_ERROR)
        self.assertTrue(any(new for _, _, new in later), receiver.lines)
        self.assertIsNone(streamer.poll())
        self.stop(streamer)
        troubles = [line for line in self.app.log_lines() if line.startswith("[WARNING]")]
        self.assertEqual(len(troubles), 1, troubles)
        self.assertTrue(troubles[0].startswith(CAMERA_TROUBLE + "UnityCapture_Mutx: "), troubles)

    def test_a_unitycapture_device_under_a_custom_name_is_chosen_by_it(self):
        register("unitycapture", True)
        instance = VIDEO_INPUT_INSTANCES + r"\{5C2CD55C-92AD-4999-8666-912BD3E70013}"
        reg("add", instance, "/v", "FriendlyName", "/d", "直播摄像头", "/f")
        self.addCleanup(reg, "delete", instance, "/f", check=False)
        self.configure(device="直播摄像头")
        receiver = Receiver(self, "unitycapture", 10, "--device", "2")
        streamer = self.spawn_streamer()
        self.assertEqual(receiver.finish(timeout=120), 0, receiver.lines)
        self.check_frames(frames_of(receiver.lines), UNITY_ERROR)
        self.stop(streamer)
        self.assertEqual(self.started(), [STARTED + "直播摄像头"])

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
            (("unitycapture", "obs"), {"backend": "unitycapture", "device": "OBS Virtual Camera"},
             1, CAMERA_FAILED),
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
                self.assertEqual(self.wait_started(), [STARTED + expected])
                self.stop(streamer)

    def test_a_second_writer_finds_the_obs_queue_in_use(self):
        register("obs", True)
        self.configure(backend="obs")
        first = self.spawn_streamer()
        self.wait_started()
        with open(obs_format_file(), "rb") as f:
            mode = f.read()
        self.configure(backend="obs", output_width=640, output_height=480)
        result = self.app.run("--streamer", timeout=60)
        self.assertEqual(result.returncode, 1)
        failed = [l for l in self.app.log_lines() if l.startswith(CAMERA_FAILED)]
        self.assertEqual(len(failed), 1, self.app.log_lines())
        self.assertIn("OBSVirtualCamVideo: ", failed[0])
        self.assertIsNone(first.poll(), "the first writer keeps streaming")
        # The running writer's mode stays what consumers are offered.
        with open(obs_format_file(), "rb") as f:
            self.assertEqual(f.read(), mode)
        self.stop(first)


if __name__ == "__main__":
    unittest.main(verbosity=2)
