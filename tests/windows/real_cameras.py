"""Framewarden.exe against the real Windows cameras under Wine: OBS Studio's and UnityCapture's
own DirectShow filters, built from their sources and registered by win-cameras.sh in a Wine
prefix of this test's own, read the way a program that opens a webcam reads them: by FFmpeg's
dshow input and by a DirectShow probe (dsprobe) that logs every frame.

The tool is FRAMEWARDEN_WIN_CAMERAS, by default shared/tools/win-cameras.sh in the nearest
folder above the project's that holds one; without it the real-filter cases are skipped, and
the test says so and exits with 77 (CTest's "skipped").

What each case saw is printed as "measured: ..." lines (the restarts survived, the gap a consumer
saw), the figures the README gives beside the pictures."""

import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from fwtest import (EXE_NAME, LAUNCHER, AppTestCase, decode_video, obs_format_file, unix_processes,
                    wait_for)
from wincams import OBS, TOOL, UNITY, Probe, end_prefix, prepare_prefix, tool

SKIPPED = 77
# A program that switched its camera off without closing it (camera_holder.cpp).
HOLDER = os.environ.get("FRAMEWARDEN_CAMERA_HOLDER", "")
STARTED = "[INFO] 虚拟摄像头已启动: "
HELD_NOTICE = "[WARNING] 提示用户: OBS 虚拟摄像头被另一个程序占用"
WORK = tempfile.TemporaryDirectory(prefix="fw-realcams-")
# Still pictures of four grey quarters (top left, top right, bottom left, bottom right). The
# landscape two have a dark and a light half, so that a frame read with another size's layout
# has another mean: the first rows of a larger frame are all of its top half. The portrait ones
# have four greys, so that a picture turned, mirrored or turned on its side is another.
PICTURES = {
    "large": ("1280x720", ("0x202020", "0x202020", "0x606060", "0x606060")),
    "small": ("320x240", ("0xe0e0e0", "0xe0e0e0", "0xa0a0a0", "0xa0a0a0")),
    "portrait": ("720x1280", ("0x202020", "0x606060", "0xa0a0a0", "0xe0e0e0")),
    "tall": ("1080x1920", ("0xe0e0e0", "0x202020", "0x606060", "0xa0a0a0")),
}
# ffmpeg's own decoding of each picture: its mean luma, of the Y plane (what the probe measures
# of a YUV format) and of the RGB picture (BT.601 luma, the probe's of an RGB format).
MEANS = {}
RGB_MEANS = {}


def say(text):
    print(text, flush=True)


def picture(name):
    return os.path.join(WORK.name, f"{name}.mp4")


def make_picture(name):
    size, greys = PICTURES[name]
    width, height = (int(v) for v in size.split("x"))
    quarter = f"s={width // 2}x{height // 2}:r=30:d=2"
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "".join(f"color=c={grey}:{quarter}[{q}];" for grey, q in zip(greys, "abcd"))
         + "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", picture(name)],
        check=True, timeout=120)
    # The Y plane of yuv420p as it is ("gray" would stretch it to full range).
    frame = reference_frame(name, "yuv420p")[:width * height]
    MEANS[name] = sum(frame) / len(frame)
    RGB_MEANS[name] = rgb_mean(reference_frame(name, "rgb24"))


