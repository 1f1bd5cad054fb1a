"""The omblar daemon as a real process, for end-to-end tests and benchmarks.

    with OmblarDaemon(["--loglevel", "6"]) as daemon:   # temporary data directory, free loopback port
        daemon.wait_serving()
        with daemon.connect() as vkvm:
            ...
        daemon.terminate()                                 # SIGTERM; returns the exit code

The executable comes from OMBLAR (set by the build). Standard output and standard error go to files in
the daemon's own temporary directory, which also holds the data directory ("data") unless one is given.
Every wait has a time limit and fails with the daemon's output in the message.
"""
import hashlib
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

from vkvm_client import VkvmClient

OMBLAR = os.environ.get("OMBLAR", "")
STORE_FILE = "KvParams.sqlite3"
# Namespace of the host's MAC-derived identifier.
HOST_NAMESPACE = "9888dd3d-b345-4109-b088-2673306d0c65"
VKVM_UID = "AB" * 17
OTHER_VKVM_UID = "CD" * 17

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
# logged when the API server cannot bind its port (another process took it since free_port)
PORT_TAKEN_LINE = "vDC API server cannot listen on port "

# Generous, since CI may be slow and busy; waits end as soon as their condition holds.
START_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0


class DaemonFailure(AssertionError):
    pass


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def derived_kvuid(name, namespace=HOST_NAMESPACE):
    """The host's name-based identifier: SHA-1 over namespace and name, version 5, byte 8 keeping
    only bit 6 of the digest, sub-device byte 0; as 34 upper-case hex digits."""
    ns = bytes.fromhex(namespace.replace("-", ""))
    digest = bytearray(hashlib.sha1(ns + name.encode()).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x50
    digest[8] = 0x80 | (digest[8] & 0x40)
    return (bytes(digest) + b"\x00").hex().upper()


def mac_kvuid(mac):
    """The identifier of a host whose MAC is given as "02:12:..." (None: no MAC at all)."""
    if mac is None:
        return derived_kvuid("UnknownMACAddress")
    return derived_kvuid(mac.replace(":", "").upper())


def wait_until(predicate, timeout, interval=0.02):
    """Polls until predicate() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class OmblarDaemon:
    """One omblar process with its own port and data directory."""

    def __init__(self, args=(), port=None, data_dir=None, discovery=False):
        self.workdir = tempfile.mkdtemp(prefix="omblar_e2e_")
        self.own_port = port is None       # chosen here, so another one may be taken when it is lost
        self.port = port if port is not None else free_port()
        self.data_dir = data_dir if data_dir is not None else os.path.join(self.workdir, "data")
        os.makedirs(self.data_dir, exist_ok=True)
        # DNS-SD stays off unless asked for: tests publish only inside a namespace of their own
        self.args = ["--sqlitedir", self.data_dir, "--vkvmport", str(self.port)]
        if not discovery:
            self.args.append("--nodiscovery")
        self.args += list(args)
        self.process = None
        self.clients = []
        self.started_at = None
        self.runs = 0                      # processes started so far; names their output files

    # ---- life cycle

    def start(self):
        self.runs += 1
        self.stdout_path = os.path.join(self.workdir, "stdout.%d" % self.runs)
        self.stderr_path = os.path.join(self.workdir, "stderr.%d" % self.runs)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([OMBLAR] + self.args, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err)
        self.started_at = time.monotonic()
        return self

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Kills the daemon when it still runs and removes its files; fails when a sanitizer reported."""
        for client in self.clients:
            client.close()
        self.clients = []
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        report = self.sanitizer_report()
        shutil.rmtree(self.workdir, ignore_errors=True)
        if report:
            raise DaemonFailure("omblar sanitizer report:\n" + report)

    def sanitizer_report(self):
        """The sanitizer's report in any of the daemon's standard error outputs so far, or ""."""
        for run in range(1, self.runs + 1):
            text = _read(os.path.join(self.workdir, "stderr.%d" % run))
            for marker in SANITIZER_MARKERS:
                if marker in text:
                    return text[max(0, text.index(marker) - 200):][:8000]
        return ""

    def signal(self, signum):
        self.process.send_signal(signum)

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DaemonFailure("omblar did not end within %.0f s\n%s" % (timeout, self.output()))

    def terminate(self, timeout=EXIT_TIMEOUT):
        """SIGTERM; the exit code."""
        self.signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def restart(self):
        """SIGTERM, wait for the end, start again with the same arguments."""
        for client in self.clients:
            client.close()
        self.clients = []
        code = self.terminate()
        self.start()
        return code

    # ---- readiness

    def wait_serving(self, timeout=START_TIMEOUT):
        """Until the API port accepts connections. With no gateway vDC the host has then finished its
        first collection too, which happens in the same loop cycle that starts the server. A port chosen
        here that someone else took before the daemon bound it is replaced by a free one."""
        def accepts():
            if self.own_port and PORT_TAKEN_LINE in self.stderr():
                self._move_to_free_port()
            self.check_running()
            # the daemon's own socket: whoever took the port may listen on it too
            if not _listens_on(self.process.pid, self.port):
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    return True
            except OSError:
                return False
        if not wait_until(accepts, timeout, 0.02):
            raise DaemonFailure("omblar does not serve port %d\n%s" % (self.port, self.output()))

    def _move_to_free_port(self):
        self.process.kill()
        self.process.wait()
        self.port = free_port()
        self.args[self.args.index("--vkvmport") + 1] = str(self.port)
        self.start()

    def check_running(self):
        if self.process.poll() is not None:
            raise DaemonFailure("omblar ended with %s\n%s" % (self.process.returncode, self.output()))

    # ---- output

    def stdout(self):
        return _read(self.stdout_path)

    def stderr(self):
        return _read(self.stderr_path)

    def output(self):
        return "--- stdout:\n%s\n--- stderr:\n%s" % (self.stdout()[-6000:], self.stderr()[-6000:])

    def wait_for_log(self, text, timeout=START_TIMEOUT, stream="stdout"):
        """Until the text appears in the stream; fails otherwise."""
        read = self.stdout if stream == "stdout" else self.stderr
        if not wait_until(lambda: text in read(), timeout, 0.02):
            raise DaemonFailure("%r not logged within %.0f s\n%s" % (text, timeout, self.output()))

    # ---- peers and files

    def connect(self, timeout=5.0):
        client = VkvmClient(self.port, timeout=timeout)
        self.clients.append(client)
        return client

    def store_path(self):
        return os.path.join(self.data_dir, STORE_FILE)

    def query_store(self, sql, args=()):
        """Rows of a read-only query on the parameter store (opened only for the query)."""
        db = sqlite3.connect("file:%s?mode=ro" % self.store_path(), uri=True, timeout=5.0)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()


def _listens_on(pid, port):
    """Whether the process holds a TCP socket listening on the port (from /proc)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    # local address "ADDR:PORT" in hex, state 0A = LISTEN, inode in column 10
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        inodes.add("socket:[%s]" % fields[9])
        except FileNotFoundError:
            pass
    fd_dir = "/proc/%d/fd" % pid
    try:
        descriptors = os.listdir(fd_dir)
    except FileNotFoundError:
        return False
    for fd in descriptors:
        try:
            if os.readlink(os.path.join(fd_dir, fd)) in inodes:
                return True
        except OSError:
            pass
    return False


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""
