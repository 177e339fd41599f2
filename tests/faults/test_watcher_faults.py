"""Faults around the streamer child, driven through the monitoring loop with the real streamer:
a partner application that flaps, and a camera FIFO whose reader goes away. Afterwards no
streamer is left, the loop has no child (not even a zombie) and no stop flag remains."""

import os
import threading
import time
import unittest

from faultsuite import children, record
from fwtest import wait_for
from watchtest import (CAMERA_UP, START, STOP, WatcherTestCase, setUpModule,  # noqa: F401
                       tearDownModule)

FLAP_SECONDS = float(os.environ.get("FW_FLAP_SECONDS", "8"))
FRAME = 6 + 160 * 120 * 3 // 2


class LeavesNothingBehind(WatcherTestCase):
    def assertNothingLeft(self):
        """Once the partner is gone for good: no streamer, no child, no flag; the loop ends 0."""
        self.assertTrue(wait_for(lambda: not self.streamers(), timeout=30), self.app.log())
        self.assertTrue(wait_for(lambda: not children(self.loop.pid), timeout=10),
                        children(self.loop.pid))
        self.assertFalse(os.path.lexists(self.app.path(".stop_streamer")))
        self.assertEqual(self.end_loop(), 0)
        self.assertNotLogged("[ERROR] 监控循环出错")


class Flapping(LeavesNothingBehind):
    def test_partner_appearing_and_leaving_every_0_3_s(self):
        self.configure(check_interval=0.5)
        self.start_loop()
        end = time.monotonic() + FLAP_SECONDS
        while time.monotonic() < end:
            self.start_partner()
            time.sleep(0.3)
            self.end_partner()
            time.sleep(0.3)
        self.wait_ticks(3, after=time.time())
        self.assertNothingLeft()
        starts, stops = self.count(START), self.count(STOP)
        self.assertGreater(starts, 0, self.app.log())
        # Every streamer that was started was stopped again, by a tick or by the loop's end.
        self.assertLessEqual(stops, starts)
        record(f"partner application flapping every 0.3 s for {FLAP_SECONDS:.0f} s",
               "streamers started and stopped as the ticks saw the partner, never more stops "
               "than starts, no error from the loop",
               "no streamer, no child or zombie of the loop, no stop flag; loop ends with 0")


class CameraReaderGoesAway(LeavesNothingBehind):
    def test_streamer_relaunched_until_a_new_reader_gets_whole_frames(self):
        fifo = os.path.join(self.app.root, "camera.fifo")
        os.mkfifo(fifo)
        self.configure(device=fifo)
        received = []

        def read(frames):
            # A reader that opens the FIFO while the streamer that failed still holds it meets
            # that writer's end at once (no header, end of file): it opens it again, as a
            # consumer would, and gets the relaunched streamer's stream.
            for _ in range(10):
                with open(fifo, "rb") as f:
                    header = f.readline()
                    data = f.read(frames * FRAME)
                if header:
                    break
            received.append((header, data))

        first = threading.Thread(target=read, args=(3,), daemon=True)
        first.start()
        self.start_partner()
        self.start_loop()
        first.join(timeout=30)
        failed = self.wait_count("[ERROR] 推流过程中出错: ")[0]
        self.assertTrue(failed.endswith("Broken pipe"), failed)

        second = threading.Thread(target=read, args=(10,), daemon=True)
        second.start()
        second.join(timeout=30)
        self.assertEqual(len(received), 2)
        for header, data in received:
            self.assertEqual(header, b"YUV4MPEG2 W160 H120 F10:1 Ip A1:1 C420jpeg\n")
        self.assertEqual(len(received[1][1]), 10 * FRAME)
        self.assertEqual(received[1][1][:6], b"FRAME\n")
        self.assertGreaterEqual(self.count(START), 2)

        self.end_partner()
        # A streamer may still wait for a reader of the FIFO: one that comes and goes frees it.
        threading.Thread(target=read, args=(1,), daemon=True).start()
        self.assertNothingLeft()
        record("camera FIFO whose reader closes it while streaming",
               "streamer ends with 1 and \"推流过程中出错: …: Broken pipe\"; the watcher "
               "relaunches it and a new reader gets whole frames",
               "no crash, no streamer, no child or zombie, no stop flag afterwards")


if __name__ == "__main__":
    unittest.main(verbosity=2)
