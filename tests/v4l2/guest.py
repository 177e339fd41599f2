"""Runs inside the v4l2loopback guest: the real streamer into the real module, read by real
consumers (ffmpeg's v4l2 input, GStreamer's v4l2src, v4l2-ctl) opened after the streamer has
started.

    guest.py FOLDER     (FOLDER: writable, holds the host's test videos; captures go there)

Prints one line per case, "CASE <name> <json>", with what was seen: the streamer's status and
log, the consumers' formats and output sizes. The host side asserts on them and measures the
pictures it finds in FOLDER. The module is loaded with two devices: /dev/video10 "Framewarden
One" and /dev/video11 "Framewarden Two", exclusive_caps=1 on both."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import traceback

from fwtest import AppDir, wait_for

FOLDER = sys.argv[1]
FIRST, SECOND = "/dev/video10", "/dev/video11"
FIRST_LABEL, SECOND_LABEL = "Framewarden One", "Framewarden Two"
SIZES = [(320, 240), (640, 360), (640, 480), (1280, 720), (1920, 1080), (322, 241),
         (720, 1280), (1080, 1920), (321, 240), (8200, 64)]
# The sizes GStreamer reads too: the portrait cameras, and the default landscape one beside them.
GSTREAMER_SIZES = [(1280, 720), (720, 1280), (1080, 1920)]
STARTED = "[INFO] 虚拟摄像头已启动: "
# Under full emulation a start takes seconds; these bounds only catch a hang.
START_TIMEOUT = 120
FPS = 15


def video(name):
    return os.path.join(FOLDER, name)


def capture(name):
    return os.path.join(FOLDER, "capture-" + name)


class Streamer:
    """The real executable in a fresh application folder, running --streamer."""

    def __init__(self, **settings):
        self.app = AppDir()
        self.app.write_config({"loop": True, "fps": FPS, **settings})
        self._stderr = open(self.app.path("stderr.txt"), "wb")
        self.proc = self.app.spawn("--streamer", stderr=self._stderr)

    def wait_started(self):
        """True once the camera is open; False when the streamer ended first."""
        wait_for(lambda: self.proc.poll() is not None
                 or any(l.startswith(STARTED) for l in self.app.log_lines()),
                 timeout=START_TIMEOUT, interval=0.1)
        return self.proc.poll() is None

    def stop(self, how="flag"):
        if self.proc.poll() is None:
            if how == "flag":
                with open(self.app.path(".stop_streamer"), "w") as f:
                    f.write("stop")
            else:
                self.proc.send_signal(signal.SIGTERM)
        return self.wait()

    def wait(self, timeout=60):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.report()

    def report(self):
        self._stderr.close()
        with open(self.app.path("stderr.txt"), errors="replace") as f:
            stderr = f.read()[-4000:]
        result = {"status": self.proc.returncode, "log": self.app.log_lines(), "stderr": stderr}
        self.app.cleanup()
        return result


def capture_format(device):
    """What a consumer sees: v4l2-ctl's capture format of the device."""
    out = subprocess.run(["v4l2-ctl", "-d", device, "--get-fmt-video"], capture_output=True,
                         text=True, timeout=60)
    fmt = {"status": out.returncode}
    patterns = {"size": r"Width/Height\s*:\s*(\d+)/(\d+)",
                "fourcc": r"Pixel Format\s*:\s*'(.+?)'",
                "bytesperline": r"Bytes per Line\s*:\s*(\d+)",
                "sizeimage": r"Size Image\s*:\s*(\d+)"}
    for key, pattern in patterns.items():
        m = re.search(pattern, out.stdout)
        if m:
            fmt[key] = [int(g) for g in m.groups()] if key == "size" else (
                m.group(1) if key == "fourcc" else int(m.group(1)))
    return fmt


def ffmpeg_reader(device, frames, out):
    """ffmpeg's v4l2 input copying `frames` frames untouched into `out`; returns the process."""
    return subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-y", "-f", "v4l2", "-i", device,
                             "-frames:v", str(frames), "-c:v", "copy", "-f", "rawvideo", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def finish_reader(proc, timeout=180):
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    err = err.decode(errors="replace")
    stream = re.search(r"Video: (\w+)[^,]*, (\w+), (\d+)x(\d+)", err)
    return {"status": proc.returncode, "stderr": err[-4000:],
            "stream": list(stream.groups()) if stream else None}


def ffmpeg_capture(device, frames, out):
    return finish_reader(ffmpeg_reader(device, frames, out))


def gstreamer_capture(device, frames, out):
    """GStreamer's v4l2src taking `frames` frames in whatever format the device offers, written
    untouched into `out`; with the caps v4l2src settled on."""
    # The host's root is read-only here: the plugin registry goes to the guest's own TMPDIR.
    env = dict(os.environ, GST_REGISTRY=os.path.join(os.environ["TMPDIR"], "gst-registry.bin"))
    run = subprocess.run(["gst-launch-1.0", "-v", "v4l2src", f"device={device}",
                          f"num-buffers={frames}", "!", "filesink", f"location={out}"],
                         capture_output=True, text=True, timeout=180, env=env)
    caps = re.search(r"v4l2src0\.GstPad:src: caps = (.*)", run.stdout)
    return {"status": run.returncode, "output": (run.stdout + run.stderr)[-4000:],
            "caps": caps.group(1) if caps else None, "bytes": file_size(out)}


