"""Framewarden.exe's sound under Wine, through Wine's own sound driver (winepulse) into a private
PulseAudio server, read back through the sinks' monitors as a recording program reads them, while
vcam_receiver.exe times each frame's arrival at the OBS camera's queue. A clip flashes white for
one frame and beeps for 20 ms at the same moment once a second: every beep within 40 ms of its
flash reaching the camera and 20 ms on average, one beep may be missing. A flash the machine held
up on its way is counted apart (soundsync.on_schedule).

The null sink plays on only a second after a stream starts, and Wine's driver moves its clock on
by a period every 15 ms instead of every 10 ms until it has caught up with the server's: its
clock says nothing of when the sound is heard all that while, so the streamer plays silence until
the clock moves at its rate, and the sound joins the picture 2.5 to 3.5 s after the start. After
the server is started again under a running Wine, the driver's clock may stay ahead of the sound
by a fixed amount no reading of it shows: that row holds the sound to a wider bound."""

import os
import statistics
import subprocess
import tempfile
import time
import unittest

import soundserver
import soundsync
from fwtest import AppTestCase, wait_for
from test_windows_streamer import RECEIVER, Receiver, register

CABLE = "CABLE Input (VB-Audio Virtual Cable)"
VIDEOS = tempfile.TemporaryDirectory(prefix="fw-sound-videos-")
STARTED = "[INFO] 虚拟摄像头已启动: "
GOAL_WORST_S = 0.040
GOAL_MEAN_S = 0.020
CAMERA_FPS = 30
# A flash is a frame far brighter than the black around it (luma 16 black, 235 white).
FLASH_LUMA = 128
CLIP_SECONDS = 3
START_S = 1.0
# Wine's driver plays on a clock of its own until it has caught up with a server that began late
# (the null sink takes a second to play on): 2.5 to 3.5 s after the start here.
JOIN_S = 5.0
# A server started again under a running Wine plays on within 0.1 s, and Wine's driver may then
# fix its clock up to 60 ms ahead of the sound, where no reading of it shows (one run in four
# here; the others as at the start).
AFTER_RESTART_S = 0.080


def flash_clip(rate, sound=True):
    """The clip of soundsync at `rate` fps, made once: white at each whole second, beeping then."""
    path = os.path.join(VIDEOS.name, f"flash-{rate}{'' if sound else '-silent'}.mp4")
    if not os.path.exists(path):
        soundsync.make_clip(path, rate, seconds=CLIP_SECONDS,
                            **({} if sound else {"audio": None}))
    return path


def tearDownModule():
    VIDEOS.cleanup()


def clock_offset():
    """Wall-clock time minus monotonic time, as exactly as two reads tell: the receiver stamps
    frames with the first, the recording its samples with the second."""
    readings = []
    for _ in range(5):
        before = time.monotonic()
        wall = time.time()
        after = time.monotonic()
        readings.append((after - before, wall - (before + after) / 2))
    return min(readings)[1]


def arrivals(lines):
    """(wall-clock time, luma) of each frame the receiver saw arrive."""
    found = []
    for line in lines:
        parts = line.split()
        if parts[:1] == ["arrival"]:
            found.append((float(parts[5]), float(parts[7])))
    return found


def flashes(frames):
    """The arrival times of the flashes: a bright frame after a dark one."""
    times, dark = [], True
    for at, luma in frames:
        if luma > FLASH_LUMA and dark:
            times.append(at)
        dark = luma <= FLASH_LUMA
    return times


@unittest.skipUnless(RECEIVER and soundserver.available("pulseaudio"),
                     "the Windows build with PulseAudio installed")
