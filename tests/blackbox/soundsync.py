"""The sound-and-picture clip and its reading: a clip that flashes white for one frame and beeps
for 20 ms at the same moment once a second, and the moments a YUV4MPEG2 camera FIFO shows the
flashes, to hold against the moments a recording hears the beeps."""

import os
import subprocess
import threading
import time


def make_clip(path, rate, seconds=4, audio=("aac", 48000, 2), extra=()):
    """The clip at `rate` frames per second: frame 0, rate, 2 rate... white, the rest black; a
    1 kHz beep in the first 20 ms of each second. `audio` (codec, rate, channels) or None."""
    video = ("nullsrc=s=160x120:r=%s:d=%s,format=gray,geq=lum='if(eq(mod(N\\,%s)\\,0)\\,255\\,0)'"
             % (rate, seconds, rate))
    command = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video]
    if audio:
        codec, sample_rate, channels = audio
        beep = "if(lt(mod(t\\,1)\\,0.02)\\,0.8*sin(2*PI*1000*t)\\,0)"
        command += ["-f", "lavfi", "-i",
                    "aevalsrc=%s:s=%d:d=%s" % ("|".join([beep] * channels), sample_rate, seconds),
                    "-c:a", codec]
    command += ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", str(rate), *extra, path]
    subprocess.run(command, check=True)


class FlashReader:
    """Reads a YUV4MPEG2 FIFO as a camera's reader does, noting when each white frame arrives."""

    def __init__(self, fifo):
        self.fifo = fifo
        self.flashes = []  # monotonic arrival times of white frames
        self.arrivals = []  # monotonic arrival time of each frame
        self.frames = 0
        self.last_frame = None  # monotonic arrival time of the last frame
        self.error = None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            with open(self.fifo, "rb", buffering=0) as f:
                header = b""
                while not header.endswith(b"\n"):
                    byte = f.read(1)
                    if not byte:
                        return
                    header += byte
                fields = {field[:1]: field[1:] for field in header.split()[1:]}
                width, height = int(fields[b"W"]), int(fields[b"H"])
                size = width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)
                marker = len(b"FRAME\n")
                frame_size = marker + size
                while True:
                    data = bytearray()
                    while len(data) < frame_size:
                        chunk = f.read(frame_size - len(data))
                        if not chunk:
                            return
                        data += chunk
                        if len(data) == frame_size:
                            arrived = time.monotonic()
                    self.arrivals.append(arrived)
                    self.frames += 1
                    self.last_frame = arrived
                    sampled = data[marker:marker + width * height:max(1, width * height // 256)]
                    if sum(sampled) / len(sampled) > 128:
                        self.flashes.append(arrived)
        except Exception as e:  # reported by the test
            self.error = e

    def join(self, timeout=10):
        self._thread.join(timeout)


def offsets(flashes, beeps):
    """Each beep's moment minus that of the flash nearest it (seconds)."""
    found = []
    for beep in beeps:
        if flashes:
            nearest = min(flashes, key=lambda flash: abs(flash - beep))
            found.append(beep - nearest)
    return found


def on_schedule(arrivals, at, fps, window=1.0, slack=0.015):
    """Whether the frame that arrived at `at` came on the pictures' schedule (frame n due at
    start + n / fps): no later, by `slack` seconds, than the frames of the `window` before it
    allow. A frame the machine held up (the streamer or the camera's reader stalled, and the
    pictures' schedule started again later) is not: the sound queued for it plays on the schedule
    it was written for, and follows the new one from then on."""
    index = arrivals.index(at)
    start = min(arrivals[i] - i / fps for i in range(index + 1) if arrivals[i] >= at - window)
    return at - index / fps - start <= slack