def v4l2ctl_capture(device, frames, out):
    run = subprocess.run(["v4l2-ctl", "-d", device, "--stream-mmap", f"--stream-count={frames}",
                          f"--stream-to={out}"], capture_output=True, text=True, timeout=180)
    return {"status": run.returncode, "stderr": run.stderr[-2000:],
            "bytes": os.path.getsize(out) if os.path.exists(out) else None}


def file_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


# ---- Cases ------------------------------------------------------------------------------------

def case_size(width, height):
    """One output size into /dev/video10, read back by v4l2-ctl (format) and ffmpeg (frames)."""
    # Sizes that are to be refused have no picture of their own.
    source = video(f"still-{width}x{height}.mp4")
    if not os.path.exists(source):
        source = video("still-320x240.mp4")
    streamer = Streamer(video_path=source, device=FIRST, output_width=width, output_height=height)
    result = {"size": [width, height]}
    if streamer.wait_started():
        result["format"] = capture_format(FIRST)
        out = capture(f"{width}x{height}.yuyv")
        result["ffmpeg"] = ffmpeg_capture(FIRST, 5, out)
        result["ffmpeg"]["bytes"] = file_size(out)
        if (width, height) in GSTREAMER_SIZES:
            result["gstreamer"] = gstreamer_capture(FIRST, 5, capture(f"{width}x{height}-gst.yuyv"))
    result["streamer"] = streamer.stop()
    return result


def case_restart_with_reader():
    """A reader keeps /dev/video10 open while the streamer is stopped, refused another size,
    restarted with another picture, killed, and started once more."""
    result = {}
    out = capture("restart.yuyv")
    frame = 640 * 480 * 2
    first = Streamer(video_path=video("still-640x480.mp4"), device=FIRST, output_width=640,
                     output_height=480)
    if not first.wait_started():
        return {"first": first.report()}
    reader = ffmpeg_reader(FIRST, 60, out)
    result["frames_before_stop"] = wait_for(lambda: file_size(out) // frame >= 10 and
                                            file_size(out) // frame, timeout=120)
    result["first"] = first.stop("flag")
    result["frames_after_stop"] = file_size(out) // frame

    # The reader holds the format: another size is refused, not silently given 640x480.
    other = Streamer(video_path=video("still-640x480.mp4"), device=FIRST, output_width=1280,
                     output_height=720)
    other.wait_started()
    result["other_size"] = other.stop()

    second = Streamer(video_path=video("other-640x480.mp4"), device=FIRST, output_width=640,
                      output_height=480)
    result["second_started"] = second.wait_started()
    result["frames_when_second_started"] = file_size(out) // frame
    # Killed outright, without its STREAMOFF and close: the kernel closes the device for it.
    wait_for(lambda: file_size(out) // frame >= 35, timeout=120)
    result["second"] = second.stop("sigterm")

    third = Streamer(video_path=video("still-640x480.mp4"), device=FIRST, output_width=640,
                     output_height=480)
    result["third_started"] = third.wait_started()
    result["reader"] = finish_reader(reader)
    result["reader"]["bytes"] = file_size(out)
    result["third"] = third.stop("flag")
    return result


def case_device(device, reader_device, label):
    """The streamer given `device` in config.json; a reader on `reader_device`."""
    streamer = Streamer(video_path=video("still-320x240.mp4"), device=device, output_width=320,
                        output_height=240)
    result = {"device": device}
    if streamer.wait_started():
        out = capture(f"device-{label}.yuyv")
        result["v4l2ctl"] = v4l2ctl_capture(reader_device, 3, out)
        # Nothing feeds the other device, so a consumer finds no format there.
        other = SECOND if reader_device == FIRST else FIRST
        result["other_format"] = capture_format(other)
    result["streamer"] = streamer.stop()
    return result


def cases():
    for width, height in SIZES:
        yield f"size-{width}x{height}", lambda w=width, h=height: case_size(w, h)
    yield "restart", case_restart_with_reader
    yield "device-none", lambda: case_device(None, FIRST, "none")
    yield "device-path", lambda: case_device(SECOND, SECOND, "path")
    yield "device-label", lambda: case_device(FIRST_LABEL, FIRST, "label")
    yield "device-second-label", lambda: case_device(SECOND_LABEL, SECOND, "second-label")
    yield "device-unknown-label", lambda: case_device("No Such Camera", FIRST, "unknown")
    yield "device-missing-path", lambda: case_device("/dev/video99", FIRST, "missing")
    yield "device-not-loopback", lambda: case_device("/dev/null", FIRST, "null")


def main():
    labels = {d: open(f"/sys/devices/virtual/video4linux/{os.path.basename(d)}/name").read().strip()
              for d in (FIRST, SECOND)}
    print("GUEST " + json.dumps({"labels": labels, "kernel": os.uname().release}), flush=True)
    only = sys.argv[2:]
    for name, run in cases():
        if only and name not in only:
            continue
        started = time.monotonic()
        try:
            result = run()
        except Exception:
            result = {"error": traceback.format_exc()}
        result["seconds"] = round(time.monotonic() - started, 1)
        print(f"CASE {name} " + json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
