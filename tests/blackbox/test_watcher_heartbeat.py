"""The watcher's heartbeat checks and its stop sequence on streamers that do not listen: a
frozen streamer is restarted after the time-out and killed in the end; a new streamer is not
judged by an older run's heartbeat; a streamer that ignores the stop flag is terminated."""

import os
import time
import unittest

from fwtest import wait_for
from watchtest import (HEARTBEAT_STALE, START, STOP, STOP_TIMED_OUT, WatcherTestCase, alive,
                       entry_time, setUpModule, tearDownModule)  # noqa: F401


class FrozenStreamer(WatcherTestCase):
    def test_restarted_after_the_timeout_and_killed_in_the_end(self):
        pid, frozen = self.freeze_streamer()

        stale = self.wait_count(HEARTBEAT_STALE, timeout=20)[0]
        # The last heartbeat was at most half a second older than the freeze.
        self.assertGreaterEqual(entry_time(stale) - frozen, 9.4)
        self.assertIn(stale[24:], [f"{HEARTBEAT_STALE}{age}s)，重启推流器" for age in (10, 11)])
        # It cannot see the flag: terminated after 5 s, and, still frozen, killed 3 s later.
        timed_out = self.wait_count(STOP_TIMED_OUT, timeout=10)[0]
        self.assertGreaterEqual(entry_time(timed_out) - entry_time(stale), 4.9)
        self.assertTrue(wait_for(lambda: pid not in self.streamers(), timeout=10))
        self.assertGreaterEqual(time.time() - entry_time(timed_out), 2.9)
        second = self.wait_streamer()
        self.assertNotEqual(second, pid)
        self.assertEqual(self.count(START), 2)
        self.assertEqual(self.count(STOP), 1)


class DeafStreamer(WatcherTestCase):
    def test_old_heartbeat_does_not_judge_a_new_streamer_that_ignores_the_flag(self):
        self.configure()
        self.install_deaf_streamer()
        # Left by an earlier run, long stale: a new streamer must still get its full time-out.
        os.makedirs(self.app.path("logs"))
        with open(self.app.path("logs", "heartbeat"), "w") as f:
            f.write(repr(time.time() - 100))
        self.start_partner()
        self.start_loop()
        self.assertTrue(wait_for(lambda: self.deaf_pids(), timeout=10))
        started = time.time()
        first = self.deaf_pids()[0]

        stale = self.wait_count(HEARTBEAT_STALE, timeout=20)[0]
        self.assertGreaterEqual(entry_time(stale) - started, 9.5)
        self.assertIn(stale[24:], [f"{HEARTBEAT_STALE}{age}s)，重启推流器" for age in (10, 11)])

        timed_out = self.wait_count(STOP_TIMED_OUT, timeout=10)[0]
        self.assertGreaterEqual(entry_time(timed_out) - entry_time(stale), 4.9)
        # SIGTERM ends it well before the kill would come.
        self.assertTrue(wait_for(lambda: not alive(first), timeout=2.5), self.app.log())
        self.assertTrue(wait_for(lambda: len(self.deaf_pids()) == 2, timeout=5), self.app.log())
        self.assertEqual(self.count(START), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
