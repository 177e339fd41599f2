"""The video's sound against real sound servers: a private PulseAudio, then PipeWire with its
PulseAudio server, recorded through the sinks' monitors as a recording program does, while the
pictures go into a YUV4MPEG2 camera FIFO."""

import json
import os
import statistics
import subprocess
import tempfile
import time
import unittest

import fwtest
import soundserver
import soundsync

CLIPS = tempfile.TemporaryDirectory(prefix="fw-sound-clips-")


def clip(name):
    return os.path.join(CLIPS.name, name)


def setUpModule():
    for rate in (25, 30, 60):
        soundsync.make_clip(clip("beeps%d.mp4" % rate), rate)
    soundsync.make_clip(clip("silent.mp4"), 30, audio=None)
    # A continuous tone, to hear where the sound ends.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "nullsrc=s=160x120:r=30:d=4,format=gray", "-f", "lavfi", "-i",
                    "sine=f=440:sample_rate=48000:d=4", "-af", "volume=8", "-c:a", "aac",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip("tone.mp4")], check=True)
    # Sound of a kind no decoder knows: a Matroska AAC track's codec renamed.
    soundsync.make_clip(clip("beeps.mkv"), 30)
    with open(clip("beeps.mkv"), "rb") as f:
        data = f.read()
    assert data.count(b"A_AAC") == 1
    with open(clip("undecodable.mkv"), "wb") as f:
        f.write(data.replace(b"A_AAC", b"A_ZZZ"))


def tearDownModule():
    CLIPS.cleanup()


SINKS = (("out", "Null Output"), ("studio", "Studio Speakers (USB)"))
# The bounds of a beep against its flash: on average, and each one.
MEAN_BOUND = 0.020
WORST_BOUND = 0.040
CAMERA_FPS = 30
# From the stream's first flash, the time the sound may take to join the picture: PulseAudio's null
# sink plays on only a second or more after it took a first block, and the sound starts once the
# sink's clock has moved at its rate for a while.
SOUND_JOINS_S = 2.5


