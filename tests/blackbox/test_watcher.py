"""The watcher with the real streamer: it starts and stops with the partner application,
relaunches a streamer that ended, reports one that ended for good, ends a streamer it cannot
signal, logs loop errors with a trace, and stops the streamer when the loop ends."""

import os
import shutil
import signal
import time
import unittest

from fwtest import wait_for
from watchtest import (CAMERA_UP, EXITED, NOTICE, START, STOP, STOP_TIMED_OUT,
                       STREAMER_SAW_FLAG, WatcherTestCase, entry_time, setUpModule,
                       tearDownModule)  # noqa: F401


class PartnerComesAndGoes(WatcherTestCase):
    # The application folder carries a keyword, so the loop and its streamers would count as
    # the partner application if the program did not skip its own executable.
    app_name = "直播伴侣{token}"

    def test_streamer_follows_the_partner_within_one_tick(self):
        self.configure(target_processes=[f"partner-{self.token}", f"直播伴侣{self.token}"])
        self.start_loop()
        self.wait_ticks(4)
        self.assertNotLogged(START)

        appeared = self.start_partner()
        # The tick under way may have looked before the partner existed; the next one starts.
        self.assertTrue(any(streaming for _, streaming in self.wait_ticks(2, after=appeared)),
                        self.ticks[-4:])
        self.wait_streamer()

        gone = self.end_partner()
        self.assertFalse(all(streaming for _, streaming in self.wait_ticks(2, after=gone)),
                         self.ticks[-4:])
        self.wait_count(STREAMER_SAW_FLAG)
        self.assertTrue(wait_for(lambda: not self.streamers()))
        self.assertEqual(self.count(START), 1)
        self.assertEqual(self.count(STOP), 1)
        self.assertFalse(os.path.lexists(self.app.path(".stop_streamer")))
        self.assertNotLogged("[WARNING]")
        self.assertNotLogged("[ERROR]")
        self.assertEqual(self.end_loop(), 0)

    def test_ticks_every_half_second_at_a_check_interval_of_0_2(self):
        self.configure(check_interval=0.2)
        self.start_loop()
        ticks = self.wait_ticks(6)
        gaps = [b[0] - a[0] for a, b in zip(ticks, ticks[1:])]
        self.assertTrue(all(0.45 <= gap < 1.5 for gap in gaps), gaps)


class StreamerEndsByItself(WatcherTestCase):
    def test_killed_streamer_is_relaunched_with_one_exit_warning(self):
        self.configure()
        self.start_partner()
        self.start_loop()
        first = self.wait_streamer()
        os.kill(first, signal.SIGKILL)
        self.wait_count(START, 2)
        second = self.wait_streamer()
        self.assertNotEqual(first, second)
        self.assertEqual([line[24:] for line in self.entries(EXITED)], [f"{EXITED}-9"])

    def test_no_video_backs_off_tells_once_and_a_choice_ends_the_wait(self):
        self.configure(video_path="", check_interval=1)
        self.start_partner()
        self.start_loop()
        time.sleep(30)
        # Tries after 2, 4, 8, 16 ticks instead of at every tick.
        launches = self.count(START)
        self.assertTrue(2 <= launches <= 6, self.app.log())
        # One exit warning per launch (the last child may not have been taken in yet), and the
        # user told once.
        self.assertIn(self.count(EXITED), (launches - 1, launches))
        self.assertEqual(self.count(f"{NOTICE}还没有选择视频"), 1, self.app.log())
        # Each launch costs its start line, the child's error and its exit warning.
        self.assertLessEqual(len(self.app.log_lines()), 3 * launches + 1, self.app.log())

        # A video chosen (config.json written) ends the wait at the next tick.
        self.configure(check_interval=1)
        chosen = time.time()
        self.wait_count(CAMERA_UP, timeout=20)
        self.assertLess(entry_time(self.entries(CAMERA_UP)[0]) - chosen, 8)

    def test_each_cause_is_told_once_until_it_changes(self):
        missing = os.path.join(self.app.root, "gone.mp4")
        self.configure(video_path=missing, check_interval=0.5)
        self.start_partner()
        self.start_loop()
        self.wait_count(EXITED, 3, timeout=30)
        self.assertEqual([line[24:] for line in self.entries(NOTICE)],
                         [f"{NOTICE}视频文件不存在：gone.mp4。请在托盘菜单中重新选择视频。"])
        self.configure(video_path="", check_interval=0.5)
        self.wait_count(NOTICE, 2, timeout=30)
        self.assertIn("还没有选择视频", self.entries(NOTICE)[1])

    def test_exit_warning_once_when_the_partner_is_gone(self):
        self.configure(stop_streaming_when_partner_gone=False)
        self.start_partner()
        self.start_loop()
        pid = self.wait_streamer()

        gone = self.end_partner()
        # Without auto-stop the streamer outlives the partner, heartbeat and all.
        self.wait_ticks(4, after=gone)
        self.assertEqual(self.streamers(), [pid])
        self.assertNotLogged(STOP)

        killed = time.time()
        os.kill(pid, signal.SIGKILL)
        self.wait_ticks(4, after=killed)
        self.assertEqual(self.count(EXITED), 1, self.app.log())
        self.assertEqual(self.entries(EXITED)[0][24:], f"{EXITED}-9")
        self.assertEqual(self.count(START), 1)


