"""Both processes append to app.log at full speed: two writers, 50,000 entries each, some longer
than a stdio buffer; every line of the log must be one whole entry of one writer."""

import os
import re
import shutil
import subprocess
import unittest

from faultsuite import record
from fwtest import AppDir, EXE

WRITER = os.path.join(os.path.dirname(EXE), "fw_log_writer")
PER_WRITER = 50_000
ENTRY = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] 写入者 ([AB]) 第 (\d+) 条 (x+)")


class TwoWriters(unittest.TestCase):
    def test_no_torn_or_interleaved_line_in_100000_entries(self):
        app = AppDir()
        self.addCleanup(app.cleanup)
        shutil.copy2(WRITER, app.path("fw_log_writer"))
        writers = [subprocess.Popen([app.path("fw_log_writer"), name, str(PER_WRITER)],
                                    cwd=app.dir, stderr=subprocess.DEVNULL)
                   for name in ("A", "B")]
        self.assertEqual([w.wait(timeout=300) for w in writers], [0, 0])

        with open(app.path("logs", "app.log"), "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\r\n"))
        lines = data[:-2].split(b"\r\n")
        seen = {"A": [], "B": []}
        order = []
        bad = []
        for line in lines:
            match = ENTRY.fullmatch(line.decode("utf-8", "replace"))
            if not match:
                bad.append(line[:120])
                continue
            name, index, tail = match.group(1), int(match.group(2)), match.group(3)
            if len(tail) != (9000 if index % 100 == 99 else 20):
                bad.append(line[:120])
            seen[name].append(index)
            order.append(name)
        self.assertEqual(bad[:5], [], f"{len(bad)} torn lines")
        # Each writer's entries are all there, once each, in its own order.
        for name in seen:
            self.assertEqual(seen[name], list(range(PER_WRITER)), name)
        # The writers did write at the same time: their entries alternate in the file.
        switches = sum(1 for a, b in zip(order, order[1:]) if a != b)
        self.assertGreater(switches, 0)
        record(f"two processes appending {2 * PER_WRITER:,} entries to app.log at full speed "
               "(1 in 100 longer than 9,000 bytes)",
               f"{len(lines):,} whole lines, the two writers' entries alternating in the file",
               "no torn or interleaved line; every entry of each writer once, in order")


if __name__ == "__main__":
    unittest.main(verbosity=2)
