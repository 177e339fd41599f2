"""The chosen video under what Windows users do to it, the streamer sending to the OBS queue with
a consumer reading (vcam_receiver.exe playing the filter's part): the video deleted, renamed or
replaced while it plays; the video on a path longer than 260 characters; the video and the
application folder named in characters outside the system's ANSI code page."""

import hashlib
import os
import shutil
import tempfile
import unittest

import test_windows_streamer as streamer
from faultsuite import record
from fwtest import AppDir, AppTestCase, make_video
from wine_faults import TOOL, tool, windows_path

REFUSALS = ("error 32: ", "error 5: ")  # sharing violation; access denied, for a replacement


def setUpModule():
    streamer.setUpModule()


def tearDownModule():
    streamer.tearDownModule()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(TOOL, "the Windows build only")
class VideoFault(AppTestCase):
    configure = streamer.WindowsStreamer.configure
    spawn_streamer = streamer.WindowsStreamer.spawn_streamer
    started = streamer.WindowsStreamer.started
    wait_started = streamer.WindowsStreamer.wait_started
    stop = streamer.WindowsStreamer.stop
    check_frames = streamer.WindowsStreamer.check_frames

    def setUp(self):
        super().setUp()
        streamer.register("obs", True)
        self.scratch = tempfile.TemporaryDirectory(prefix="fw-videos-")
        self.addCleanup(self.scratch.cleanup)

    def stream(self, video, frames=30):
        """Streams `video` (a copy of the clip) until the consumer has `frames` frames; returns
        the streamer and the receiver, both still running."""
        self.configure(video_path=windows_path(video), backend="obs")
        proc = self.spawn_streamer()
        self.assertEqual(self.wait_started(), [streamer.STARTED + "OBS Virtual Camera"],
                         self.app.log_lines())
        receiver = streamer.Receiver(self, "obs", frames, "--timeout", "120")
        return proc, receiver

    def finish(self, proc, receiver):
        receiver.line("done", timeout=120)
        self.check_frames(streamer.frames_of(receiver.lines), streamer.OBS_ERROR)
        self.stop(proc)
        receiver.line("stopping")
        self.assertEqual(receiver.finish(), 0, receiver.lines)
        lines = self.app.log_lines()
        self.assertFalse([line for line in lines if line.startswith("[ERROR]")], lines)

    def test_deleted_renamed_or_replaced_while_it_plays(self):
        video = os.path.join(self.scratch.name, "playing.mp4")
        shutil.copy2(streamer.CLIP, video)
        other = make_video(os.path.join(self.scratch.name, "other.mp4"), seconds=1)
        before = digest(video)
        proc, receiver = self.stream(video, frames=90)
        receiver.until(lambda line: line.startswith("frame "))
        target = windows_path(video)
        answers = {
            "deleted (DeleteFileW, as Explorer deletes)": tool("delete", target),
            "renamed (MoveFileExW)": tool("rename", target, target + ".old"),
            "replaced by another file moved over it (MoveFileExW, replacing)":
                tool("replace", windows_path(other), target),
            "replaced by another file copied over it (CopyFileW)":
                tool("copy", windows_path(other), target),
        }
        for way, answer in answers.items():
            with self.subTest(way):
                self.assertTrue(answer.startswith(REFUSALS), answer)
        # The stream goes on, the video's own frames to the end, and the file is as it was.
        self.finish(proc, receiver)
        self.assertEqual(digest(video), before)
        self.assertTrue(os.path.exists(other))
        # Let go once the streamer has ended.
        self.assertEqual(tool("delete", target), "ok")
        said = "; ".join(f"{way}: \"{answer.split(': ', 1)[1]}\""
                         for way, answer in answers.items())
        record("Windows: the chosen video deleted, renamed, or replaced (moved or copied over) "
               "while it plays",
               f"each refused by Windows ({said}): the streamer holds the file open letting "
               "others only read it, as players do; the stream goes on to its stop, no error "
               "logged; the file can be deleted once the streamer has ended",
               "the video byte for byte; every frame the consumer got is the video's own; "
               "streamer exit 0")

    def test_video_on_a_long_path_and_names_outside_the_ansi_code_page(self):
        long_folder = os.path.join(self.scratch.name, *(["d" * 100] * 3))
        os.makedirs(long_folder)
        long_video = os.path.join(long_folder, "clip.mp4")
        shutil.copy2(streamer.CLIP, long_video)
        self.assertGreater(len(windows_path(long_video)), 260)
        unicode_folder = os.path.join(self.scratch.name, "動画 🎬")
        os.makedirs(unicode_folder)
        unicode_video = os.path.join(unicode_folder, "クリップ 🌸.mp4")
        shutil.copy2(streamer.CLIP, unicode_video)
        cases = [
            ("the video on a path of %d characters" % len(windows_path(long_video)),
             self.app, long_video),
            ("the video named in Japanese and emoji (\"動画 🎬\\クリップ 🌸.mp4\")", self.app,
             unicode_video),
            ("the application folder named in Japanese and emoji (\"フレーム 🎥\")",
             AppDir("フレーム 🎥"), unicode_video),
        ]
        for fault, app, video in cases:
            with self.subTest(fault):
                if app is not self.app:
                    self.addCleanup(app.cleanup)
                    self.app = app
                proc, receiver = self.stream(video)
                self.finish(proc, receiver)
                shown = [line for line in self.app.log_lines() if line.startswith("[INFO] 视频")]
                self.assertTrue(shown and windows_path(video) in shown[-1], self.app.log_lines())
                record(f"Windows: {fault}",
                       f"streams it: \"[INFO] 虚拟摄像头已启动: OBS Virtual Camera\", the path in "
                       "the log as written",
                       "every frame the consumer got is the video's own; no error logged; "
                       "streamer exit 0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
