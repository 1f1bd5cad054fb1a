#!/usr/bin/python3
"""Load and crash checks of omblar: abusive connections beside a live session, and SIGKILL while saving.

    bench/load_test.py [--build-dir build] [--connections 600] [--kills 5]
    bench/load_test.py --quick            a short run (also registered as a ctest, with OMBLAR set)

1. While a vkVM session is active, hundreds of other connections arrive and go away abruptly: closed at
   once, reset, cut inside the length prefix or inside a frame, announcing an oversized frame, sending a
   frame that does not unpack, or saying hello as a second vkVM and vanishing; part of them are held open
   together before they are all reset. Between the batches the session must keep answering; at the end
   the daemon still runs and its open descriptors are back to what they were.
2. The daemon is killed with SIGKILL while its periodic task writes the settings (when the store's journal
   is seen), or right after. The store must open, pass its integrity check and hold the last saved host
   name, and the restarted daemon must serve that name.
"""
import argparse
import os
import random
import shutil
import signal
import socket
import sqlite3
import struct
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

FD_SETTLE_TIMEOUT = 10.0
# one attempt per millisecond: faster, the daemon's listen backlog of 3 overflows and the kernel makes
# every further client, the vkVM's reconnects included, wait a second for its SYN to be sent again
ATTEMPT_INTERVAL = 0.001
SAVE_TIMEOUT = 20.0


def setup_paths(build_dir):
    if os.environ.get("OMBLAR"):
        import omblar_daemon
        return omblar_daemon
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    omblar_daemon.OMBLAR = os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")
    return omblar_daemon


