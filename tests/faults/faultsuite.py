"""What every fault test shares: the row it adds to docs/faults.md once its checks have passed,
and the checks that nothing was left behind (no stray streamer, no zombie, no stop flag)."""

import atexit
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

from fwtest import pids  # noqa: E402

RESULTS_DIR = os.environ.get("FAULTS_RESULTS")


_rows = []
_failures = []


def record(fault, behaviour, kept):
    """Adds one row of the fault table: the fault or bad input, what the program did, and what
    was checked to be intact afterwards. Called after the case's assertions passed; the rows
    reach the table only if every test of the script passed."""
    _rows.append({"fault": fault, "behaviour": _portable(behaviour), "kept": kept})


def _portable(text):
    """The text without what differs from run to run: temporary folders, process ids."""
    text = re.sub(r"/tmp/fw-[^/]+/app/", "APP_DIR/", text)
    text = re.sub(r"Z:\\tmp\\fw-[^\\]+\\app\\", r"APP_DIR\\", text)
    return re.sub(r"\.tmp\d+", ".tmpPID", text)


def _noting_failures(add):
    def wrapper(self, test, *args):
        if not (add.__name__ == "addSubTest" and args[-1] is None):
            _failures.append(test)
        return add(self, test, *args)
    return wrapper


for _name in ("addFailure", "addError", "addSubTest", "addUnexpectedSuccess"):
    setattr(unittest.TestResult, _name, _noting_failures(getattr(unittest.TestResult, _name)))


@atexit.register
def _write_rows():
    if not RESULTS_DIR or _failures or not _rows:
        return
    os.makedirs(RESULTS_DIR, exist_ok=True)
    script = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    with open(os.path.join(RESULTS_DIR, script + ".jsonl"), "a", encoding="utf-8") as f:
        for row in _rows:
            f.write(json.dumps(row, ensure_ascii=False) + "\n")


def children(pid):
    """(pid, state) of every process whose parent is `pid`, zombies included."""
    found = []
    for child in pids():
        try:
            with open(f"/proc/{child}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((child, fields[0]))
    return found


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fill_until_full(path):
    """Writes zeros to `path` until its file system has no room left."""
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


def end_processes(*procs):
    """Kills and reaps those of `procs` (Popen objects or None) still running."""
    for proc in procs:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
