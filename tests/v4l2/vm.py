"""A small QEMU guest with the real v4l2loopback module: Debian's own kernel (the one
linux-headers-amd64 is for), the module built from Debian's v4l2loopback-dkms source against
those headers, and a busybox initramfs whose init chroots into the host's root (shared read-only
over 9p) and runs one command there.

Nothing is installed into the host's /boot or /lib/modules: the kernel and the module's source
are extracted from packages fetched with apt-get download, into a cache that later runs reuse.
The packages the set-up needs come from scripts/install-deps.sh --test."""

import fcntl
import glob
import gzip
import hashlib
import os
import shlex
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("FRAMEWARDEN_V4L2_CACHE", "/var/cache/framewarden-v4l2")
# The guest's own modules for the 9p shares; v4l2loopback's come from its dependencies.
SHARE_MODULES = ["kernel/fs/9p/9p.ko", "kernel/net/9p/9pnet_virtio.ko",
                 "kernel/drivers/virtio/virtio_pci.ko"]
# What the set-up runs, then the guest's consumers (found in the host's root it shares).
TOOLS = {"qemu-system-x86_64": "qemu-system-x86", "depmod": "kmod", "make": "make",
         "dpkg-deb": "dpkg", "apt-get": "apt", "v4l2-ctl": "v4l-utils", "ffmpeg": "ffmpeg",
         "gst-launch-1.0": "gstreamer1.0-tools"}


class SetupError(Exception):
    """The guest cannot be prepared on this machine; the message says what is missing."""


def _run(args, what, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise SetupError(f"{what} failed ({' '.join(map(shlex.quote, args))}):\n"
                         f"{result.stdout}{result.stderr}")
    return result.stdout


def _check_tools():
    missing = [package for tool, package in TOOLS.items() if shutil.which(tool) is None]
    # The initramfs needs a busybox that runs without libraries: busybox-static's.
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "busybox-static"],
                            capture_output=True, text=True).stdout
    if "install ok installed" not in status:
        missing.append("busybox-static")
    if missing:
        raise SetupError("missing packages for the v4l2loopback guest: " + " ".join(missing)
                         + " (scripts/install-deps.sh --test installs them)")


def kernel_version():
    """The kernel release linux-headers-amd64 stands for, e.g. 6.1.0-58-amd64."""
    depends = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", "linux-headers-amd64"],
                             capture_output=True, text=True).stdout
    for part in depends.replace("|", ",").split(","):
        name = part.strip().split(" ")[0]
        if name.startswith("linux-headers-"):
            release = name[len("linux-headers-"):]
            if os.path.isdir(f"/usr/src/linux-headers-{release}"):
                return release
    raise SetupError("no kernel headers: install linux-headers-amd64 "
                     "(scripts/install-deps.sh --test)")