class WindowsSound(AppTestCase):
    def setUp(self):
        super().setUp()
        register("obs", True)
        self.addCleanup(register, "obs", False)

    def server(self, sinks=(("out", "Null Output"),)):
        server = soundserver.SoundServer(sinks=sinks)
        self.addCleanup(server.close)
        server.start()
        return server

    def configure(self, video, audio_output, fps=30):
        self.app.write_config({"video_path": video, "output_width": 320, "output_height": 240,
                               "fps": fps, "loop": True, "backend": "obs",
                               "audio_output": audio_output})

    def spawn_streamer(self, env):
        proc = self.app.spawn("--streamer", env=env, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def stop(self, proc):
        with open(self.app.path(".stop_streamer"), "w"):
            pass
        self.assertEqual(proc.wait(timeout=30), 0)

    def wait_started(self):
        self.assertTrue(wait_for(lambda: any(l.startswith(STARTED) for l in self.app.log_lines()),
                                 timeout=60), self.app.log_lines())

    def play(self, server, source, video, audio_output, seconds):
        """Streams `video` for about `seconds` with the monitor `source` recorded and the camera's
        frames timed; (flash times, beep times, every frame's arrival) on the monotonic clock."""
        self.configure(video, audio_output)
        recording = server.record(source)
        self.addCleanup(recording.stop)
        streamer = self.spawn_streamer(server.env())
        self.wait_started()
        receiver = Receiver(self, "obs-arrivals", int(seconds * CAMERA_FPS), "--timeout",
                            str(int(seconds) + 60), frames_of_source="-")
        receiver.line("done", timeout=seconds + 60)
        self.stop(streamer)
        time.sleep(0.3)
        recording.stop()
        offset = clock_offset()
        frames = arrivals(receiver.lines)
        # The first second is the start's: the sound may join the picture a moment late.
        flash_times = [t - offset for t in flashes(frames) if t > frames[0][0] + START_S]
        beep_times = [recording.sample_time(i) for i in recording.onsets()]
        return flash_times, beep_times, [t - offset for t, _ in frames]

    def check_heard(self, flash_times, beep_times):
        """The beeps reached the sink while the flashes came; their gaps to the flashes (beep -
        flash, seconds) printed: the step itself is the table's."""
        self.assertGreaterEqual(len(flash_times), 3, flash_times)
        within = [b for b in beep_times if flash_times[0] - 0.5 < b < flash_times[-1] + 0.5]
        self.assertTrue(within, f"no beep while {len(flash_times)} flashes came")
        gaps = soundsync.offsets(flash_times, within)
        print(f"{len(within)} beeps for {len(flash_times)} flashes; beep - flash, ms: " +
              " ".join("%+.1f" % (g * 1000) for g in gaps))
        return gaps

    def check_in_step(self, flash_times, beep_times, frame_times, worst_s=GOAL_WORST_S,
                      mean_s=GOAL_MEAN_S):
        """The sound joined the picture within JOIN_S of the first frame, and from the first flash
        whose beep was heard on, every flash that reached the camera on the pictures' schedule has
        its beep within the bounds, one beep may be missing; the gaps (beep - flash, seconds)
        printed against the goal. Before it joins, Wine's driver is catching up with a server
        that began late and the sound plays silence (see the module's text)."""
        self.assertGreaterEqual(len(flash_times), 3, flash_times)
        counted = [f for f in flash_times
                   if soundsync.on_schedule(frame_times, f, CAMERA_FPS)]
        gaps = [min((b - f for b in beep_times), key=abs, default=1.0) for f in counted]
        joined = next((i for i, g in enumerate(gaps) if abs(g) < 0.5), len(gaps))
        described = "beep - flash, ms: %s; %d flashes held up, %d before the sound joined" % (
            " ".join("%+.1f" % (g * 1000) for g in gaps[joined:]),
            len(flash_times) - len(counted), joined)
        self.assertLess(joined, len(gaps), described)
        self.assertLess(counted[joined] - frame_times[0], JOIN_S, described)
        heard = [g for g in gaps[joined:] if abs(g) < 0.5]
        print(described)
        self.assertGreaterEqual(len(heard), len(gaps) - joined - 1, described)
        self.assertLessEqual(abs(statistics.mean(heard)), mean_s, described)
        self.assertLessEqual(max(abs(g) for g in heard), worst_s, described)
        return heard

    def test_each_beep_in_step_with_its_flash_across_loops(self):
        """25, 30 and 60 fps sources into the 30 fps camera, three loops each."""
        server = self.server()
        every_gap = []
        for rate in (25, 30, 60):
            with self.subTest(source_fps=rate):
                flash_times, beep_times, frame_times = self.play(
                    server, "out.monitor", flash_clip(rate), "default", 3 * CLIP_SECONDS + 1)
                print(f"{rate} fps source:", end=" ")
                every_gap += self.check_in_step(flash_times, beep_times, frame_times)
        self.assertTrue(every_gap)
        print(f"whole table: mean {statistics.mean(every_gap) * 1000:+.0f} ms")

    def test_the_sound_comes_back_by_itself_after_the_server_restarts(self):
        server = self.server()
        self.configure(flash_clip(30), "default")
        streamer = self.spawn_streamer(server.env())
        self.wait_started()
        first = server.record("out.monitor")
        self.addCleanup(first.stop)
        self.assertTrue(wait_for(lambda: first.onsets(), timeout=30), "no sound at all")
        first.stop()
        server.stop()
        time.sleep(2)
        self.assertIsNone(streamer.poll())
        server.start()
        recording = server.record("out.monitor")
        self.addCleanup(recording.stop)
        self.assertTrue(wait_for(lambda: any("已恢复" in l for l in self.app.log_lines()),
                                 timeout=30), self.app.log_lines())
        receiver = Receiver(self, "obs-arrivals", 6 * CAMERA_FPS, "--timeout", "60",
                            frames_of_source="-")
        receiver.line("done", timeout=60)
        self.stop(streamer)
        recording.stop()
        offset = clock_offset()
        frames = arrivals(receiver.lines)
        # The first second back is the sound finding its place again.
        flash_times = [t - offset for t in flashes(frames) if t > frames[0][0] + START_S]
        self.check_in_step(flash_times, [recording.sample_time(i) for i in recording.onsets()],
                           [t - offset for t, _ in frames], AFTER_RESTART_S, AFTER_RESTART_S)
        warnings = [l for l in self.app.log_lines() if l.startswith("[WARNING]")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith("[WARNING] 视频的声音无法播放，画面照常推流: "),
                        warnings)
        self.assertTrue([l for l in self.app.log_lines() if l.startswith("[INFO] 视频的声音已恢复: ")])

    def test_the_virtual_cable_carries_the_sound(self):
        server = self.server((("out", "Null Output"), ("cable", CABLE)))
        flash_times, beep_times, _ = self.play(server, "cable.monitor", flash_clip(30), "virtual",
                                               2 * CLIP_SECONDS + 1)
        self.check_heard(flash_times, beep_times)

    def test_virtual_without_a_cable_says_once_what_to_install_and_choose(self):
        server = self.server()
        self.configure(flash_clip(30), "virtual")
        streamer = self.spawn_streamer(server.env())
        self.wait_started()
        # Longer than the sound's retries: still one word.
        time.sleep(5)
        self.assertIsNone(streamer.poll())
        self.stop(streamer)
        warnings = [l for l in self.app.log_lines() if l.startswith("[WARNING]")]
        self.assertEqual(len(warnings), 1, self.app.log_lines())
        self.assertIn("VB-Audio Virtual Cable", warnings[0])
        self.assertIn('"CABLE Output"', warnings[0])

    def test_the_named_device_among_two(self):
        server = self.server((("out", "Null Output"), ("studio", "Studio Monitors")))
        other = server.record("out.monitor")
        self.addCleanup(other.stop)
        flash_times, beep_times, _ = self.play(server, "studio.monitor", flash_clip(30),
                                               "studio mon", 2 * CLIP_SECONDS + 1)
        self.check_heard(flash_times, beep_times)
        other.stop()
        self.assertEqual(other.onsets(), [], "the default output played too")

    def test_silence_after_the_stop(self):
        server = self.server()
        self.configure(flash_clip(30), "default")
        recording = server.record("out.monitor")
        self.addCleanup(recording.stop)
        streamer = self.spawn_streamer(server.env())
        self.wait_started()
        self.assertTrue(wait_for(lambda: recording.onsets(), timeout=30), "no sound at all")
        stopped = time.monotonic()
        self.stop(streamer)
        time.sleep(1.5)
        recording.stop()
        late = [recording.sample_time(i) - stopped for i in recording.onsets()
                if recording.sample_time(i) > stopped + 0.1]
        self.assertEqual(late, [], "beeps heard after the stop (s after it)")

    def test_a_file_without_sound_plays_silently_without_a_word(self):
        server = self.server()
        self.configure(flash_clip(30, sound=False), "default")
        streamer = self.spawn_streamer(server.env())
        self.wait_started()
        time.sleep(2)
        self.assertIsNone(streamer.poll())
        self.stop(streamer)
        lines = self.app.log_lines()
        self.assertFalse([l for l in lines if l.startswith(("[WARNING]", "[ERROR]"))], lines)

    def test_no_server_one_warning_and_the_picture_goes_on(self):
        server = soundserver.SoundServer()  # never started: nobody at its socket
        self.addCleanup(server.close)
        self.configure(flash_clip(30), "default")
        streamer = self.spawn_streamer(server.env())
        self.wait_started()
        receiver = Receiver(self, "obs-arrivals", 30, frames_of_source="-")
        receiver.line("done")
        self.assertIsNone(streamer.poll())
        self.stop(streamer)
        warnings = [l for l in self.app.log_lines() if l.startswith("[WARNING]")]
        self.assertEqual(len(warnings), 1, self.app.log_lines())
        self.assertFalse([l for l in self.app.log_lines() if l.startswith("[ERROR]")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
