"""Soak run: the tray process with the real watcher and streamer through many partner start and
stop cycles. Afterwards no streamer, no child or zombie of the tray, no stop flag, and no growth
of the tray's open file descriptors or memory beyond the warm-up. Prints the figures.

    scripts/soak.sh [CYCLES]        (default 1000; needs an X display, e.g. under xvfb-run)
"""

import os
import shutil
import subprocess
import sys
import time
import uuid

from desktop import Session, streamer_pids
from faultsuite import children, end_processes, open_fds, rss_kib
from fwtest import AppDir, make_video, wait_for

CAMERA_UP = "[INFO] 虚拟摄像头已启动: "
PARTNER_GONE = "[INFO] 直播伴侣已退出，关停虚拟摄像头推流"
STOP_TIMED_OUT = "[WARNING] 推流器未在 5 秒内退出，强制结束"
WARM_UP = 20


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    token = uuid.uuid4().hex[:12]
    app = AppDir()
    session = Session(os.path.join(app.root, "session"))
    tray = partner = None
    try:
        video = make_video(app.path("clip.mp4"), seconds=1, size="160x120", rate=10)
        app.write_config({
            "video_path": video, "output_width": 160, "output_height": 120, "fps": 10,
            "device": os.path.join(app.root, "camera.y4m"),
            "target_processes": [f"partner-{token}"], "check_interval": 0.5,
        })
        partner_exe = os.path.join(app.root, f"Partner-{token}.exe")
        shutil.copy2("/bin/sleep", partner_exe)
        with open(os.path.join(app.root, "stderr.txt"), "ab") as stderr:
            tray = app.spawn(env=session.env, stderr=stderr)
        if not session.registered_item(timeout=60):
            raise SystemExit("the tray never appeared on the bus")

        def log_count(prefix):
            return sum(1 for line in app.log_lines() if line.startswith(prefix))

        started = time.monotonic()
        baseline = None
        for cycle in range(1, cycles + 1):
            ups, stops = log_count(CAMERA_UP), log_count(PARTNER_GONE)
            partner = subprocess.Popen([partner_exe, "600"])
            if not wait_for(lambda: log_count(CAMERA_UP) > ups, timeout=30):
                raise SystemExit(f"cycle {cycle}: no streamer came up")
            partner.kill()
            partner.wait()
            # A stop under heavy load may run into its time-out; the streamer is gone either way.
            if not wait_for(lambda: log_count(PARTNER_GONE) > stops and not streamer_pids(app),
                            timeout=30):
                print("\n".join(app.log_lines()[-20:]))
                raise SystemExit(f"cycle {cycle}: the streamer did not stop")
            if cycle == WARM_UP or (baseline is None and cycle == cycles):
                baseline = (open_fds(tray.pid), rss_kib(tray.pid))
            if cycle % 100 == 0:
                print(f"cycle {cycle}: {open_fds(tray.pid)} fds, {rss_kib(tray.pid)} KiB, "
                      f"{time.monotonic() - started:.0f} s", flush=True)

        # A tick or two after the last stop, everything has settled.
        time.sleep(1.5)
        fds, rss = open_fds(tray.pid), rss_kib(tray.pid)
        left = {
            "streamers": streamer_pids(app),
            "children of the tray": children(tray.pid),
            "stop flag": os.path.lexists(app.path(".stop_streamer")),
        }
        lines = app.log_lines()
        print(f"{cycles} cycles in {time.monotonic() - started:.0f} s")
        print(f"tray open file descriptors: {baseline[0]} after {WARM_UP} cycles, {fds} at the end")
        print(f"tray resident memory: {baseline[1]} KiB after {WARM_UP} cycles, {rss} KiB at the end")
        print(f"log: {len(lines)} entries, "
              f"{sum(1 for l in lines if l.startswith('[WARNING]'))} warnings, "
              f"{sum(1 for l in lines if l.startswith('[ERROR]'))} errors, "
              f"{sum(1 for l in lines if l.startswith(STOP_TIMED_OUT))} stops timed out")
        print("left behind:", left)
        tray.terminate()
        status = tray.wait(30)
        print(f"tray exit status {status}")
        bad = (any(left.values()) or fds > baseline[0] or rss > baseline[1] * 1.10 + 2048
               or status != 0)
        return 1 if bad else 0
    finally:
        end_processes(partner, tray)
        for pid in streamer_pids(app):
            os.kill(pid, 9)
        session.close()
        app.cleanup()


if __name__ == "__main__":
    sys.exit(main())
