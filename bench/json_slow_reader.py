#!/usr/bin/python3
"""A vkVM on the JSON vDC API that asks for large answers and reads them slowly.

    json_slow_reader.py [--build-dir build] [--requests 20] [--answer-megabytes 0.25] [--read-kib-per-ms 64]

Starts json_api_test_server of the build, opens a vDC session as a vkVM with a 4 KiB receive buffer,
gives the host a name of the megabytes asked (a request line takes at most 256 KiB), then sends the getProperty requests for that name all at
once and reads the answers at the pace asked. Reports how many answers arrived whole, how long they
took, the server's resident memory growth at its peak, and whether the server closed the connection.
"""
import argparse
import json
import socket
import time

from json_test_server import JsonTestServer, LineSession


def vm_kib(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--answer-megabytes", type=float, default=0.25)
    parser.add_argument("--read-kib-per-ms", type=int, default=64)
    args = parser.parse_args()
    server = JsonTestServer(args.build_dir)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", server.api_port))
    session = LineSession(sock)
    host_uid = session.start()
    name = "n" * int(args.answer_megabytes * 1000 * 1000)
    session.send({"jsonrpc": "2.0", "method": "setProperty", "id": 2,
                  "params": {"kVUID": host_uid, "properties": {"name": name}}})
    if session.receive().get("result", "x") is not None:
        raise SystemExit("the name was not taken")
    before = vm_kib(server.pid, "VmRSS")

    started = time.monotonic()
    request = b"".join(json.dumps({"jsonrpc": "2.0", "method": "getProperty", "id": 10 + i,
                                   "params": {"kVUID": host_uid, "query": {"name": None}}}).encode() + b"\n"
                       for i in range(args.requests))
    sock.sendall(request)
    whole = 0
    closed = False
    pieces = session.buffer
    try:
        while whole < args.requests:
            data = sock.recv(args.read_kib_per_ms * 1024)
            if not data:
                closed = True
                break
            pieces += data
            while b"\n" in pieces:
                line, pieces = pieces.split(b"\n", 1)
                if json.loads(line).get("result", {}).get("name") == name:
                    whole += 1
            time.sleep(0.001)
    except (ConnectionResetError, socket.timeout):
        closed = True
    took = time.monotonic() - started
    peak = vm_kib(server.pid, "VmHWM")
    sock.close()
    server.stop()
    print("answers of %.1f MB read at %d KiB a millisecond: %d of %d whole in %.1f s"
          % (len(name) / 1e6, args.read_kib_per_ms, whole, args.requests, took))
    print("server resident memory at its peak: +%.1f MiB over its size before the requests" % ((peak - before) / 1024.0))
    print("connection closed by the server: %s" % ("yes" if closed else "no"))


main()
