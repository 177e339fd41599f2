"""The Linux camera against the real v4l2loopback module: one guest boot (vm.py) runs every case
of guest.py inside, and this side asserts on what the guest saw and measures the pictures the
consumers read back. A machine that cannot set the guest up fails here, saying why."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import vm
from fwtest import psnr_per_frame

HERE = os.path.dirname(os.path.abspath(__file__))
EXE = os.environ["FRAMEWARDEN_EXE"]
CAMERA_FAILED = ("[ERROR] 无法打开虚拟摄像头（请确认已安装并加载 v4l2loopback: apt-get install "
                 "v4l2loopback-dkms，modprobe v4l2loopback exclusive_caps=1 "
                 "card_label=Framewarden；使用摄像头的程序须在推流开始后打开）: ")
RESTART_FRAMES = 60  # what the reader of the restart case takes (guest.py)
STREAMED = [(320, 240), (640, 360), (640, 480), (1280, 720), (1920, 1080), (322, 241),
            (720, 1280), (1080, 1920)]
# Read by GStreamer's v4l2src as well (guest.py): the portrait cameras and the default beside them.
GSTREAMER_READS = [(1280, 720), (720, 1280), (1080, 1920)]
# Luma carries the picture's layout: a line or a pixel out of place costs it some 25 dB. The
# chroma floor is lower because the camera's YUV is 4:2:0 at heart (each chroma row serves two
# lines), which the sharp colour edges of the test pictures pay for whatever the layout.
LUMA_FLOOR = 35
CHROMA_FLOOR = 30
FOLDER = None
RESULTS = {}
GUEST = {}


def make_still(path, width, height, frames=10, turn=""):
    """Identical frames of ffmpeg's test picture (turned upside down with turn="hflip,vflip"),
    lossless 4:4:4, so that every frame is the reference for as many frames as a reader takes.
    The pattern is drawn at even size and cut, as the source rounds odd sizes."""
    drawn = f"testsrc2=size={width + width % 2}x{height + height % 2}:rate=10"
    filters = ",".join(f for f in ["format=yuv444p", f"crop={width}:{height}:0:0", turn,
                                   "loop=loop=-1:size=1"] if f)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", drawn, "-vf", filters,
                    "-frames:v", str(frames), "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p",
                    path], check=True, timeout=300)


def setUpModule():
    global FOLDER
    started = time.monotonic()
    FOLDER = tempfile.mkdtemp(prefix="fw-v4l2-")
    for w, h in STREAMED:
        make_still(os.path.join(FOLDER, f"still-{w}x{h}.mp4"), w, h,
                   frames=RESTART_FRAMES if (w, h) == (640, 480) else 10)
    make_still(os.path.join(FOLDER, "other-640x480.mp4"), 640, 480, frames=RESTART_FRAMES,
               turn="hflip,vflip")

    guest = vm.prepare()
    sys.stderr.write(f"set-up: {time.monotonic() - started:.0f} s\n")
    command = ["env", f"FRAMEWARDEN_EXE={EXE}",
               f"PYTHONPATH={os.path.join(HERE, '..', 'blackbox')}", "PYTHONDONTWRITEBYTECODE=1",
               "/usr/bin/python3", os.path.join(HERE, "guest.py"), FOLDER,
               *os.environ.get("FW_V4L2_CASES", "").split()]
    modargs = ["video_nr=10,11", "exclusive_caps=1,1",
               "card_label=Framewarden One,Framewarden Two"]
    run = vm.boot(guest, command, modargs, writable=[FOLDER], timeout=1500)
    sys.stderr.write(f"guest: {run.seconds:.0f} s from boot to power-off\n")
    for line in run.stdout.splitlines():
        if line.startswith("CASE "):
            _, name, payload = line.split(" ", 2)
            RESULTS[name] = json.loads(payload)
            sys.stderr.write(f"  {name}: {RESULTS[name].get('seconds')} s\n")
        elif line.startswith("GUEST "):
            GUEST.update(json.loads(line[6:]))
    if run.status != 0 or not RESULTS:
        raise vm.SetupError(f"the guest's run failed (status {run.status}):\n{run.stdout}\n"
                            f"{run.stderr}\nconsole:\n{run.console[-6000:]}")


def tearDownModule():
    if FOLDER:
        shutil.rmtree(FOLDER, ignore_errors=True)


def yuyv_psnr(capture, width, height, reference):
    """PSNR of each YUYV frame of `capture` against the reference video's, in order. Measured
    at 4:2:2, the camera's own format, so the capture is compared as it came (only
    deinterleaved)."""
    return psnr_per_frame(reference=reference, output=capture, pixel_format="yuv422p",
                          output_args=("-f", "rawvideo", "-pix_fmt", "yuyv422", "-s",
                                       f"{width}x{height}"))


def errors(log):
    return [line for line in log if line.startswith("[ERROR]")]


class V4l2TestCase(unittest.TestCase):
    def result(self, name):
        self.assertIn(name, RESULTS, f"the guest ran no case {name}")
        result = RESULTS[name]
        self.assertNotIn("error", result, result.get("error"))
        return result

    def assertFramesShowTheStill(self, name, width, height):
        """Each of the 5 frames of the capture `name` is the still of that size, upright and
        whole, against ffmpeg's own decoding of it."""
        psnr = yuyv_psnr(os.path.join(FOLDER, name), width, height,
                         os.path.join(FOLDER, f"still-{width}x{height}.mp4"))
        first = psnr[0]
        sys.stderr.write(f"PSNR {name}: Y {first['y']:.2f} U {first['u']:.2f} "
                         f"V {first['v']:.2f} average {first['avg']:.2f} dB\n")
        self.assertEqual(len(psnr), 5)
        for frame in psnr:
            self.assertGreater(frame["y"], LUMA_FLOOR, psnr)
            self.assertGreater(min(frame["u"], frame["v"]), CHROMA_FLOOR, psnr)

    def assertStoppedCleanly(self, streamer):
        self.assertEqual(streamer["status"], 0, streamer)
        self.assertEqual(errors(streamer["log"]), [], streamer)
        self.assertEqual(streamer["log"][-1], "[INFO] 收到停止信号，正在退出", streamer)

    def assertRefused(self, streamer, *named, status=1):
        self.assertEqual(streamer["status"], status, streamer)
        (line,) = errors(streamer["log"])
        self.assertTrue(line.startswith(CAMERA_FAILED), line)
        for text in named:
            self.assertIn(text, line)
        self.assertNotIn("[INFO] 虚拟摄像头已启动: /dev/video10", streamer["log"])