class SoundTestCase(fwtest.AppTestCase):
    KIND = None

    @classmethod
    def setUpClass(cls):
        if not soundserver.available(cls.KIND):
            raise unittest.SkipTest("%s is not installed" % cls.KIND)
        cls.server = soundserver.SoundServer(cls.KIND, SINKS)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def start(self, video, audio_output, env=None):
        """The streamer playing `video` looped into a FIFO camera read like a camera's reader."""
        fifo = self.app.path("camera.fifo")
        os.mkfifo(fifo)
        self.app.write_config({"video_path": video, "device": fifo, "fps": CAMERA_FPS,
                               "output_width": 160, "output_height": 120,
                               "audio_output": audio_output})
        self.reader = soundsync.FlashReader(fifo)
        process = self.app.spawn("--streamer", env=env or self.server.env(),
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def stop(self, process):
        with open(self.app.path(".stop_streamer"), "w") as f:
            f.write("stop")
        self.assertEqual(process.wait(timeout=60), 0)
        self.reader.join()

    def wait_for_flashes(self, seconds, after=0):
        """Until the camera's reader has seen flashes spanning `seconds` from the first after
        `after` (monotonic): a busy machine may start the stream late or hold it up."""
        def spanned():
            flashes = [f for f in self.reader.flashes if f > after]
            return flashes and flashes[-1] - flashes[0] >= seconds
        fwtest.wait_for(spanned, timeout=seconds + 60)

    def sound_lines(self):
        return [line for line in self.app.log_lines() if "声音" in line]

    def assert_in_step(self, recording, reader, seconds_from):
        """Every flash after `seconds_from` of the stream that reached the camera's reader on the
        pictures' schedule has its beep within the bounds; one beep may be missing. Flashes held
        up by the machine are counted apart (see soundsync.on_schedule)."""
        beeps = [recording.sample_time(i) for i in recording.onsets()]
        flashes = reader.flashes
        start = flashes[0] + seconds_from
        # One flash a second, shown by up to two camera frames: the first of each.
        firsts = [f for i, f in enumerate(flashes)
                  if f > start and (i == 0 or f - flashes[i - 1] > 0.5)]
        counted = [f for f in firsts if soundsync.on_schedule(reader.arrivals, f, CAMERA_FPS)]
        offsets = [min((b - f for b in beeps), key=abs, default=1.0) for f in counted]
        heard = [o for o in offsets if abs(o) < 0.5]
        described = "beep - flash, ms: %s; %d flashes held up" % (
            " ".join("%+.0f" % (o * 1000) for o in offsets), len(firsts) - len(counted))
        print(described)
        self.assertTrue(heard, described)
        self.assertGreaterEqual(len(heard), len(counted) - 1, described)
        self.assertLess(abs(statistics.mean(heard)), MEAN_BOUND, described)
        for offset in heard:
            self.assertLess(abs(offset), WORST_BOUND, described)
        return offsets

    # ---- in step ---------------------------------------------------------------------------
    def test_beeps_with_their_flashes_across_two_loops_at_25_30_and_60_fps(self):
        for rate in (25, 30, 60):
            with self.subTest(rate=rate):
                self.app = fwtest.AppDir()
                self.addCleanup(self.app.cleanup)
                recording = self.server.record("out.monitor")
                process = self.start(clip("beeps%d.mp4" % rate), "default")
                # Two loops of the 4 s clip and into a third.
                self.wait_for_flashes(8)
                self.stop(process)
                recording.stop()
                self.assertIsNone(self.reader.error)
                self.assert_in_step(recording, self.reader, SOUND_JOINS_S)
                self.assertIn("[INFO] 视频的声音 -> out (48000 Hz, 2 声道)", self.sound_lines())

    def test_the_named_device_among_two_and_silence_after_the_stop(self):
        chosen = self.server.record("studio.monitor")
        other = self.server.record("out.monitor")
        # Part of the description, in another case.
        process = self.start(clip("tone.mp4"), "studio SPEAKERS")
        time.sleep(3)
        self.stop(process)
        stopped = time.monotonic()
        time.sleep(1)
        chosen.stop()
        other.stop()
        self.assertEqual(other.onsets(), [])
        loud = [i for i, v in enumerate(chosen.samples()) if abs(v) > 3000]
        self.assertTrue(loud)
        last_sound = chosen.sample_time(loud[-1])
        # Nothing after the last picture but the fade, and nothing at all once it stopped.
        self.assertLess(last_sound, self.reader_last_frame() + 0.060)
        self.assertLess(last_sound, stopped)
        self.assertIn("[INFO] 视频的声音 -> studio (48000 Hz, 2 声道)", self.sound_lines())

    def reader_last_frame(self):
        return self.reader.last_frame

    # ---- the virtual microphone ------------------------------------------------------------
    def test_virtual_microphone_listed_as_framewarden_carries_the_beeps_and_is_not_doubled(self):
        for run in range(2):
            self.app = fwtest.AppDir()
            self.addCleanup(self.app.cleanup)
            process = self.start(clip("beeps30.mp4"), "virtual")
            fwtest.wait_for(lambda: "Framewarden" in self.server.source_descriptions().values(),
                            timeout=10)
            microphone = [name for name, description in self.server.source_descriptions().items()
                          if description == "Framewarden"]
            self.assertEqual(len(microphone), 1)
            recording = self.server.record(microphone[0])
            self.wait_for_flashes(4, after=time.monotonic())
            self.stop(process)
            recording.stop()
            self.assert_in_step(recording, self.reader, SOUND_JOINS_S)
            # A second run takes the one already there.
            ours = [m for m in self.server.modules()
                    if "framewarden" in m[2] and m[1] in ("module-null-sink", "module-remap-source")]
            self.assertEqual(sorted(m[1] for m in ours), ["module-null-sink", "module-remap-source"])
        # The source first: it records the sink.
        for index, _, _ in sorted(ours, key=lambda m: m[1] != "module-remap-source"):
            self.server.pactl("unload-module", str(index))

    # ---- failures: one word, the picture goes on -------------------------------------------
    def assert_pictures_go_on(self, process):
        """Frames keep coming while the sound has failed, and the streamer runs on."""
        fwtest.wait_for(lambda: self.reader.frames > 0, timeout=20)
        time.sleep(2)
        seen = self.reader.frames
        fwtest.wait_for(lambda: self.reader.frames > seen + 5, timeout=20)
        self.assertIsNone(process.poll())
        self.stop(process)

    def test_failures_leave_the_picture_going_with_one_warning(self):
        no_server = self.server.env()
        no_server["PULSE_SERVER"] = "unix:" + os.path.join(self.app.root, "no-such-socket")
        cases = [
            # (video, audio_output, environment, the warning's start or None for silence)
            (clip("silent.mp4"), "default", None, None),
            (clip("undecodable.mkv"), "default", None, "[WARNING] 视频的声音无法解码，画面照常推流: "),
            (clip("beeps30.mp4"), "default", no_server, "[WARNING] 视频的声音无法播放，画面照常推流: "),
            (clip("beeps30.mp4"), "no such speakers", None,
             "[WARNING] 视频的声音无法播放，画面照常推流: 没有名称含 \"no such speakers\" 的声音输出设备"),
            (clip("beeps30.mp4"), 7, None, "[WARNING] 配置项 audio_output 的值无效，不播放视频的声音: 7"),
        ]
        for video, output, env, warning in cases:
            with self.subTest(video=os.path.basename(video), output=output, server=env is None):
                self.app = fwtest.AppDir()
                self.addCleanup(self.app.cleanup)
                process = self.start(video, output, env)
                self.assert_pictures_go_on(process)
                warnings = [line for line in self.app.log_lines() if line.startswith("[WARNING]")]
                if warning is None:
                    self.assertEqual(warnings, [])
                    self.assertEqual(self.sound_lines(), [])
                else:
                    self.assertEqual(len(warnings), 1, warnings)
                    self.assertTrue(warnings[0].startswith(warning), warnings)

    def test_sound_comes_back_by_itself_after_the_server_restarts(self):
        process = self.start(clip("beeps30.mp4"), "default")
        fwtest.wait_for(lambda: any("->" in line for line in self.sound_lines()), timeout=30)
        time.sleep(1)
        self.server.stop()
        time.sleep(2)
        self.assertIsNone(process.poll())
        self.server.start()
        recording = self.server.record("out.monitor")
        fwtest.wait_for(lambda: any("已恢复" in line for line in self.sound_lines()), timeout=30)
        self.wait_for_flashes(3, after=time.monotonic())
        self.stop(process)
        recording.stop()
        self.assert_in_step(recording, self.reader,
                            recording.sample_time(0) - self.reader.flashes[0] + 1.5)
        warnings = [line for line in self.app.log_lines() if line.startswith("[WARNING]")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith("[WARNING] 视频的声音无法播放，画面照常推流: "))
        self.assertIn("[INFO] 视频的声音已恢复: out", self.sound_lines())


class PulseAudioSound(SoundTestCase):
    KIND = "pulseaudio"


class PipeWireSound(SoundTestCase):
    KIND = "pipewire"


del SoundTestCase

if __name__ == "__main__":
    unittest.main()
