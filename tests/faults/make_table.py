"""Writes docs/faults.md from the rows the fault tests recorded after their checks passed.

    make_table.py RESULTS_DIR OUTPUT [windows]

The Linux build's run writes the first table from test_*.py; the Windows build's run (under
Wine) writes the section of test_windows_*.py, and each keeps the other's part of the file as it
stands. A table is written only when every fault script of its run has recorded its rows, so
that a partial or failed run never replaces the table of a full one."""

import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Faults the black-box tests already drive; listed here, not repeated.
COVERED_ELSEWHERE = [
    ("streamer killed (SIGKILL) mid-stream",
     "relaunched at the next tick, without the exit warning while the partner runs",
     "tests/blackbox/test_watcher.py StreamerEndsByItself"),
    ("streamer frozen (SIGSTOP) past the heartbeat time-out",
     "\"推流心跳超时\" after 10 s, stop flag unseen, terminated after 5 s, killed 3 s later, "
     "a new streamer started",
     "tests/blackbox/test_watcher_heartbeat.py FrozenStreamer"),
    ("streamer ignoring the stop flag (and writing no heartbeat)",
     "\"推流器未在 5 秒内退出，强制结束\", terminated; a stale heartbeat of an older run not held "
     "against it",
     "tests/blackbox/test_watcher_heartbeat.py DeafStreamer"),
    ("stop flag that cannot be written",
     "one ERROR line, the streamer terminated at once",
     "tests/blackbox/test_watcher.py StopsWhatItStarted"),
    ("menu actions and ticks racing on two threads",
     "never two streamers, never one stopped twice",
     "tests/blackbox/test_watcher.py TwoThreads"),
    ("stop chosen from the menu while the streamer heeds neither the flag nor SIGTERM (8 s)",
     "the menu answers throughout, offering only \"退出\"; everything is offered again once the "
     "stop is over; Quit chosen meanwhile is logged at once and the program ends after the stop",
     "tests/blackbox/test_tray.py Streaming"),
    ("Windows: the tray ended with taskkill /F, or its process killed outright",
     "taskkill /F ends the streamer too (same name); a tray killed alone: the streamer sees it "
     "gone, one WARNING \"启动推流器的进程 … 已退出，停止推流\", the OBS queue marked stopped, "
     "no streamer left within 2.5 s",
     "tests/blackbox/test_windows_tray.py DefaultMode"),
    ("install.sh --uninstall, then --uninstall --purge, the tray running; temporary files of "
     "config.json and of the logon entry left by ended processes (also run eight side by side "
     "under AddressSanitizer, 5 rounds, 2026-12-17: 40 of 40 passed)",
     "the running copy asked to end and waited for up to 30 s by the clock; those temporary "
     "files removed, those of a running process and other names kept; the purge leaves no "
     "application folder",
     "tests/packaging/test_linux_package.py"),
    ("Windows: the installed tray ended with taskkill /F in the middle of its first save, then "
     "the uninstaller run with /PURGE",
     "the uninstaller removes config.json's temporary file of the ended process and the "
     "application folder goes; a stale temporary file of %APPDATA%\\obs-virtualcam.txt goes "
     "too, obs-virtualcam.txt and other names stay",
     "tests/packaging/test_windows_installer.py"),
    ("camera FIFO reader gone (streamer alone)",
     "exit 1, \"推流过程中出错: …: Broken pipe\"",
     "tests/blackbox/test_streamer.py OutputTest"),
    ("settings of the wrong type (streamer alone)",
     "exit 1, one ERROR line naming key and value",
     "tests/blackbox/test_streamer.py FailureTest"),
]