def reset(sock):
    """Closes with a TCP reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def abuse(port, kind, other_hello):
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    if kind == "close":
        sock.close()
        return None
    if kind == "reset":
        reset(sock)
        return None
    payload = {
        "partial_header": b"\x00",
        "partial_frame": struct.pack(">H", 200) + b"\x08" * 50,
        "oversized": struct.pack(">H", 0xFFFF) + b"\x00" * 100,
        "garbage": struct.pack(">H", 12) + b"\xff" * 12,
        "second_vkvm": other_hello,
    }[kind]
    sock.sendall(payload)
    return sock


KINDS = ("close", "reset", "partial_header", "partial_frame", "oversized", "garbage", "second_vkvm")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def check_session(vkvm, host_uid, get_property, pb, expect_name):
    answer = vkvm.call(get_property(host_uid, {"name": None}))
    if answer.type != pb.VDC_RESPONSE_GET_PROPERTY:
        raise AssertionError("session answered %s" % answer)
    name = answer.vdc_response_get_property.properties[0].value.v_string
    if name != expect_name:
        raise AssertionError("session sees name %r, expected %r" % (name, expect_name))


def connection_storm(omblar_daemon, connections):
    import vdcapi_pb2 as pb
    from vkvm_client import frame, get_property, hello, pack, set_property

    other_hello = frame(pack(hello(omblar_daemon.OTHER_VKVM_UID, message_id=1)))
    started = time.monotonic()
    with omblar_daemon.OmblarDaemon(["--loglevel", "4"]) as daemon:
        daemon.wait_serving()
        pid = daemon.process.pid
        vkvm = daemon.connect()
        host_uid = vkvm.call(hello(omblar_daemon.VKVM_UID)).vdc_response_hello.kVUID
        vkvm.call(set_property(host_uid, {"name": "under load"}))
        baseline = open_fds(pid)
        rng = random.Random(4711)
        held = []
        for attempt in range(connections):
            sock = abuse(daemon.port, rng.choice(KINDS), other_hello)
            time.sleep(ATTEMPT_INTERVAL)
            if sock is not None:
                held.append(sock)
            if len(held) >= 50 or attempt == connections - 1:
                for sock in held:
                    reset(sock)
                held = []
                check_session(vkvm, host_uid, get_property, pb, "under load")
        daemon.check_running()
        settled = omblar_daemon.wait_until(lambda: open_fds(pid) <= baseline, FD_SETTLE_TIMEOUT, 0.05)
        fds = open_fds(pid)
        check_session(vkvm, host_uid, get_property, pb, "under load")
        if not settled:
            raise AssertionError("descriptors: %d before, %d after the storm" % (baseline, fds))
        daemon.check_running()
    print("connection storm: %d abusive connections in %.1f s; session served throughout; descriptors %d -> %d"
          % (connections, time.monotonic() - started, baseline, fds))


def stored_name(data_dir):
    """The host name in a copy of the store (opening the copy rolls back an interrupted write)."""
    scratch = tempfile.mkdtemp(prefix="omblar_store_copy_")
    try:
        for name in os.listdir(data_dir):
            shutil.copy(os.path.join(data_dir, name), scratch)
        db = sqlite3.connect(os.path.join(scratch, "KvParams.sqlite3"))
        try:
            integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
            if integrity != "ok":
                raise AssertionError("store damaged: %s" % integrity)
            return db.execute("SELECT vdcHostName FROM VdcHostSettings").fetchone()[0] or ""
        finally:
            db.close()
    finally:
        shutil.rmtree(scratch)


def kill_while_saving(omblar_daemon, kills):
    import vdcapi_pb2 as pb
    from vkvm_client import get_property, hello, set_property

    data_dir = tempfile.mkdtemp(prefix="omblar_kill_")
    journal = os.path.join(data_dir, "KvParams.sqlite3-journal")
    saved = ""
    during = 0
    try:
        for round_number in range(kills):
            daemon = omblar_daemon.OmblarDaemon(["--loglevel", "4"], data_dir=data_dir).start()
            try:
                daemon.wait_serving()
                vkvm = daemon.connect()
                host_uid = vkvm.call(hello(omblar_daemon.VKVM_UID)).vdc_response_hello.kVUID
                check_session(vkvm, host_uid, get_property, pb, saved)
                wanted = "saved in round %d" % round_number
                store_file = os.path.join(data_dir, "KvParams.sqlite3")
                before = os.stat(store_file).st_mtime_ns
                vkvm.call(set_property(host_uid, {"name": wanted}))
                deadline = time.monotonic() + SAVE_TIMEOUT
                # a busy wait: the write transaction lasts only a moment; even rounds kill inside it when
                # they catch it, odd rounds right after the store file changed
                while time.monotonic() < deadline:
                    if round_number % 2 == 0 and os.path.exists(journal):
                        during += 1
                        break
                    if os.stat(store_file).st_mtime_ns != before and not os.path.exists(journal):
                        break
                daemon.signal(signal.SIGKILL)
                daemon.wait_exit()
                name = stored_name(data_dir)
                if name not in (saved, wanted):
                    raise AssertionError("store holds %r after the kill, expected %r or %r" % (name, saved, wanted))
                saved = name
            finally:
                daemon.close()
        daemon = omblar_daemon.OmblarDaemon(["--loglevel", "4"], data_dir=data_dir).start()
        try:
            daemon.wait_serving()
            vkvm = daemon.connect()
            host_uid = vkvm.call(hello(omblar_daemon.VKVM_UID)).vdc_response_hello.kVUID
            check_session(vkvm, host_uid, get_property, pb, saved)
        finally:
            daemon.close()
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    print("kill while saving: %d SIGKILLs (%d with the write transaction open); the store opened intact "
          "each time and the restarted daemon served the last saved name" % (kills, during))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--connections", type=int, default=600)
    parser.add_argument("--kills", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="200 connections, 1 kill")
    args = parser.parse_args()
    if args.quick:
        args.connections, args.kills = 200, 1
    omblar_daemon = setup_paths(os.path.abspath(args.build_dir))
    connection_storm(omblar_daemon, args.connections)
    kill_while_saving(omblar_daemon, args.kills)
    return 0


if __name__ == "__main__":
    sys.exit(main())