class SizeTest(V4l2TestCase):
    def test_common_sizes_reach_consumers_whole_in_the_drivers_format(self):
        for width, height in STREAMED:
            with self.subTest(size=f"{width}x{height}"):
                result = self.result(f"size-{width}x{height}")
                self.assertIn("ffmpeg", result, result["streamer"])
                frame = width * height * 2
                # What consumers are told: YUYV lines of 2w bytes, a frame of exactly that many.
                fmt = result["format"]
                self.assertEqual((fmt["status"], fmt["size"], fmt["fourcc"]),
                                 (0, [width, height], "YUYV"), fmt)
                self.assertEqual((fmt["bytesperline"], fmt["sizeimage"]), (width * 2, frame))
                # ffmpeg, which refuses frames whose size differs from the format's, read all 5.
                ffmpeg = result["ffmpeg"]
                self.assertEqual(ffmpeg["status"], 0, ffmpeg["stderr"])
                self.assertEqual(ffmpeg["stream"], ["rawvideo", "yuyv422", str(width), str(height)],
                                 ffmpeg["stderr"])
                self.assertNotIn("Dequeued v4l2 buffer", ffmpeg["stderr"])
                self.assertEqual(ffmpeg["bytes"], 5 * frame)
                self.assertFramesShowTheStill(f"capture-{width}x{height}.yuyv", width, height)
                # GStreamer takes what the device offers, uncorrected: YUY2 at the camera's size.
                self.assertEqual("gstreamer" in result, (width, height) in GSTREAMER_READS)
                if "gstreamer" in result:
                    gst = result["gstreamer"]
                    self.assertEqual(gst["status"], 0, gst["output"])
                    self.assertIsNotNone(gst["caps"], gst["output"])
                    for field in ("format=(string)YUY2", f"width=(int){width}",
                                  f"height=(int){height}"):
                        self.assertIn(field, gst["caps"])
                    self.assertEqual(gst["bytes"], 5 * frame, gst["output"])
                    self.assertFramesShowTheStill(f"capture-{width}x{height}-gst.yuyv", width,
                                                  height)
                self.assertIn("[INFO] 虚拟摄像头已启动: /dev/video10", result["streamer"]["log"])
                # The module offers readers the producer's size, whatever its shape.
                self.assertIn(f"[INFO] 虚拟摄像头输出 {width}x{height} @15.0fps，"
                              "使用摄像头的程序请选用这个尺寸和帧率", result["streamer"]["log"])
                self.assertStoppedCleanly(result["streamer"])

    def test_sizes_the_driver_changes_or_yuyv_cannot_carry_are_errors_naming_them(self):
        cases = [
            ("size-321x240", ["321x240", "even width"]),
            # Beyond the module's limit: the driver answers with its widest, 8192.
            ("size-8200x64", ["8200x64", "8192x64"]),
        ]
        for name, named in cases:
            with self.subTest(case=name):
                result = self.result(name)
                self.assertNotIn("ffmpeg", result)
                self.assertRefused(result["streamer"], *named)