class StopsWhatItStarted(WatcherTestCase):
    def test_stop_flag_that_cannot_be_written_still_ends_the_streamer(self):
        self.configure()
        self.start_partner()
        self.start_loop()
        pid = self.wait_streamer()
        # A link into a folder that does not exist: not a stop request, and not writable.
        os.symlink(os.path.join(self.app.root, "missing", "flag"), self.app.path(".stop_streamer"))

        gone = self.end_partner()
        failure = self.wait_count("[ERROR] 写入停止信号失败，强制结束推流器: ")[0]
        self.assertIn("No such file or directory", failure)
        self.assertTrue(wait_for(lambda: pid not in self.streamers(), timeout=10))
        # Terminated at once, without waiting for a flag that was never written.
        self.assertLess(time.time() - gone, 4.5)
        self.assertNotLogged(STOP_TIMED_OUT)
        self.assertNotLogged(STREAMER_SAW_FLAG)
        self.assertTrue(wait_for(lambda: not os.path.lexists(self.app.path(".stop_streamer"))))

    def test_a_flag_that_cannot_be_removed_starts_no_streamer_until_it_is_gone(self):
        # A folder in the flag's place: it would end every streamer the moment it looked.
        flag = self.app.path(".stop_streamer")
        os.makedirs(os.path.join(flag, "inside"))
        self.configure()
        self.start_partner()
        self.start_loop()
        refused = f"[ERROR] 启动推流器失败: 无法删除停止信号 {flag}"
        self.wait_count(refused, 2)
        self.assertEqual(self.streamers(), [])
        self.assertNotLogged(CAMERA_UP)

        shutil.rmtree(flag)
        self.wait_streamer()
        self.assertNotLogged(STREAMER_SAW_FLAG)

    def test_ending_the_loop_stops_a_running_streamer(self):
        self.configure()
        self.start_partner()
        self.start_loop()
        self.wait_streamer()
        self.assertEqual(self.end_loop(), 0)
        # The loop returned only after its streamer had gone.
        self.assertEqual(self.streamers(), [])
        self.assertEqual(self.count(STREAMER_SAW_FLAG), 1)
        self.assertEqual(self.count(STOP), 1)
        self.assertFalse(os.path.lexists(self.app.path(".stop_streamer")))


class StopWhileStarting(WatcherTestCase):
    def test_a_stop_asked_as_the_streamer_starts_still_ends_it_by_the_flag(self):
        # Each stop is asked the moment the child exists, long before it has looked at the flag.
        pairs = 10
        self.configure()
        self.start_loop(["--start-stop", str(pairs)])
        # A missed stop costs the 5 s grace and a forced end: ten of them still fit.
        self.assertTrue(wait_for(lambda: "pairs over" in self.output, timeout=150),
                        self.app.log())
        self.assertEqual((self.count(START), self.count(STOP)), (pairs, pairs), self.app.log())
        self.assertEqual(self.count(STREAMER_SAW_FLAG), pairs, self.app.log())
        self.assertNotLogged(STOP_TIMED_OUT)
        self.assertNotLogged("[WARNING]")
        self.assertNotLogged("[ERROR]")
        self.assertEqual(self.streamers(), [])
        self.assertFalse(os.path.lexists(self.app.path(".stop_streamer")))
        self.assertEqual(self.end_loop(), 0)


class TwoThreads(WatcherTestCase):
    def test_menu_and_ticks_never_make_two_streamers_nor_stop_one_twice(self):
        self.configure()
        self.start_loop(["--menu-storm", "8"])
        most_alive, deadline = 0, time.time() + 8.5
        partner_since = None
        while time.time() < deadline:
            most_alive = max(most_alive, len(self.loop_streamers()))
            # The partner comes and goes too, so that ticks start and stop as well.
            if partner_since is None or time.time() - partner_since > 0.7:
                if self.partner and self.partner.poll() is None:
                    self.end_partner()
                else:
                    self.start_partner()
                partner_since = time.time()
            time.sleep(0.02)
        self.assertEqual(self.end_loop(timeout=60), 0)

        self.assertLessEqual(most_alive, 1)
        changes = [line[24:] for line in self.app.log().split("\r\n")
                   if line[24:] in (START, STOP)]
        self.assertGreaterEqual(len(changes), 4, self.app.log())
        # Every start is followed by one stop before the next start, down to the last one.
        self.assertEqual(changes, [START, STOP] * (len(changes) // 2), self.app.log())
        # No child was lost from the watch: the loop's end stopped whatever ran.
        self.assertEqual(self.streamers(), [])
        self.assertFalse(os.path.lexists(self.app.path(".stop_streamer")))


class LoopErrors(WatcherTestCase):
    def test_error_entry_carries_a_trace_and_the_loop_goes_on(self):
        self.configure(target_processes=True)
        self.start_loop()
        self.wait_count("[ERROR] 监控循环出错: ", 3)
        log = self.app.log()
        first = log.index("[ERROR] 监控循环出错: ")
        entry = log[first:log.index("\r\n20", first)]
        self.assertEqual(entry.split("\r\n"), [
            "[ERROR] 监控循环出错: target_processes 不是列表: true",
            "  在 Watcher::tick: partner_active (检测直播伴侣)",
            "  std::runtime_error: target_processes 不是列表: true",
        ])
        # A tick that throws tells the tray nothing.
        self.assertEqual(self.ticks, [])
        self.assertEqual(self.end_loop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
