"""Soak run of the Windows build under Wine: the tray process with the real watcher and streamer
through many partner start and stop cycles, the streamer sending into the real camera filters
(OBS Studio's on odd cycles, UnityCapture's on even ones), each read all along by a DirectShow
consumer. Each cycle waits for moving frames at the consumer, then ends the partner and waits
for the streamer to see the stop flag and go.

Every 50 cycles it samples what Windows counts of the tray between cycles (the fewest handles of
three readings, as a tick may hold a process snapshot at one), and of the streamer just before
its partner goes: handles (the system's handle table), USER and GDI objects
(GetGuiResources, which Wine does not implement: "-"), private memory (Linux's count of the Wine
process, since Wine reports no private bytes) and threads. Afterwards no streamer, partner or
consumer of its own left, no stop flag, every stop by the flag, and no growth of the tray's
counters beyond the first sample. Prints the figures.

    scripts/soak.sh --windows [CYCLES]    (default 1000; needs an X display)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from faultsuite import end_processes
from fwtest import LAUNCHER, AppDir, make_video, obs_format_file, unix_processes, wait_for
from wincams import OBS, UNITY, Probe, end_prefix, prepare_prefix, private_kib, process_counters

COUNTERS = os.environ["FRAMEWARDEN_PROCESS_COUNTERS"]
SLEEPER = os.environ["FRAMEWARDEN_SLEEPER"]
TRAY_UP = "[INFO] 程序已启动，常驻后台运行"
CAMERA_UP = "[INFO] 虚拟摄像头已启动: "
PARTNER_GONE = "[INFO] 直播伴侣已退出，关停虚拟摄像头推流"
STREAMER_SAW_FLAG = "[INFO] 收到停止信号，正在退出"
STOP_TIMED_OUT = "[WARNING] 推流器未在 5 秒内退出，强制结束"
TERMINATED = "[INFO] 收到结束信号，程序退出"
SAMPLE_EVERY = 50
SIZE = (320, 240)
# Each cycle's camera, by its parity.
CAMERAS = [("unitycapture", UNITY), ("obs", OBS)]


def show(value):
    return "-" if value is None else str(value)


class Sample:
    def __init__(self, cycle, counters, private):
        self.cycle = cycle
        self.counters = counters
        self.private = private

    def line(self):
        c = self.counters
        return (f"handles {c.handles}, USER {show(c.user)}, GDI {show(c.gdi)}, "
                f"private {self.private} KiB, working set {c.working_set // 1024} KiB, "
                f"threads {c.threads}")


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    token = uuid.uuid4().hex[:12]
    work = tempfile.TemporaryDirectory(prefix="fw-winsoak-")
    app = AppDir()
    folder = os.path.basename(app.root)
    tray = partner = None
    probes = {}
    try:
        prepare_prefix(os.path.join(work.name, "prefix"))
        video = make_video(app.path("clip.mp4"), seconds=1, size=f"{SIZE[0]}x{SIZE[1]}")
        config = {"video_path": video, "output_width": SIZE[0], "output_height": SIZE[1],
                  "fps": 30, "target_processes": [f"partner-{token}"], "check_interval": 0.5}
        app.write_config(dict(config, backend="obs"))
        partner_exe = os.path.join(app.root, f"Partner-{token}.exe")
        shutil.copy2(SLEEPER, partner_exe)
        # The OBS camera's consumer opens it before any stream: the format it offers then.
        with open(obs_format_file(), "w") as f:
            f.write(f"{SIZE[0]}x{SIZE[1]}x333333")
        probes = {
            "obs": Probe(OBS, 100_000_000, "-f", "NV12", "-t", "86400"),
            "unitycapture": Probe(UNITY, 100_000_000, "-f", "RGB24", "-s",
                                  f"{SIZE[0]}x{SIZE[1]}", "-t", "86400"),
        }
        for name, probe in probes.items():
            if probe.wait_frame(lambda f: True, 60) is None:
                raise SystemExit(f"the {name} consumer got no frame: {probe.notes}")
        with open(os.path.join(work.name, "stderr.txt"), "ab") as stderr:
            tray = app.spawn(stderr=stderr)
        if not wait_for(lambda: TRAY_UP in app.log_lines(), timeout=60):
            raise SystemExit(f"the tray never started: {app.log_lines()}")

        def log_count(prefix):
            return sum(1 for line in app.log_lines() if line.startswith(prefix))

        def ours(counters):
            return [c for c in counters if folder.lower() in c.path.lower()]

        def sample_tray(cycle):
            # A tick may be reading the process list at that moment, with a snapshot and a
            # process open: of three readings, the fewest handles is what the tray keeps.
            readings = []
            for _ in range(3):
                found = ours(process_counters(COUNTERS, "framewarden.exe"))
                if len(found) != 1:
                    raise SystemExit(f"cycle {cycle}: {len(found)} processes of the tray's "
                                     "folder between cycles")
                readings.append(found[0])
                time.sleep(0.2)
            return Sample(cycle, min(readings, key=lambda c: c.handles), private_kib(tray.pid))

        def sample_streamer(cycle):
            found = ours(process_counters(COUNTERS, "framewarden.exe"))
            trays = [c for c in found if c.pid == tray_pid]
            streamers = [c for c in found if c.parent == tray_pid]
            if len(trays) != 1 or len(streamers) != 1:
                raise SystemExit(f"cycle {cycle}: {[c.path for c in found]}")
            unix = [pid for pid, command in unix_processes(folder).items()
                    if "--streamer" in command]
            return Sample(cycle, streamers[0], max(private_kib(pid) for pid in unix))

        tray_pid = sample_tray(0).counters.pid
        started = time.monotonic()
        tray_samples, streamer_samples = [], []
        for cycle in range(1, cycles + 1):
            backend, camera = CAMERAS[cycle % 2]
            # Each streamer reads the settings at its start.
            app.write_config(dict(config, backend=backend))
            probe = probes[backend]
            ups, stops, flags = (log_count(CAMERA_UP), log_count(PARTNER_GONE),
                                 log_count(STREAMER_SAW_FLAG))
            partner = subprocess.Popen([*LAUNCHER, partner_exe, "600"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for(lambda: log_count(CAMERA_UP) > ups, timeout=60):
                print("\n".join(app.log_lines()[-20:]))
                raise SystemExit(f"cycle {cycle}: no streamer came up")
            # The video moves in every frame: two unlike frames in a row are the stream's.
            seen = len(probe.frames)
            moving = wait_for(lambda: any(a[4] != b[4] for a, b in
                                          zip(probe.frames[seen:], probe.frames[seen + 1:])),
                              timeout=30)
            if not moving:
                raise SystemExit(f"cycle {cycle}: no moving frames reached the {camera} "
                                 f"consumer: {probe.notes[-5:]}")
            if cycle % SAMPLE_EVERY == 0:
                streamer_samples.append(sample_streamer(cycle))
            partner.kill()
            partner.wait()
            if not wait_for(lambda: log_count(PARTNER_GONE) > stops and
                            log_count(STREAMER_SAW_FLAG) > flags and
                            not [pid for pid in unix_processes(folder) if pid != tray.pid
                                 and pid != partner.pid], timeout=60):
                print("\n".join(app.log_lines()[-20:]))
                raise SystemExit(f"cycle {cycle}: the streamer did not stop")
            if cycle % SAMPLE_EVERY == 0:
                tray_samples.append(sample_tray(cycle))
                print(f"cycle {cycle}: tray {tray_samples[-1].line()}; streamer "
                      f"{streamer_samples[-1].line()}; {time.monotonic() - started:.0f} s",
                      flush=True)

        # A tick or two after the last stop, everything has settled.
        time.sleep(1.5)
        end = sample_tray(cycles)
        lines = app.log_lines()
        print(f"{cycles} cycles in {time.monotonic() - started:.0f} s")
        first = tray_samples[0] if tray_samples else end
        grew = []
        for name, before, after, slack in (
                ("handles", first.counters.handles, end.counters.handles, 0),
                ("threads", first.counters.threads, end.counters.threads, 0),
                ("USER objects", first.counters.user, end.counters.user, 0),
                ("GDI objects", first.counters.gdi, end.counters.gdi, 0),
                ("private memory KiB", first.private, end.private,
                 first.private * 0.10 + 2048),
                ("working set KiB", first.counters.working_set // 1024,
                 end.counters.working_set // 1024, first.counters.working_set / 10240 + 2048)):
            print(f"tray {name}: {show(before)} after {first.cycle} cycles, {show(after)} at "
                  f"the end")
            if before is not None and after > before + slack:
                grew.append(name)
        if streamer_samples:
            for name in ("handles", "threads"):
                values = [getattr(s.counters, name) for s in streamer_samples]
                print(f"streamer {name} at its end: {min(values)}..{max(values)}")
            values = [s.private for s in streamer_samples]
            print(f"streamer private memory at its end: {min(values)}..{max(values)} KiB")
        print(f"log: {len(lines)} entries, "
              f"{sum(1 for l in lines if l.startswith('[WARNING]'))} warnings, "
              f"{sum(1 for l in lines if l.startswith('[ERROR]'))} errors, "
              f"{sum(1 for l in lines if l.startswith(STREAMER_SAW_FLAG))} stops by the flag, "
              f"{sum(1 for l in lines if l.startswith(STOP_TIMED_OUT))} stops timed out")
        for line in lines:
            if line.startswith(("[WARNING]", "[ERROR]")):
                print(f"  {line}")
        # The session's request to end, as taskkill sends it: WM_CLOSE to the tray's window.
        subprocess.run([*LAUNCHER, "taskkill", "/im", os.path.basename(app.exe)],
                       capture_output=True, timeout=60)
        status = tray.wait(60)
        time.sleep(1)
        left = {
            "programs of the folder": unix_processes(folder),
            "stop flag": os.path.lexists(app.path(".stop_streamer")),
        }
        print("left behind:", left)
        print(f"tray exit status {status}, {TERMINATED in app.log_lines() and 'asked' or 'not asked'}")
        flagged = sum(1 for l in lines if l.startswith(STREAMER_SAW_FLAG))
        bad = (any(left.values()) or grew or status != 0 or flagged != cycles
               or any(l.startswith(("[WARNING]", "[ERROR]")) for l in lines))
        if grew:
            print("grew:", ", ".join(grew))
        return 1 if bad else 0
    finally:
        end_processes(partner, tray)
        for probe in probes.values():
            probe.close()
        end_prefix()
        app.cleanup()
        work.cleanup()


if __name__ == "__main__":
    sys.exit(main())