class RestartTest(V4l2TestCase):
    def test_a_reader_keeps_receiving_across_a_stop_a_kill_and_restarts(self):
        r = self.result("restart")
        self.assertGreaterEqual(r["frames_before_stop"], 10)
        self.assertStoppedCleanly(r["first"])
        # While the reader holds the device at 640x480, another size is refused by name, with
        # the status the tray's watcher tells the user of (a size the reader must let go of).
        self.assertRefused(r["other_size"], "1280x720", "640x480",
                           "a program that has it open holds that format", status=4)
        self.assertTrue(r["second_started"], r.get("second"))
        self.assertGreaterEqual(r["frames_when_second_started"], r["frames_after_stop"])
        self.assertEqual(r["second"]["status"], -15, r["second"])
        # The device is found again after a producer that never closed it itself.
        self.assertTrue(r["third_started"], r.get("third"))
        self.assertStoppedCleanly(r["third"])

        reader = r["reader"]
        self.assertEqual(reader["status"], 0, reader["stderr"])
        self.assertNotIn("Dequeued v4l2 buffer", reader["stderr"])
        self.assertEqual(reader["bytes"], RESTART_FRAMES * 640 * 480 * 2)
        capture = os.path.join(FOLDER, "capture-restart.yuyv")
        first = yuyv_psnr(capture, 640, 480, os.path.join(FOLDER, "still-640x480.mp4"))
        second = yuyv_psnr(capture, 640, 480, os.path.join(FOLDER, "other-640x480.mp4"))
        self.assertEqual((len(first), len(second)), (RESTART_FRAMES, RESTART_FRAMES))
        # Every frame is one whole picture of a streamer; the pictures come in the order the
        # streamers ran: the first's, the second's, the third's (the first's picture again).
        labels = []
        for n, (a, b) in enumerate(zip(first, second)):
            a, b = a["y"], b["y"]
            self.assertGreater(max(a, b), LUMA_FLOOR, f"frame {n}: {a:.1f} / {b:.1f} dB")
            labels.append("A" if a > b else "B")
        runs = [label for n, label in enumerate(labels) if n == 0 or labels[n - 1] != label]
        self.assertIn(runs, (["A", "B"], ["A", "B", "A"]), "".join(labels))
        self.assertGreaterEqual(labels.count("B"), 5, "".join(labels))


class DeviceTest(V4l2TestCase):
    def test_the_device_by_path_or_card_label_and_the_first_when_unset(self):
        cases = [
            ("device-none", "/dev/video10", "/dev/video11"),
            ("device-path", "/dev/video11", "/dev/video10"),
            ("device-label", "/dev/video10", "/dev/video11"),
            ("device-second-label", "/dev/video11", "/dev/video10"),
        ]
        self.assertEqual(GUEST.get("labels"), {"/dev/video10": "Framewarden One",
                                               "/dev/video11": "Framewarden Two"})
        for name, device, idle in cases:
            with self.subTest(case=name):
                result = self.result(name)
                self.assertIn(f"[INFO] 虚拟摄像头已启动: {device}", result["streamer"]["log"])
                reader = result["v4l2ctl"]
                self.assertEqual(reader["status"], 0, reader)
                self.assertEqual(reader["bytes"], 3 * 320 * 240 * 2)
                # The other device has no producer: a consumer finds no format on it.
                self.assertNotEqual(result["other_format"]["status"], 0, idle)
                self.assertStoppedCleanly(result["streamer"])

    def test_devices_that_are_not_there_or_not_loopback_are_errors(self):
        cases = [
            ("device-unknown-label", 'no v4l2loopback device with card label "No Such Camera"'),
            ("device-missing-path", "/dev/video99: No such file or directory"),
            ("device-not-loopback", "/dev/null: VIDIOC_QUERYCAP: Inappropriate ioctl for device"),
        ]
        for name, message in cases:
            with self.subTest(case=name):
                result = self.result(name)
                self.assertNotIn("v4l2ctl", result)
                self.assertRefused(result["streamer"])
                self.assertEqual(errors(result["streamer"]["log"]), [CAMERA_FAILED + message])


if __name__ == "__main__":
    unittest.main(verbosity=2)
