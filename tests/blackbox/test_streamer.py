"""The streamer end to end: config.json and a video in, YUV4MPEG2 frames, exit status and log
lines out."""

import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from fwtest import (AppDir, AppTestCase, frame_bytes, frames_written, make_video,
                    psnr_per_frame, read_y4m, wait_for)

CAMERA_FAILED = ("[ERROR] 无法打开虚拟摄像头（请确认已安装并加载 v4l2loopback: apt-get install "
                 "v4l2loopback-dkms，modprobe v4l2loopback exclusive_caps=1 "
                 "card_label=Framewarden；使用摄像头的程序须在推流开始后打开）: ")
NOT_INSTALLED = ("[ERROR] 虚拟摄像头驱动 v4l2loopback 未安装或未加载，请先运行依赖安装: "
                 "apt-get install v4l2loopback-dkms，再加载: modprobe v4l2loopback "
                 "exclusive_caps=1 card_label=Framewarden；使用摄像头的程序须在推流开始后打开")
# Where v4l2loopback is loaded the streamer finds a camera, and "not installed" cannot be shown.
HAS_LOOPBACK = (os.path.isdir("/sys/module/v4l2loopback")
                or os.path.isdir("/sys/devices/virtual/video4linux"))

VIDEOS = tempfile.TemporaryDirectory(prefix="fw-videos-")
SMALL = os.path.join(VIDEOS.name, "small.mp4")  # 320x240, 30 fps, 60 frames
WIDE = os.path.join(VIDEOS.name, "wide.mp4")  # 640x360, 30 fps, 30 frames


def setUpModule():
    make_video(SMALL, seconds=2, size="320x240")
    make_video(WIDE, seconds=1, size="640x360")


def tearDownModule():
    VIDEOS.cleanup()


