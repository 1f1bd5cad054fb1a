#!/usr/bin/python3
"""What the JSON vDC API server holds for a peer that sends getProperty requests and reads nothing.

    json_unread_answers.py [--build-dir build] [--megabytes 60]

Starts json_api_test_server of the build, opens a vDC session as a vkVM on its loopback port, then
sends the megabytes of getProperty requests without reading an answer, and reports how much the
server's resident memory grew (once it stands still, and at its peak) and whether it closed the
connection.
"""
import argparse
import json
import socket
import time

from json_test_server import JsonTestServer, LineSession


def memory(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--megabytes", type=int, default=60)
    args = parser.parse_args()
    megabytes = args.megabytes
    server = JsonTestServer(args.build_dir)
    sock = socket.create_connection(("127.0.0.1", server.api_port), timeout=5)
    session = LineSession(sock)
    host_uid = session.start()
    time.sleep(0.5)
    before = memory(server.pid)

    request = (json.dumps({"jsonrpc": "2.0", "method": "getProperty", "id": 2,
                           "params": {"kVUID": host_uid, "query": {"name": None, "model": None, "x-ruk-vdcs": None}}})
               + "\n").encode()
    sock.sendall(request)
    sample = session.receive()
    answer_bytes = len(json.dumps(sample, separators=(",", ":"))) + 1
    if "result" not in sample:
        raise SystemExit("no result: %r" % sample)
    chunk = request * (1048576 // len(request))
    sent = 0
    closed = False
    sock.settimeout(10)
    started = time.monotonic()
    try:
        while sent < megabytes * 1048576 and time.monotonic() - started < 120:
            sock.sendall(chunk)
            sent += len(chunk)
    except (BrokenPipeError, ConnectionResetError, socket.timeout) as error:
        closed = not isinstance(error, socket.timeout)
    # until the server has dealt with what it has read: its memory stands still for two seconds
    after = memory(server.pid)
    steady_since = time.monotonic()
    while time.monotonic() - steady_since < 2 and time.monotonic() - started < 180:
        time.sleep(0.25)
        now = memory(server.pid)
        if now["VmRSS"] != after["VmRSS"]:
            steady_since = time.monotonic()
        after = now
    if not closed:
        try:
            sock.setblocking(False)
            closed = sock.recv(1, socket.MSG_PEEK) == b""
        except (BlockingIOError, ConnectionResetError) as error:
            closed = isinstance(error, ConnectionResetError)
    sock.close()
    server.stop()
    mib = 1048576.0
    print("requests sent: %.1f MB (%d bytes each, answers of %d bytes)" % (sent / mib, len(request), answer_bytes))
    print("server resident memory: %.1f MiB before, %.1f MiB after (+%.1f MiB); peak %.1f MiB (+%.1f MiB)"
          % (before["VmRSS"] / mib, after["VmRSS"] / mib, (after["VmRSS"] - before["VmRSS"]) / mib,
             after["VmHWM"] / mib, (after["VmHWM"] - before["VmRSS"]) / mib))
    print("connection closed by the server: %s" % ("yes" if closed else "no"))


main()
