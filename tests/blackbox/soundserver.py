"""A private sound server for the tests: PulseAudio, or PipeWire with its PulseAudio server, in a
runtime folder of its own, with null sinks a test plays into and monitors it records like a
recording program (parec). Clients reach it through the environment of `env()` (XDG_RUNTIME_DIR
and PULSE_SERVER; Wine's winepulse follows the same variables)."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

KINDS = ("pulseaudio", "pipewire")


def available(kind):
    """True when the programs a server of `kind` needs are installed."""
    programs = {"pulseaudio": ["pulseaudio", "pactl", "parec"],
                "pipewire": ["pipewire", "pipewire-pulse", "wireplumber", "dbus-run-session",
                             "pactl", "parec"]}[kind]
    return all(shutil.which(p) for p in programs)


def quote_description(description):
    """A module argument that sets a sink's description: spaces and parentheses need two levels
    of quoting."""
    return "sink_properties=\"device.description='%s'\"" % description


class SoundServer:
    """A private server of `kind` ("pulseaudio" or "pipewire"). `sinks` are (name, description)
    pairs made at start, the first the default. stop() ends it; start() starts it again in the same
    folder (the sinks made again), as a user's server that was restarted."""

    def __init__(self, kind="pulseaudio", sinks=(("out", "Null Output"),)):
        if kind not in KINDS:
            raise ValueError(kind)
        self.kind = kind
        self.sinks = list(sinks)
        self._tmp = tempfile.TemporaryDirectory(prefix="fw-sound-")
        self.runtime_dir = os.path.join(self._tmp.name, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        self._process = None
        self._log = None

    # ---- life -------------------------------------------------------------------------------
    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env["PULSE_SERVER"] = "unix:" + self.socket
        return env

    @property
    def socket(self):
        return os.path.join(self.runtime_dir, "pulse", "native")

    def start(self, timeout=20.0):
        self._log = open(os.path.join(self._tmp.name, "%s.log" % self.kind), "ab")
        env = self.env()
        # The server must not take the caller's server address as its own.
        env.pop("PULSE_SERVER")
        # A private home: PipeWire and PulseAudio keep state (default devices, restored volumes)
        # under it, which must not leak between runs or from the user's own.
        home = os.path.join(self._tmp.name, "home")
        os.makedirs(home, exist_ok=True)
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
        env["XDG_STATE_HOME"] = os.path.join(home, ".state")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # Nor reach the display's session bus, which D-Bus would find through X: a second
        # private server there would find the server's bus name taken and end.
        env.pop("DISPLAY", None)
        if self.kind == "pulseaudio":
            command = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                       "--disallow-exit", "-L", "module-native-protocol-unix"]
        else:
            # WirePlumber, the session manager that links streams to sinks, needs a D-Bus session.
            script = ("pipewire & sleep 0.3; wireplumber & pipewire-pulse & "
                      "trap 'kill $(jobs -p) 2>/dev/null; wait' TERM INT; wait")
            command = ["dbus-run-session", "--", "sh", "-c", script]
        self._process = subprocess.Popen(command, env=env, stdout=self._log, stderr=self._log,
                                         start_new_session=True)
        deadline = time.monotonic() + timeout
        while not self._answers():
            if self._process.poll() is not None:
                raise RuntimeError("%s ended at start: %s" % (self.kind, self.log_tail()))
            if time.monotonic() > deadline:
                raise RuntimeError("%s did not answer: %s" % (self.kind, self.log_tail()))
            time.sleep(0.1)
        for name, description in self.sinks:
            self.add_sink(name, description)
        if self.kind == "pipewire":
            # The session manager takes a moment to see a new sink before it links streams to it.
            self._wait_for_sinks(deadline)
        if self.sinks:
            while True:
                try:
                    self.pactl("set-default-sink", self.sinks[0][0])
                    break
                except RuntimeError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)

    def _answers(self):
        if not os.path.exists(self.socket):
            return False
        return subprocess.run(["pactl", "info"], env=self.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=10).returncode == 0

    def _wait_for_sinks(self, deadline):
        names = {name for name, _ in self.sinks}
        while not names <= set(self.sink_names()):
            if time.monotonic() > deadline:
                raise RuntimeError("sinks not listed: %s" % self.log_tail())
            time.sleep(0.1)
        time.sleep(0.5)

    def stop(self):
        """Ends the server, as a user's server killed (SIGKILL: no goodbye to its clients)."""
        if self._process is None:
            return
        try:
            os.killpg(self._process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._process.wait(timeout=10)
        self._process = None
        self._log.close()
        # A killed server leaves its socket and pid file; the next one replaces them.
        for leftover in ("native", "pid"):
            try:
                os.unlink(os.path.join(self.runtime_dir, "pulse", leftover))
            except FileNotFoundError:
                pass

    def close(self):
        self.stop()
        self._tmp.cleanup()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def log_tail(self, lines=20):
        try:
            with open(os.path.join(self._tmp.name, "%s.log" % self.kind), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    # ---- asking it ----------------------------------------------------------------------------
    def pactl(self, *args, check=True):
        result = subprocess.run(["pactl", *args], env=self.env(), capture_output=True, text=True,
                                timeout=20)
        if check and result.returncode != 0:
            raise RuntimeError("pactl %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    def add_sink(self, name, description):
        return int(self.pactl("load-module", "module-null-sink", "sink_name=" + name,
                              quote_description(description)).strip())

    def sink_names(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sinks").splitlines()
                if "\t" in line]

    def source_names(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sources").splitlines()
                if "\t" in line]

    def modules(self):
        """(index, name, argument) of each loaded module."""
        found = []
        for line in self.pactl("list", "short", "modules").splitlines():
            # PipeWire's server writes an argument over several lines: only the first has the index.
            parts = line.split("\t")
            if len(parts) >= 2 and parts[0].isdigit():
                found.append((int(parts[0]), parts[1], parts[2] if len(parts) > 2 else ""))
        return found

    def source_descriptions(self):
        """{source name: description}, as a program's microphone list shows them."""
        found, name = {}, None
        for line in self.pactl("list", "sources").splitlines():
            line = line.strip()
            if line.startswith("Name:"):
                name = line.split(":", 1)[1].strip()
            elif line.startswith("Description:") and name is not None:
                found[name] = line.split(":", 1)[1].strip()
        return found

    def sink_inputs(self):
        """{sink input index: sink name} of the streams playing now."""
        sinks = {}
        for line in self.pactl("list", "short", "sinks").splitlines():
            parts = line.split("\t")
            if len(parts) >= 2:
                sinks[parts[0]] = parts[1]
        found = {}
        for line in self.pactl("list", "short", "sink-inputs").splitlines():
            parts = line.split("\t")
            if len(parts) >= 2:
                found[int(parts[0])] = sinks.get(parts[1], parts[1])
        return found

    def record(self, source, rate=48000):
        """Starts recording `source` (e.g. "out.monitor") as a recording program does."""
        return Recording(self, source, rate)


class Recording:
    """Mono 16-bit samples of a source, read in small blocks, each block's arrival time on the
    monotonic clock kept, so a sample's moment is known to within the blocks' latency."""

    BLOCK_MS = 5

    def __init__(self, server, source, rate):
        self.rate = rate
        self._process = subprocess.Popen(
            ["parec", "-d", source, "--raw", "--format=s16le", "--rate=%d" % rate, "--channels=1",
             "--latency-msec=%d" % self.BLOCK_MS],
            env=server.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._lock = threading.Lock()
        self._data = bytearray()
        self._arrivals = []  # (samples received so far, monotonic time)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        block = self.rate * self.BLOCK_MS // 1000 * 2
        while True:
            chunk = self._process.stdout.read1(block)
            now = time.monotonic()
            if not chunk:
                return
            with self._lock:
                self._data += chunk
                self._arrivals.append((len(self._data) // 2, now))

    def stop(self):
        self._process.terminate()
        self._process.wait(timeout=10)
        self._thread.join(timeout=10)

    def samples(self):
        import array
        with self._lock:
            data = bytes(self._data[: len(self._data) // 2 * 2])
        values = array.array("h")
        values.frombytes(data)
        return values

    def sample_time(self, index):
        """The monotonic moment sample `index` reached the source: the earliest the arrivals of the
        blocks of the second from it allow (a block arrives at the earliest when its last sample
        was recorded), which is as near as the recording can tell. Only those: a server whose
        sink paused (PipeWire's graph woken late) records later from then on."""
        with self._lock:
            arrivals = list(self._arrivals)
        if not arrivals:
            raise ValueError("nothing recorded")
        # Each block (n samples so far at time t) bounds the start: start <= t - n / rate.
        near = [(n, t) for n, t in arrivals if index < n <= index + self.rate] or arrivals[-1:]
        start = min(t - n / self.rate for n, t in near)
        return start + index / self.rate

    def onsets(self, threshold=3000, gap_s=0.2):
        """The sample indices where a sound starts after at least `gap_s` of quiet."""
        samples = self.samples()
        gap = int(gap_s * self.rate)
        found, last_loud = [], -gap - 1
        for index, value in enumerate(samples):
            if value > threshold or value < -threshold:
                if index - last_loud > gap:
                    found.append(index)
                last_loud = index
        return found