def _fetch_deb(package, folder):
    found = glob.glob(os.path.join(folder, f"{package}_*.deb"))
    if not found:
        # Run as root, apt cannot hand the download to its own user in a folder it cannot
        # enter; the sandbox adds nothing for a package we only unpack.
        _run(["apt-get", "-q", "-o", "APT::Sandbox::User=root", "download", package],
             f"downloading {package}", cwd=folder, timeout=900)
        found = glob.glob(os.path.join(folder, f"{package}_*.deb"))
    if len(found) != 1:
        raise SetupError(f"expected one {package} package in {folder}, found {found}")
    return found[0]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _write_atomically(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


def _load_order(modules_dep, wanted):
    """The modules to insert, each after the ones it depends on."""
    deps = {}
    with open(modules_dep) as f:
        for line in f:
            name, _, rest = line.partition(":")
            deps[name] = rest.split()
    order = []

    def add(module):
        if module not in deps:
            raise SetupError(f"the kernel has no module {module}")
        # modules.dep lists a module's dependencies last-needed first.
        for dep in reversed(deps[module]):
            add(dep)
        if module not in order:
            order.append(module)

    for module in wanted:
        add(module)
    return order


def _cpio_newc(entries):
    """A newc archive of (name, mode, data) entries, data None for a directory."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        data = data or b""
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % v for v in fields) + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


class Guest:
    """What one boot needs: the kernel, the initramfs, the module for the kernel."""

    def __init__(self, kernel, initrd, release):
        self.kernel, self.initrd, self.release = kernel, initrd, release


def prepare():
    """Builds what is missing from the cache; returns the Guest. Raises SetupError."""
    _check_tools()
    release = kernel_version()
    try:
        os.makedirs(os.path.join(CACHE, "debs"), exist_ok=True)
    except OSError as e:
        raise SetupError(f"cannot create the cache {CACHE}: {e} "
                         "(run as root, or set FRAMEWARDEN_V4L2_CACHE)") from e
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one set-up at a time; boots may run side by side
        return _prepare_locked(release)


def _prepare_locked(release):
    debs = os.path.join(CACHE, "debs")
    root = os.path.join(CACHE, f"kernel-{release}")
    if not os.path.exists(os.path.join(root, ".done")):
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        _run(["dpkg-deb", "-x", _fetch_deb(f"linux-image-{release}", debs), root],
             "unpacking the kernel")
        open(os.path.join(root, ".done"), "w").close()
    kernel = os.path.join(root, "boot", f"vmlinuz-{release}")
    modules = os.path.join(root, "lib", "modules", release)

    source_deb = _fetch_deb("v4l2loopback-dkms", debs)
    version = _run(["dpkg-deb", "-f", source_deb, "Version"], "reading its version").strip()
    built = os.path.join(CACHE, f"v4l2loopback-{version}-{release}.ko")
    if not os.path.exists(built):
        with tempfile.TemporaryDirectory(dir=CACHE) as tmp:
            _run(["dpkg-deb", "-x", source_deb, tmp], "unpacking v4l2loopback-dkms")
            (source,) = glob.glob(os.path.join(tmp, "usr", "src", "v4l2loopback-*"))
            _run(["make", "-C", f"/usr/src/linux-headers-{release}", f"M={source}", "modules"],
                 "building v4l2loopback", timeout=900)
            shutil.copy(os.path.join(source, "v4l2loopback.ko"), built + ".part")
            os.replace(built + ".part", built)
    installed = os.path.join(modules, "extra", "v4l2loopback.ko")
    if not os.path.exists(installed) or _read(installed) != _read(built):
        os.makedirs(os.path.dirname(installed), exist_ok=True)
        shutil.copy(built, installed)
        _run(["depmod", "-b", root, release], "depmod")

    with open(os.path.join(HERE, "init"), "rb") as f:
        init = f.read()
    order = _load_order(os.path.join(modules, "modules.dep"),
                        SHARE_MODULES + ["extra/v4l2loopback.ko"])
    key = hashlib.sha256(init + "\n".join(order).encode() + _read(built)).hexdigest()
    initrd = os.path.join(CACHE, f"initramfs-{release}-{key[:12]}.cpio.gz")
    if not os.path.exists(initrd):
        entries = [("bin", 0o40755, None), ("bin/busybox", 0o100755, _read("/bin/busybox")),
                   ("init", 0o100755, init)]
        folders = set()
        for module in order:
            parts = f"lib/modules/{release}/{module}".split("/")
            for i in range(1, len(parts)):
                folder = "/".join(parts[:i])
                if folder not in folders:
                    folders.add(folder)
                    entries.append((folder, 0o40755, None))
            entries.append(("/".join(parts), 0o100644, _read(os.path.join(modules, module))))
        # The init loads v4l2loopback itself, with the run's options.
        listed = "".join(m + "\n" for m in order if m != "extra/v4l2loopback.ko")
        entries.append(("modules", 0o100644, listed.encode()))
        _write_atomically(initrd, gzip.compress(_cpio_newc(entries), compresslevel=1))
    return Guest(kernel, initrd, release)


class Run:
    """What a guest's command left: its status, standard output and error, the console."""

    def __init__(self, status, stdout, stderr, console, seconds):
        self.status, self.stdout, self.stderr = status, stdout, stderr
        self.console, self.seconds = console, seconds


def boot(guest, command, modargs, writable=(), timeout=900, memory="2G", cpus=2):
    """Boots the guest with v4l2loopback loaded with `modargs` (a list of "name=value"), runs
    `command` (a list, run by bash in a chroot of the host's root, in the current folder) with
    `writable` host folders writable at their own paths, and powers it off. Returns a Run whose
    status is None when the guest ended before the command did (SetupError for that is the
    caller's choice, with the console to show)."""
    with tempfile.TemporaryDirectory(dir=CACHE, prefix="run-") as share:
        with open(os.path.join(share, "command.sh"), "w") as f:
            f.write(f"cd {shlex.quote(os.getcwd())} || exit 125\n")
            f.write("exec " + " ".join(shlex.quote(a) for a in command) + "\n")
        with open(os.path.join(share, "modargs"), "w") as f:
            for arg in modargs:
                # The kernel splits options at blanks unless the value is quoted.
                name, _, value = arg.partition("=")
                f.write(f'{name}="{value}"\n' if " " in value else arg + "\n")
        folders = [os.path.realpath(d) for d in writable]
        with open(os.path.join(share, "writable"), "w") as f:
            f.write("".join(d + "\n" for d in folders))
        shares = ["local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
                  f"local,path={share},mount_tag=run,security_model=none"]
        shares += [f"local,path={d},mount_tag=rw{i},security_model=none"
                   for i, d in enumerate(folders)]
        console = os.path.join(share, "console.log")
        args = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-m", memory,
                "-smp", str(cpus), "-nodefaults", "-no-user-config", "-display", "none",
                "-vga", "none", "-nic", "none", "-no-reboot", "-monitor", "none",
                "-serial", f"file:{console}", "-kernel", guest.kernel, "-initrd", guest.initrd,
                "-append", "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init"]
        for s in shares:
            args += ["-virtfs", s]
        started = time.monotonic()
        try:
            qemu = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                                  stdin=subprocess.DEVNULL)
            qemu_output = qemu.stdout + qemu.stderr
        except subprocess.TimeoutExpired:
            qemu_output = f"the guest was stopped after {timeout} s\n"
        seconds = time.monotonic() - started

        def read(name):
            try:
                with open(os.path.join(share, name), errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        status = read("status").strip()
        return Run(int(status) if status else None, read("stdout"), read("stderr"),
                   read("console.log") + read("insmod.log") + qemu_output, seconds)