class StreamerTestCase(AppTestCase):
    def fresh_app(self):
        self.app = AppDir()
        self.addCleanup(self.app.cleanup)

    def configure(self, **settings):
        self.app.write_config(settings)

    def stream(self, timeout=60):
        return self.app.run("--streamer", timeout=timeout).returncode

    def spawn(self):
        proc = self.app.spawn("--streamer", stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc


class OutputTest(StreamerTestCase):
    def test_defaults_send_1280x720_at_30fps_scaled_like_ffmpeg(self):
        self.configure(video_path=SMALL, device="out.y4m", loop=False)
        started = time.monotonic()
        self.assertEqual(self.stream(), 0)
        elapsed = time.monotonic() - started

        self.assertEqual(self.app.log_lines(), [
            f"[INFO] 视频 {SMALL} (320x240 @30.00fps) -> 虚拟摄像头 (1280x720 @30.0fps)",
            # 4:3 in the 16:9 camera: whole, black to either side.
            "[INFO] 画面适配方式 contain: 视频画面缩放为 960x720，位于摄像头画面的 (160,0)，"
            "其余部分为黑边",
            "[INFO] 虚拟摄像头已启动: out.y4m",
            "[INFO] 虚拟摄像头输出 1280x720 @30.0fps，使用摄像头的程序请选用这个尺寸和帧率",
            "[INFO] 视频播放完毕且未开启循环，退出",
        ])
        header, frames = read_y4m(self.app.path("out.y4m"))
        self.assertEqual(header, {"W": "1280", "H": "720", "F": "30:1", "I": "p", "A": "1:1",
                                  "C": "420jpeg"})
        self.assertEqual(len(frames), 60)
        # Paced, not pushed as fast as it decodes: 60 frames take at least 59 intervals.
        self.assertGreater(elapsed, 59 / 30 - 0.05)
        psnr = [f["avg"] for f in psnr_per_frame(self.app.path("out.y4m"), SMALL,
                                                "scale=960:720:flags=area,"
                                                "pad=1280:720:160:0:black")]
        self.assertEqual(len(psnr), 60)
        self.assertGreater(min(psnr), 30, psnr)

    def test_odd_size_and_fractional_rate(self):
        self.configure(video_path=WIDE, device="out.y4m", loop=False, output_width=321,
                       output_height=181, fps=29.97)
        self.assertEqual(self.stream(), 0)
        out = self.app.path("out.y4m")
        header, frames = read_y4m(out)
        self.assertEqual((header["W"], header["H"], header["F"]), ("321", "181", "30000:1001"))
        # Chroma planes of ceil(w/2) x ceil(h/2), and nothing else in the stream.
        self.assertEqual(len(frames), 30)
        self.assertEqual(os.path.getsize(out),
                         len("YUV4MPEG2 W321 H181 F30000:1001 Ip A1:1 C420jpeg\n")
                         + 30 * (6 + frame_bytes(321, 181)))
        # A 30 fps video into a 29.97 fps camera: the frame on screen at each camera frame's
        # moment, as ffmpeg's rate filter picks it rounding up, drops one frame of the 30.
        psnr = [f["avg"] for f in psnr_per_frame(
            out, WIDE, "fps=30000/1001:round=up,scale=321:181:flags=area")]
        self.assertEqual(len(psnr), 30)
        self.assertGreater(min(psnr), 30, psnr)

    def test_loop_goes_from_the_last_frame_to_the_first_without_a_gap(self):
        # Settings as texts holding numbers are accepted; a fraction is dropped.
        self.configure(video_path=SMALL, device="out.y4m", loop=True, output_width="160",
                       output_height=120.7, fps="240")
        proc = self.spawn()
        out = self.app.path("out.y4m")
        # The 30 fps video's 60 frames, each on screen for 8 of the camera's 240 fps frames.
        self.assertTrue(wait_for(lambda: frames_written(out, 160, 120) >= 489, timeout=60))
        with open(self.app.path(".stop_streamer"), "w") as f:
            f.write("stop")
        self.assertEqual(proc.wait(timeout=10), 0)

        header, frames = read_y4m(out)
        self.assertEqual((header["W"], header["H"], header["F"]), ("160", "120", "240:1"))
        self.assertEqual(frames[480], frames[0])
        self.assertEqual(frames[488], frames[8])
        self.assertNotEqual(frames[479], frames[0])
        self.assertNotEqual(frames[8], frames[0])


class StopTest(StreamerTestCase):
    def test_stop_flag_ends_it_within_half_a_second_and_a_frame(self):
        stop_flag = self.app.path(".stop_streamer")
        with open(stop_flag, "w") as f:
            f.write("stop")  # left over from an earlier run: must not stop this one
        self.configure(video_path=SMALL, device="out.y4m", output_width=160, output_height=120)
        proc = self.spawn()
        out = self.app.path("out.y4m")
        self.assertTrue(wait_for(lambda: frames_written(out, 160, 120) >= 20, timeout=30))
        self.assertIsNone(proc.poll())
        self.assertFalse(os.path.exists(stop_flag))
        with open(self.app.path("logs", "heartbeat")) as f:
            self.assertAlmostEqual(float(f.read()), time.time(), delta=5)

        frames_at_stop = frames_written(out, 160, 120)
        with open(stop_flag, "w") as f:
            f.write("stop")
        self.assertEqual(proc.wait(timeout=10), 0)
        # 0.5 s of frames at 30 fps plus the one under way, plus one for when we counted.
        self.assertLessEqual(frames_written(out, 160, 120) - frames_at_stop, 15 + 1 + 1)
        self.assertEqual(self.app.log_lines()[-1], "[INFO] 收到停止信号，正在退出")

    def test_ctrl_c_is_a_normal_end(self):
        self.configure(video_path=SMALL, device="out.y4m", output_width=160, output_height=120)
        proc = self.spawn()
        self.assertTrue(wait_for(
            lambda: frames_written(self.app.path("out.y4m"), 160, 120) >= 3, timeout=30))
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertEqual(self.app.log_lines()[-1], "[INFO] 被手动中断")

    def test_a_reader_that_goes_away_is_a_streaming_error(self):
        fifo = self.app.path("camera.fifo")
        os.mkfifo(fifo)
        self.configure(video_path=SMALL, device=fifo, output_width=160, output_height=120)
        received = {}

        def read_a_few_frames():
            with open(fifo, "rb") as f:  # waits for the streamer to open its end
                received["header"] = f.readline()
                received["frames"] = f.read(5 * (6 + frame_bytes(160, 120)))

        reader = threading.Thread(target=read_a_few_frames, daemon=True)
        reader.start()
        self.assertEqual(self.stream(timeout=30), 1)
        reader.join(timeout=10)
        self.assertEqual(received["header"], b"YUV4MPEG2 W160 H120 F30:1 Ip A1:1 C420jpeg\n")
        self.assertEqual(len(received["frames"]), 5 * (6 + frame_bytes(160, 120)))
        lines = self.app.log_lines()
        self.assertIn(f"[INFO] 虚拟摄像头已启动: {fifo}", lines)
        self.assertEqual(lines[-1], f"[ERROR] 推流过程中出错: {fifo}: Broken pipe")


class FailureTest(StreamerTestCase):
    def check(self, settings, status, last_line, files=()):
        app_settings = {"video_path": SMALL, "device": "out.y4m", **settings}
        self.configure(**app_settings)
        for name, content in files:
            with open(self.app.path(name), "w") as f:
                f.write(content)
        self.assertEqual(self.stream(), status)
        lines = self.app.log_lines()
        self.assertEqual(lines[-1], last_line)
        self.assertEqual([l for l in lines if l.startswith("[ERROR]")], [last_line])
        self.assertFalse(os.path.exists(self.app.path("out.y4m")))

    def test_video_failures_end_with_2(self):
        cases = [
            ({"video_path": ""}, "[ERROR] 视频文件不存在: "),
            ({"video_path": None}, "[ERROR] 视频文件不存在: "),
            ({"video_path": "none.mp4"}, "[ERROR] 视频文件不存在: none.mp4"),
            ({"video_path": "logs"}, "[ERROR] 视频文件不存在: logs"),
            ({"video_path": "notes.mp4"}, "[ERROR] 无法打开视频文件: notes.mp4"),
        ]
        for settings, line in cases:
            with self.subTest(settings=settings):
                self.fresh_app()
                self.check(settings, 2, line, files=[("notes.mp4", "not a video\n")])

    @unittest.skipIf(HAS_LOOPBACK, "v4l2loopback is loaded on this machine")
    def test_no_camera_facility_ends_with_3(self):
        for device in (None, "/dev/video9", "Framewarden"):
            with self.subTest(device=device):
                self.fresh_app()
                self.configure(video_path=SMALL, device=device)
                self.assertEqual(self.stream(), 3)
                lines = self.app.log_lines()
                self.assertEqual(len(lines), 2)
                self.assertTrue(lines[0].startswith(f"[INFO] 视频 {SMALL} "), lines[0])
                self.assertEqual(lines[1], NOT_INSTALLED)

    def test_camera_that_cannot_open_ends_with_1(self):
        self.configure(video_path=SMALL, device="missing/out.y4m")
        self.assertEqual(self.stream(), 1)
        self.assertEqual(self.app.log_lines()[-1],
                         CAMERA_FAILED + "missing/out.y4m: No such file or directory")

    def test_settings_of_the_wrong_type_end_with_1_and_name_key_and_value(self):
        cases = [
            ({"output_width": "abc"}, '配置项 output_width 的值无效: "abc"'),
            ({"output_width": "宽"}, '配置项 output_width 的值无效: "宽"'),
            ({"output_height": [1, 2]}, "配置项 output_height 的值无效: [1, 2]"),
            ({"fps": {"a": 1}}, '配置项 fps 的值无效: {"a": 1}'),
            ({"fps": "nan"}, '配置项 fps 的值无效: "nan"'),
            ({"backend": 5}, "配置项 backend 的值无效: 5"),
            ({"backend": True}, "配置项 backend 的值无效: true"),
            ({"device": 7}, "配置项 device 的值无效: 7"),
            ({"video_path": ["a.mp4"]}, '配置项 video_path 的值无效: ["a.mp4"]'),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                self.fresh_app()
                self.check(settings, 1, "[ERROR] " + message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
