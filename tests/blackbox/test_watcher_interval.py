"""How "check_interval" paces the watcher: ticks and heartbeat time-out at 5, a value that is
not a number, and no heartbeat file at all."""

import os
import signal
import time
import unittest

from fwtest import wait_for
from watchtest import (HEARTBEAT_STALE, START, STOP_TIMED_OUT, STREAMER_SAW_FLAG,
                       WatcherTestCase, alive, entry_time, setUpModule,
                       tearDownModule)  # noqa: F401


class CheckInterval(WatcherTestCase):
    def test_five_seconds_between_ticks_and_fifteen_for_the_heartbeat(self):
        pid, frozen = self.freeze_streamer(check_interval=5)

        stale = self.wait_count(HEARTBEAT_STALE, timeout=30)[0]
        self.assertGreaterEqual(entry_time(stale) - frozen, 14.4)
        age = int(stale[24 + len(HEARTBEAT_STALE):].split("s)")[0])
        self.assertTrue(15 <= age <= 21, stale)
        # Woken, it sees the flag and ends by itself.
        os.kill(pid, signal.SIGCONT)
        self.wait_count(STREAMER_SAW_FLAG)
        self.wait_count(START, 2)
        self.assertNotLogged(STOP_TIMED_OUT)

        ticks = [t for t, _ in self.ticks]
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        self.assertGreaterEqual(len(gaps), 2, ticks)
        # The restart's own stop lengthens the tick that did it.
        self.assertTrue(all(4.9 <= gap < 7.5 for gap in gaps), gaps)

    def test_value_that_is_not_a_number_means_two_seconds_and_one_warning(self):
        self.configure(check_interval="fast")
        self.start_partner()
        self.start_loop()
        self.wait_streamer()
        ticks = [t for t, _ in self.wait_ticks(3)]
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        self.assertTrue(all(1.9 <= gap < 3.5 for gap in gaps), gaps)
        self.assertEqual([line[24:] for line in self.entries("[WARNING]")],
                         ['[WARNING] check_interval 的值 "fast" 不是数字，使用默认值 2'])
        # The heartbeat checks of the running streamer work with the default as well.
        self.assertNotLogged("[ERROR]")

    def test_no_heartbeat_file_never_restarts(self):
        self.configure()
        self.install_deaf_streamer()
        self.start_partner()
        self.start_loop()
        self.assertTrue(wait_for(self.deaf_pids))
        pid = self.deaf_pids()[0]
        # Past the 10 s time-out by more than a tick.
        time.sleep(11.5)
        self.assertTrue(alive(pid))
        self.assertNotLogged(HEARTBEAT_STALE)
        self.assertEqual(self.count(START), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
