"""The omblar daemon as a real process, for end-to-end tests and benchmarks.

    with OmblarDaemon(["--loglevel", "6"]) as daemon:   # temporary data directory, reserved loopback port
        daemon.wait_serving()
        with daemon.connect() as vkvm:
            ...
        daemon.terminate()                                 # SIGTERM; returns the exit code

The executable comes from OMBLAR (set by the build). The process runs through the harness of
tests/support/daemon_process.py: its output goes to files in its own temporary directory, which also holds
the data directory ("data") unless one is given; every wait has a time limit and fails with the daemon's
output in the message. The API port stays reserved for the daemon (loopback_port.py) until close(), also
across restarts.
"""
import hashlib
import os
import socket
import sqlite3

from daemon_process import START_TIMEOUT, DaemonFailure, DaemonProcess, wait_until
from loopback_port import LoopbackPort
from vkvm_client import VkvmClient

OMBLAR = os.environ.get("OMBLAR", "")
STORE_FILE = "KvParams.sqlite3"
# Namespace of the host's MAC-derived identifier.
HOST_NAMESPACE = "9888dd3d-b345-4109-b088-2673306d0c65"
VKVM_UID = "AB" * 17
OTHER_VKVM_UID = "CD" * 17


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


class OmblarDaemon(DaemonProcess):
    """One omblar process with its own port and data directory."""

    NAME = "omblar"

    def __init__(self, args=(), port=None, data_dir=None, discovery=False):
        super().__init__(name=self.NAME)
        # a port of the caller's is taken as it is (a test may hold it to make the start fail)
        self.reserved_port = LoopbackPort() if port is None else None
        self.port = port if port is not None else self.reserved_port.number
        self.data_dir = data_dir if data_dir is not None else os.path.join(self.workdir, "data")
        os.makedirs(self.data_dir, exist_ok=True)
        # DNS-SD stays off unless asked for: tests publish only inside a namespace of their own
        self.args = ["--sqlitedir", self.data_dir, "--vkvmport", str(self.port)]
        if not discovery:
            self.args.append("--nodiscovery")
        self.args += list(args)
        self.clients = []

    def program(self):
        return OMBLAR   # read at each start: benchmarks set it after the import

    def close(self):
        """Closes the clients, kills the daemon when it still runs and removes its files; fails when a
        sanitizer reported."""
        for client in self.clients:
            client.close()
        self.clients = []
        try:
            super().close()
        finally:
            if self.reserved_port is not None:
                self.reserved_port.release()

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
        first collection too, which happens in the same loop cycle that starts the server."""
        def accepts():
            self.check_running()
            # the daemon's own socket: a port of the caller's may have a listener of its own
            if not _listens_on(self.process.pid, self.port):
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    return True
            except OSError:
                return False
        if not wait_until(accepts, timeout):
            raise DaemonFailure("%s does not serve port %d\n%s" % (self.name, self.port, self.output()))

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