# The long runs outside the suite, with the figures of their last runs (the README has more).
LONG_RUNS = [
    ("Linux: 1,000 partner start and stop cycles (2026-12-17)",
     "1,120 s; the tray's open file descriptors 10 after 20 cycles and 10 at the end, resident "
     "memory 24,600 KiB and 24,664 KiB; no warning or error, no stop timed out",
     "`scripts/soak.sh`"),
    ("Windows under Wine: 1,000 partner start and stop cycles into the real OBS and "
     "UnityCapture filters, each read by a consumer (2026-12-17)",
     "2,888 s; the tray's handles 55 after 50 cycles and 55 at the end, threads 2 and 2, "
     "private memory 17,876 and 17,888 KiB; the streamer at its end 65 to 66 handles, 3 threads; "
     "Wine reports no USER or GDI objects; 1,000 stops by the flag, none timed out; one WARNING "
     "of a consumer holding UnityCapture's mutex past 200 ms (machine under load); nothing left",
     "`scripts/soak.sh --windows`"),
    ("Windows under Wine: an hour into each real filter, side by side, each read by a "
     "consumer (2026-12-17)",
     "OBS: handles 59 (59 to 60), 2 threads, private memory 27,492 KiB after 6 minutes and at the "
     "end; 108,023 frames in the hour against 108,000 (+0.021 %), 30.00 frames/s in the last "
     "minute. UnityCapture (while the soak ran beside it, load about 40 on 8 cores): 93,776 frames "
     "(-13.2 %), its consumer starved",
     "`bench/long_stream`"),
    ("Windows under Wine: an hour into UnityCapture's filter alone, read by a consumer, under "
     "`chrt -f 10` on a machine at load 1 to 3 (2026-12-18)",
     "handles 63 after 6 minutes and at the end (62 to 64), 2 threads, private memory 28,828 KiB "
     "and 28,828 KiB; 107,991 frames in the hour against 108,000 (-0.008 %), 30.00 frames/s in "
     "the last minute, no warning",
     "`bench/long_stream`"),
]


WINDOWS_HEADING = "## Windows' own faults, under Wine"
COVERED_HEADING = "## Covered by the black-box tests"


def cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def rows(results, scripts):
    lines = []
    for script in scripts:
        with open(os.path.join(results, script + ".jsonl"), encoding="utf-8") as f:
            for line in f:
                row = json.loads(line)
                lines.append(f"| {cell(row['fault'])} | {cell(row['behaviour'])} | "
                             f"{cell(row['kept'])} |")
    return lines


def windows_section(results, scripts):
    return [
        WINDOWS_HEADING,
        "",
        "Written by the Windows build's fault suite (`tests/faults/test_windows_*.py`, run by "
        "`scripts/test-windows.sh`) from the checks that passed in its last full run.",
        "",
        "| Fault | What the user sees and the log says | Checked intact afterwards |",
        "|---|---|---|",
    ] + rows(results, scripts)


def section(text, heading):
    """The lines of `text` from `heading` up to the next heading of its level, or []."""
    lines = text.split("\n")
    if heading not in lines:
        return []
    start = lines.index(heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
               len(lines))
    while end > start and not lines[end - 1]:
        end -= 1
    return lines[start:end]


def main():
    results, output = sys.argv[1], sys.argv[2]
    windows = sys.argv[3:] == ["windows"]
    scripts = sorted(
        name for name in (os.path.splitext(os.path.basename(p))[0]
                          for p in glob.glob(os.path.join(HERE, "test_*.py")))
        if name.startswith("test_windows_") == windows)
    missing = [s for s in scripts if not os.path.exists(os.path.join(results, s + ".jsonl"))]
    if missing:
        print(f"not writing {output}: no rows from {', '.join(missing)}")
        return 0
    try:
        with open(output, encoding="utf-8") as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if windows:
        lines = current.split("\n")
        old = section(current, WINDOWS_HEADING)
        new = windows_section(results, scripts)
        if old:
            start = lines.index(WINDOWS_HEADING)
            lines[start:start + len(old)] = new
        else:
            at = lines.index(COVERED_HEADING) if COVERED_HEADING in lines else len(lines)
            lines[at:at] = new + [""]
        with open(output, "w", encoding="utf-8") as f:
            f.write("\n".join(lines).rstrip("\n") + "\n")
        print(f"wrote the Windows section of {output}")
        return 0
    lines = [
        "# Faults and bad input tried",
        "",
        "Written by the fault suite (`tests/faults/`, `ctest -L faults`) from the checks that "
        "passed in its last full run; do not edit by hand.",
        "",
        "| Fault or bad input | What the program did | Checked intact afterwards |",
        "|---|---|---|",
    ]
    lines += rows(results, scripts)
    kept_windows = section(current, WINDOWS_HEADING)
    if kept_windows:
        lines += [""] + kept_windows
    lines += [
        "",
        COVERED_HEADING,
        "",
        "| Fault | What the program does | Test |",
        "|---|---|---|",
    ]
    lines += [f"| {cell(a)} | {cell(b)} | `{c}` |" for a, b, c in COVERED_ELSEWHERE]
    lines += [
        "",
        "## Long runs",
        "",
        "| Run | Figures | Command |",
        "|---|---|---|",
    ]
    lines += [f"| {cell(a)} | {cell(b)} | {c} |" for a, b, c in LONG_RUNS]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