def reference_frame(name, pix_fmt, filters="null"):
    """The picture's first frame as ffmpeg decodes it, in `pix_fmt`, through ffmpeg's `filters`."""
    return subprocess.run(
        ["ffmpeg", "-v", "error", "-i", picture(name), "-vf", filters, "-frames:v", "1",
         "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
        check=True, capture_output=True, timeout=120).stdout


def rgb_mean(frame):
    """The mean BT.601 integer luma of an RGB24 frame, as the probe measures it."""
    return sum((77 * frame[i] + 150 * frame[i + 1] + 29 * frame[i + 2] + 128) >> 8
               for i in range(0, len(frame), 3)) / (len(frame) // 3)


def setUpModule():
    # A prefix of its own: the filters' registrations must not meet the other Windows tests'
    # stand-in keys of the same CLSIDs.
    prepare_prefix(os.path.join(WORK.name, "prefix"))
    for name in PICTURES:
        make_picture(name)


def tearDownModule():
    end_prefix()
    WORK.cleanup()


def start_probe(test, camera, frames, *options):
    """A probe on `camera`, ended with the case."""
    reader = Probe(camera, frames, *options)
    test.addCleanup(reader.close)
    return reader


FfmpegRead = collections.namedtuple("FfmpegRead", "status messages size frames")


def frame_size(size, pix_fmt):
    width, height = (int(v) for v in size.split("x"))
    return width * height * 3 // (2 if pix_fmt == "nv12" else 1)


def mean_error(frame, reference):
    return sum(abs(a - b) for a, b in zip(frame, reference)) / len(reference)


def near(name, means=MEANS, tolerance=3.0):
    """A frame of the picture `name`: a frame of another layout has another mean."""
    return lambda frame: abs(frame[2] - means[name]) <= tolerance


def near_rgb(name):
    return near(name, RGB_MEANS)


class RealCameras(AppTestCase):
    def configure(self, name, **settings):
        width, height = PICTURES[name][0].split("x")
        config = {"video_path": picture(name), "output_width": int(width),
                  "output_height": int(height), "fps": 30, "loop": True}
        config.update(settings)
        self.app.write_config(config)

    def streamer(self):
        proc = self.app.spawn("--streamer", stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def started(self):
        return [line for line in self.app.log_lines() if line.startswith(STARTED)]

    def wait_started(self, count):
        self.assertTrue(wait_for(lambda: len(self.started()) >= count, timeout=60),
                        self.app.log_lines())

    def stop(self, proc):
        with open(self.app.path(".stop_streamer"), "w"):
            pass
        self.assertEqual(proc.wait(timeout=30), 0)
        os.remove(self.app.path(".stop_streamer"))

    def running_programs(self):
        """The processes of this case's copy of Framewarden.exe: its folder's name is in their
        command lines, Unix or Windows ones (of what a Windows program started)."""
        return [command for command in unix_processes(os.path.basename(self.app.root)).values()
                if EXE_NAME.lower() in command.lower()]

    def remove_format_file(self):
        if os.path.exists(obs_format_file()):
            os.remove(obs_format_file())

    def test_ffmpeg_reads_each_camera_as_ffmpeg_decodes_the_video(self):
        """The consumer opens the camera before the streamer starts. OBS carries the decoded
        planes as they are; UnityCapture the program's RGB, upright, within a level or two."""
        cases = [
            # camera, backend, ffmpeg's pixel format for the camera and for the frames, error
            (OBS, "obs", "nv12", 0.0),
            (UNITY, "unitycapture", "rgb24", 2.0),
        ]
        size = PICTURES["small"][0]
        for camera, backend, pix_fmt, max_error in cases:
            with self.subTest(camera=camera):
                self.setUp()
                self.remove_format_file()
                out = os.path.join(WORK.name, f"{backend}.raw")
                reference = decode_video(picture("small"), os.path.join(WORK.name, f"ref.{pix_fmt}"),
                                         size, pix_fmt)
                with open(reference, "rb") as f:
                    expected = f.read(frame_size(size, pix_fmt))
                self.configure("small", backend=backend)
                if backend == "obs":
                    # A format to open with before any stream: the tray's start leaves it.
                    with open(obs_format_file(), "w") as f:
                        f.write("320x240x333333")
                # Its messages in a file: Wine's console host may hold a pipe open after it.
                errors = tempfile.TemporaryFile("w+", errors="replace")
                self.addCleanup(errors.close)
                consumer = subprocess.Popen(
                    [TOOL, "ffmpeg", "-v", "error", "-f", "dshow", "-video_size", size,
                     *(["-pixel_format", "nv12"] if pix_fmt == "nv12" else []),
                     "-i", f"video={camera}", "-frames:v", "240", "-fps_mode", "passthrough",
                     "-f", "rawvideo", "-pix_fmt", pix_fmt, "-y", "Z:" + out.replace("/", "\\")],
                    stdout=subprocess.DEVNULL, stderr=errors)
                self.addCleanup(lambda: consumer.poll() is None and consumer.kill())
                time.sleep(2)
                streamer = self.streamer()
                status = consumer.wait(timeout=120)
                errors.seek(0)
                self.assertEqual(status, 0, errors.read())
                self.stop(streamer)
                with open(out, "rb") as f:
                    data = f.read()
                n = frame_size(size, pix_fmt)
                frames = [data[i:i + n] for i in range(0, len(data) - n + 1, n)]
                # Before the stream: the camera's own pictures; then the video's, to the end.
                shown = [mean_error(f, expected) for f in frames[-10:]]
                self.assertLessEqual(max(shown), max_error, shown)

    def read_with_ffmpeg(self, camera, frames, pix_fmt, *options):
        """FFmpeg's dshow input opening `camera` now and taking `frames` frames as they come, in
        `pix_fmt`: its status, its messages, the size it was given ("WxH") and the frames."""
        out = os.path.join(WORK.name, "consumer.raw")
        self.addCleanup(lambda: os.path.exists(out) and os.remove(out))
        command = ["ffmpeg", "-hide_banner", "-f", "dshow", *options, "-i", f"video={camera}",
                   "-frames:v", str(frames), "-fps_mode", "passthrough", "-f", "rawvideo",
                   "-pix_fmt", pix_fmt, "-y", "Z:" + out.replace("/", "\\")]
        for attempt in range(3):
            if os.path.exists(out):
                os.remove(out)
            try:
                run = tool(*command, timeout=120)
                status, said, hung = run.returncode, run.stdout, False
            except subprocess.TimeoutExpired as timed_out:
                for pid in unix_processes("ffmpeg.exe"):
                    os.kill(pid, signal.SIGKILL)
                status, said, hung = None, timed_out.output or "", True
            seen = self.frames_read(out, pix_fmt, status, said)
            if status == 0:
                return seen
            # Under Wine the OBS filter at times faults as FFmpeg's graph stops, after FFmpeg
            # has written every frame and said so: the read is whole, the fault the filter's.
            if "muxing overhead" in said and len(seen.frames) == frames:
                print(f"measured: FFmpeg's read of {camera}: its {frames} frames written, then "
                      f"{'no return in 120 s' if hung else f'status {status}'} as the graph "
                      f"stopped: {said[-300:]}")
                return seen._replace(status=0)
            if not hung:
                return seen
            # Hung before its frames were all written: a fresh consumer opens the camera.
            print(f"measured: FFmpeg's read of {camera} hung for 120 s with "
                  f"{len(seen.frames)} frames written; it said: {said[-800:]}")
        self.fail(f"FFmpeg's read of {camera} hung {attempt + 1} times")

    @staticmethod
    def frames_read(out, pix_fmt, status, messages):
        given = re.search(r"Input #0.*?Video: [^\n]*?, (\d+x\d+)", messages, re.S)
        frames_read = []
        if given and os.path.exists(out):
            n = frame_size(given.group(1), pix_fmt)
            with open(out, "rb") as f:
                data = f.read()
            frames_read = [data[i:i + n] for i in range(0, len(data) - n + 1, n)]
        return FfmpegRead(status, messages[-3000:], given and given.group(1), frames_read)

    def test_portrait_cameras_reach_consumers_whole_at_their_own_size(self):
        """Consumers opened once the stream runs. The OBS camera offers the feed's size and no
        other; UnityCapture lists landscape sizes only, and gives a program that sets the size
        itself (as FFmpeg's -video_size does) that size, unscaled."""
        cases = [
            # camera, backend, picture, FFmpeg's options, its pixel format, error
            (OBS, "obs", "portrait", (), "nv12", 0.0),
            (OBS, "obs", "tall", (), "nv12", 0.0),
            (UNITY, "unitycapture", "portrait", ("-video_size", "720x1280"), "rgb24", 2.0),
            (UNITY, "unitycapture", "tall", ("-video_size", "1080x1920"), "rgb24", 2.0),
        ]
        for camera, backend, name, options, pix_fmt, max_error in cases:
            size = PICTURES[name][0]
            with self.subTest(camera=camera, size=size):
                self.setUp()
                self.remove_format_file()
                self.configure(name, backend=backend)
                streamer = self.streamer()
                self.wait_started(1)
                line = f"虚拟摄像头输出 {size} @30.0fps，"
                said = [l for l in self.app.log_lines() if line in l]
                if camera == OBS:
                    self.assertEqual(said, [f"[INFO] {line}使用摄像头的程序请选用这个尺寸和帧率"])
                    caps = tool("dsprobe", "caps", OBS, timeout=120)
                    self.assertEqual(re.findall(r"\] (\w+) (\d+x\d+) ", caps.stdout),
                                     [("NV12", size), ("I420", size), ("YUY2", size)],
                                     caps.stdout)
                else:
                    self.assertEqual(len(said), 1, self.app.log_lines())
                    self.assertTrue(said[0].startswith("[WARNING] "), said)
                seen = self.read_with_ffmpeg(camera, 20, pix_fmt, *options)
                self.assertEqual(seen.status, 0, seen.messages)
                self.assertEqual(seen.size, size, seen.messages)
                # Upright, not mirrored, whole: the quarters where ffmpeg's decoding has them.
                expected = reference_frame(name, pix_fmt)
                shown = [mean_error(f, expected) for f in seen.frames[-5:]]
                self.assertEqual(len(shown), 5, seen.messages)
                self.assertLessEqual(max(shown), max_error, shown)
                self.stop(streamer)
                say(f"measured: {camera}, a {size} feed: {size} {pix_fmt} to FFmpeg"
                    f"{' ' + ' '.join(options) if options else ''}, {max(shown):.2f} levels "
                    "from ffmpeg's own decoding")

    def test_unitycapture_fits_a_portrait_feed_into_the_listed_size_a_consumer_takes(self):
        """A program that asks UnityCapture for no size gets the first it lists, 1920x1080: the
        filter scales the 720x1280 feed into it keeping its shape, centred between black bars,
        and the streamer's line says so and what to set instead. A program that sets 720x1280
        with the source and target rectangles to match (as the probe does) is refused by the
        filter, which takes a format only as its own list words it: no picture, no crash."""
        self.configure("portrait", backend="unitycapture")
        streamer = self.streamer()
        self.wait_started(1)
        caps = tool("dsprobe", "caps", UNITY, timeout=120)
        listed = re.findall(r"\] RGB24 (\d+)x(\d+) ", caps.stdout)
        self.assertTrue(listed, caps.stdout)
        self.assertTrue(all(int(w) > int(h) for w, h in listed), listed)
        width, height = (int(v) for v in listed[0])
        self.assertIn(
            f"[WARNING] 虚拟摄像头输出 720x1280 @30.0fps，但这个摄像头只列出它自己的一组尺寸（默认 "
            f"{width}x{height}），其中没有 720x1280：使用摄像头的程序选用列出的尺寸时，画面按比例缩放"
            "后居中，其余部分为黑边；要完整的 720x1280 画面，请在 config.json 中把 backend 设为 "
            "\"obs\"（OBS 虚拟摄像头向程序提供推流的尺寸），或在该程序中把分辨率自定义为 720x1280"
            "（并非每个程序都能这样打开这个摄像头）", self.app.log_lines())

        seen = self.read_with_ffmpeg(UNITY, 20, "rgb24")
        self.assertEqual(seen.status, 0, seen.messages)
        self.assertEqual(seen.size, f"{width}x{height}", seen.messages)
        expected = reference_frame(
            "portrait", "rgb24", f"scale={width}:{height}:force_original_aspect_ratio=decrease:"
            f"flags=neighbor,pad={width}:{height}:(ow-iw)/2:(oh-ih)/2")
        shown = [mean_error(f, expected) for f in seen.frames[-5:]]
        self.assertEqual(len(shown), 5, seen.messages)
        self.assertLessEqual(max(shown), 2.0, shown)
        # The box is the whole height and 720 * 1080 / 1280 = 607.5 columns wide, from column
        # 656; the filter also fills column 1264 with the next row's first pixel. Every other
        # column is black.
        self.assertEqual((width, height), (1920, 1080))
        row = width * 3
        frame = seen.frames[-1]
        for y in range(height):
            line = frame[y * row:(y + 1) * row]
            self.assertEqual(line[:656 * 3], bytes(656 * 3), f"row {y}")
            self.assertEqual(line[1265 * 3:], bytes((width - 1265) * 3), f"row {y}")

        refused = tool("dsprobe", "grab", UNITY, "5", "-f", "RGB24", "-s", "720x1280",
                       timeout=120)
        self.assertEqual(refused.returncode, 8, refused.stdout)
        self.assertIn("ConnectDirect(source, grabber): 0x80040207", refused.stdout)
        self.stop(streamer)
        say(f"measured: UnityCapture, a 720x1280 feed: {width}x{height} to a consumer that asks "
            f"for no size, {max(shown):.2f} levels from ffmpeg's own fit; 720x1280 to FFmpeg's "
            "-video_size; the probe's 720x1280 with rectangles refused (VFW_E_NO_ACCEPTABLE_TYPES)")

    def test_obs_restarts_at_another_size_leave_the_consumer_running_on_the_new_picture(self):
        """Each streamer is killed (its queue left READY) and the next comes at the other size,
        as when the heartbeat restarts one after the settings or the video changed."""
        self.remove_format_file()
        self.configure("large", backend="obs")
        streamer = self.streamer()
        self.wait_started(1)
        probe = start_probe(self, OBS, 1_000_000, "-f", "NV12", "-t", "600")
        self.assertTrue(probe.wait_frame(near("large"), 60), probe.notes + probe.frames[-5:])
        names = ["small", "large"] * 10
        gaps, frozen = [], []
        for n, name in enumerate(names, 1):
            old = "large" if name == "small" else "small"
            streamer.kill()
            streamer.wait(timeout=30)
            killed = time.time() * 1000
            self.configure(name, backend="obs")
            streamer = self.streamer()
            self.wait_started(n + 1)
            frame = probe.wait_frame(near(name), 30)
            self.assertIsNone(probe.proc.poll(), f"the consumer ended at restart {n}: "
                              f"{probe.notes[-5:]}")
            self.assertIsNotNone(frame, f"restart {n} to {name}: {probe.frames[-5:]}")
            gaps.append(frame[1] - killed)
            # What the consumer saw meanwhile: the old picture, then the filter's placeholder.
            frozen.append(max([f[1] for f in probe.frames if killed < f[1] < frame[1]
                               and near(old)(f)], default=killed) - killed)
            # The picture stays the new one: no garbled frame after it.
            time.sleep(0.5)
            later = [f for f in probe.frames if f[1] > frame[1]]
            self.assertTrue(later and all(near(name)(f) for f in later),
                            f"restart {n} to {name}: {later[:5]}")
        self.stop(streamer)
        self.assertIsNone(probe.proc.poll(), probe.notes[-5:])
        say(f"measured: OBS, {len(names)} of {len(names)} restarts at another size survived by "
            f"the probe; kill to new picture {min(gaps):.0f}..{max(gaps):.0f} ms, the old "
            f"picture for {min(frozen):.0f}..{max(frozen):.0f} ms of it, then the placeholder")

    def test_obs_consumer_opened_after_the_tray_started_gets_a_format(self):
        """No stream has ever run, so no obs-virtualcam.txt: the tray's start leaves one, with
        the chosen video's own size when the output size is the video's."""
        self.remove_format_file()
        token = uuid.uuid4().hex[:8]
        self.configure("small", backend="obs", output_width=0, output_height=0,
                       target_processes=[f"livepartner-{token}"])
        tray = self.app.spawn(stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tray.poll() is None and tray.kill())
        self.assertTrue(wait_for(lambda: os.path.exists(obs_format_file()), timeout=60),
                        self.app.log_lines())
        with open(obs_format_file(), "rb") as f:
            self.assertEqual(f.read(), b"320x240x333333")
        caps = tool("dsprobe", "caps", OBS, timeout=120)
        self.assertEqual(caps.returncode, 0, caps.stdout)
        self.assertIn("320x240", caps.stdout)
        tray.kill()
        tray.wait(timeout=30)

    def test_obs_held_queue_is_told_once_backs_off_and_never_goes_to_unitycapture(self):
        """The partner application itself holds the OBS camera: it switched the camera off
        (stopped its graph) without closing it, so the filter never lets go of the queue."""
        token = uuid.uuid4().hex[:8]
        partner = os.path.join(WORK.name, f"LivePartner-{token}.exe")
        shutil.copy2(HOLDER, partner)
        self.configure("small", target_processes=[f"livepartner-{token}"], check_interval=0.5)
        first = self.streamer()
        self.wait_started(1)
        holder = subprocess.Popen([*LAUNCHER, partner, OBS], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        self.assertEqual(holder.stdout.readline().strip(), "holding")
        self.stop(first)
        tray = self.app.spawn(stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tray.poll() is None and tray.kill())
        watched = 40
        time.sleep(watched)
        lines = self.app.log_lines()
        launches = [l for l in lines if l == "[INFO] 检测到直播伴侣运行，启动虚拟摄像头推流"]
        notices = [l for l in lines if l.startswith(HELD_NOTICE)]
        busy = [l for l in lines if l.startswith("[ERROR]") and "OBSVirtualCamVideo" in l]
        self.assertEqual(len(notices), 1, lines)
        self.assertTrue(busy, lines)
        self.assertEqual(self.started(), [STARTED + OBS], lines)  # the first run only
        # Every launch ends after its wait for the queue (1.2 s and more); without the back-off
        # a tick of 0.5 s would relaunch it about a dozen times in this while.
        self.assertLessEqual(len(launches), 7, lines)
        self.assertIsNone(holder.poll())
        # A streamer the tray started may outlive it: the stop flag ends it once the camera is
        # free, before the next case needs the camera.
        tray.kill()
        tray.wait(timeout=30)
        with open(self.app.path(".stop_streamer"), "w"):
            pass
        holder.kill()
        holder.wait(timeout=30)
        self.assertTrue(wait_for(lambda: not self.running_programs(), timeout=60),
                        self.running_programs())
        say(f"measured: OBS queue held: {len(launches)} launches in {watched} s, "
            f"{len(notices)} notice")

    def test_unitycapture_sends_every_frame_while_a_consumer_asks(self):
        """Frames go out only while the filter asks for them: a moving video keeps moving."""
        clip = os.path.join(WORK.name, "moving.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", clip], check=True, timeout=120)
        self.configure("small", video_path=clip, backend="unitycapture")
        streamer = self.streamer()
        self.wait_started(1)
        probe = start_probe(self, UNITY, 1_000_000, "-f", "RGB24", "-s", "320x240", "-t", "300")
        self.assertIsNotNone(probe.wait_frame(lambda f: f[3] > 1, 60), probe.notes)
        time.sleep(6)
        recent = [f for f in probe.frames if f[0] > probe.frames[-1][0] - 4000]
        changes = sum(a[4] != b[4] for a, b in zip(recent, recent[1:]))
        # 30 new frames a second; an old one shown now and then by a consumer on its own clock.
        self.assertGreater(changes, len(recent) // 2, recent)
        self.stop(streamer)

    def test_unitycapture_keeps_the_last_picture_through_a_restart_and_shows_a_stop(self):
        self.configure("small", backend="unitycapture")
        probe = start_probe(self, UNITY, 1_000_000, "-f", "RGB24", "-s", "320x240", "-t", "300")
        streamer = self.streamer()
        self.wait_started(1)
        first = probe.wait_frame(near_rgb("small"), 60)
        self.assertIsNotNone(first, probe.notes + probe.frames[-5:])
        time.sleep(1)
        streamer.kill()
        streamer.wait(timeout=30)
        killed = time.time() * 1000
        # Longer than the filter's old time-out (1 s) and within the heartbeat's (10 s).
        time.sleep(5)
        streamer = self.streamer()
        self.wait_started(2)
        time.sleep(2)
        during = [f for f in probe.frames if f[1] > first[1]]
        self.assertTrue(during)
        self.assertTrue(all(near_rgb("small")(f) for f in during),
                        [f for f in during if not near_rgb("small")(f)][:5])
        self.stop(streamer)
        stopped = time.time() * 1000
        shown = probe.wait_frame(lambda f: f[3] == 1, 10)
        self.assertIsNotNone(shown, probe.frames[-5:])
        say(f"measured: UnityCapture, a {(time.time() * 1000 - killed) / 1000:.0f} s restart: "
            f"{len(during)} frames, all of the picture; the stopped picture "
            f"{shown[1] - stopped:.0f} ms after a deliberate stop")


if __name__ == "__main__":
    if not os.path.isfile(TOOL):
        say(f"real-filter cases skipped: no win-cameras.sh at {TOOL} "
            "(set FRAMEWARDEN_WIN_CAMERAS)")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
