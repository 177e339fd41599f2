"""The tray's sound submenu against a private PulseAudio server and the real tray on a private
session bus: the outputs it lists, what a choice saves and where the sound then goes, and the
virtual microphone's life across stream restarts, a killed tray and Quit."""

import os
import signal
import subprocess
import unittest

import soundserver
from desktop import stop
from fwtest import wait_for
from test_tray import STARTED, TrayTestCase

SOUND = "视频声音"
FIXED = ["关闭", "系统默认输出", "虚拟麦克风"]
SINKS = (("out", "Null Output"), ("studio", "Studio Speakers (USB)"))
MIC_SINK = "framewarden_virtual_mic_sink"
START, STOP = "手动启动虚拟摄像头", "停止虚拟摄像头"


def make_tone(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                    "sine=f=440:sample_rate=48000:d=3", "-c:a", "aac", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", path], check=True, timeout=120)
    return path


class SoundMenu(TrayTestCase):

    @classmethod
    def setUpClass(cls):
        if not soundserver.available("pulseaudio"):
            raise unittest.SkipTest("pulseaudio is not installed")
        cls.server = soundserver.SoundServer("pulseaudio", SINKS)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        super().setUp()
        self.session.env["PULSE_SERVER"] = "unix:" + self.server.socket
        self.addCleanup(self.remove_microphones)

    def remove_microphones(self):
        """The server is the class's: a test that failed half way leaves it as it found it."""
        for index, name, argument in self.server.modules():
            if "framewarden_virtual_mic" in argument:
                self.server.pactl("unload-module", str(index), check=False)

    def sound_config(self, audio_output):
        return self.streaming_config(video_path=make_tone(self.app.path("tone.mp4")),
                                     audio_output=audio_output)

    def opened(self, menu):
        """The submenu as a host shows it once it has opened: (label, checked, enabled)."""
        menu.about_to_show(SOUND)
        return [(i["label"], i["toggle_state"] == 1, i["enabled"]) for i in menu.items(SOUND)
                if i["toggle_type"] == "radio"]

    def wait_shown(self, menu, expected):
        shown = wait_for(lambda: self.opened(menu) == expected and expected, timeout=15)
        self.assertEqual(shown or self.opened(menu), expected)

    def microphones(self):
        """How many sources a program's microphone list shows as "Framewarden", and how many
        sinks play into one."""
        sources = list(self.server.source_descriptions().values()).count("Framewarden")
        return sources, self.server.sink_names().count(MIC_SINK)

    def playing_on(self):
        return sorted(self.server.sink_inputs().values())

    def mapped(self, proc):
        with open("/proc/%d/maps" % proc.pid) as f:
            return f.read()

    def test_the_outputs_are_listed_and_a_choice_is_saved_and_moves_the_sound(self):
        self.sound_config("default")
        proc, menu = self.start()
        listed = [(label, label == FIXED[1], True) for label in FIXED]
        listed += [(description, False, True) for _, description in SINKS]
        self.wait_shown(menu, listed)
        menu.click(START)
        self.assertTrue(menu.wait_item(STOP), menu.labels())
        self.assertTrue(wait_for(lambda: self.playing_on() == ["out"], timeout=20),
                        self.server.sink_inputs())

        menu.click(SINKS[1][1], submenu=SOUND)
        self.assertTrue(self.wait_log("[INFO] 视频声音已改为 " + SINKS[1][1]),
                        self.app.log_lines()[-5:])
        self.assertEqual(self.app.config()["audio_output"], "studio")
        self.assertTrue(self.wait_log(STARTED, times=2), self.app.log_lines()[-5:])
        self.assertTrue(wait_for(lambda: self.playing_on() == ["studio"], timeout=20),
                        self.server.sink_inputs())
        self.wait_shown(menu, [(label, label == SINKS[1][1], True)
                               for label, _, _ in listed])

        # An output added while the program runs is listed at the next opening.
        module = self.server.add_sink("late", "Late Headset")
        self.addCleanup(self.server.pactl, "unload-module", str(module), check=False)
        self.wait_shown(menu, [(label, label == SINKS[1][1], True) for label, _, _ in listed] +
                        [("Late Headset", False, True)])

        # The tray reached the server only through its helper.
        maps = self.mapped(proc)
        self.assertNotIn("libpulse", maps)
        self.assertNotIn("libavcodec", maps)
        self.assertEqual(stop(proc), 0)

    def test_the_virtual_microphone_lives_from_its_choice_to_quit_one_whatever_happens(self):
        self.sound_config(None)
        proc, menu = self.start()
        self.wait_shown(menu, [(label, label == FIXED[0], True) for label in FIXED] +
                        [(description, False, True) for _, description in SINKS])
        self.assertEqual(self.microphones(), (0, 0))

        menu.click("虚拟麦克风", submenu=SOUND)
        self.assertTrue(self.wait_log("[INFO] 视频声音已改为 虚拟麦克风"), self.app.log_lines()[-5:])
        self.assertEqual(self.app.config()["audio_output"], "virtual")
        # At once, before any stream: a program can choose it as its microphone now.
        self.assertTrue(wait_for(lambda: self.microphones() == (1, 1), timeout=15),
                        self.microphones())
        # Its own sink is the microphone's, not an output of its own in the list.
        self.wait_shown(menu, [(label, label == FIXED[2], True) for label in FIXED] +
                        [(description, False, True) for _, description in SINKS])

        for _ in range(2):  # a stream, then a restart of it
            menu.click(START)
            self.assertTrue(menu.wait_item(STOP), menu.labels())
            self.assertTrue(wait_for(lambda: self.playing_on() == [MIC_SINK], timeout=20),
                            self.server.sink_inputs())
            self.assertEqual(self.microphones(), (1, 1))
            menu.click(STOP)
            self.assertTrue(menu.wait_item(START), menu.labels())
        self.assertEqual(self.microphones(), (1, 1))

        # A crash leaves it; the next start takes it up instead of making a second.
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
        self.assertEqual(self.microphones(), (1, 1))
        proc, menu = self.start()
        self.assertTrue(self.wait_log("[INFO] 虚拟麦克风已就绪: Framewarden", times=2),
                        self.app.log_lines()[-5:])
        self.assertEqual(self.microphones(), (1, 1))

        # Another choice removes it; choosing it again brings it back; Quit removes it.
        menu.click("系统默认输出", submenu=SOUND)
        self.assertTrue(wait_for(lambda: self.microphones() == (0, 0), timeout=15),
                        self.microphones())
        menu.click("虚拟麦克风", submenu=SOUND)
        self.assertTrue(wait_for(lambda: self.microphones() == (1, 1), timeout=15),
                        self.microphones())
        menu.click("退出")
        self.assertEqual(proc.wait(30), 0)
        self.assertEqual(self.microphones(), (0, 0))
        self.assertEqual(self.app.log_lines().count("[INFO] 虚拟麦克风已移除"), 2)

    def test_without_a_sound_server_the_fixed_items_only_and_one_line(self):
        self.session.env["PULSE_SERVER"] = "unix:" + self.app.path("no-server")
        self.sound_config("studio")
        proc, menu = self.start()
        expected = [(label, False, True) for label in FIXED] + [("studio（未找到）", True, False)]
        for _ in range(3):
            self.assertEqual(self.opened(menu), expected)
        failures = [line for line in self.app.log_lines() if "无法读取声音输出设备" in line]
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("[WARNING]", failures[0])
        # Choosing still saves: the setting is the user's, whatever the server does now.
        menu.click("关闭", submenu=SOUND)
        self.assertTrue(self.wait_log("[INFO] 视频声音已改为 关闭"), self.app.log_lines()[-5:])
        self.assertIsNone(self.app.config()["audio_output"])
        self.assertEqual(stop(proc), 0)


if __name__ == "__main__":
    unittest.main()
