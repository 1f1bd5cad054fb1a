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
import os
import socket
import subprocess
import threading
import time

VKVM = "AB" * 17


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
    server_path = os.path.join(args.build_dir, "tests", "support", "vdc", "json_api_test_server")
    server = subprocess.Popen([server_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first = ""
    for _ in range(1000):
        first = server.stdout.readline().decode()
        if first.startswith("LISTENING ") or not first:
            break
    if not first.startswith("LISTENING "):
        raise SystemExit("server did not start")
    api_port = int(first.split()[1])
    # the server logs every request: its output is read and dropped, so that it never waits on it
    threading.Thread(target=lambda: [None for _ in iter(lambda: server.stdout.read(65536), b"")], daemon=True).start()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", api_port))
    buffer = b""

    def receive():
        nonlocal buffer
        while b"\n" not in buffer:
            data = sock.recv(65536)
            if not data:
                return None
            buffer += data
        line, buffer = buffer.split(b"\n", 1)
        return json.loads(line)

    def send(message):
        sock.sendall(json.dumps(message).encode() + b"\n")

    send({"jsonrpc": "2.0", "method": "hello", "params": {"api_version": 3, "kVUID": VKVM}, "id": 1})
    host_uid = receive()["result"]["kVUID"]
    answered = 0
    while answered < 2:   # the announcements of the vDC and its device
        message = receive()
        if "method" in message and "id" in message:
            send({"jsonrpc": "2.0", "result": None, "id": message["id"]})
            answered += 1
    name = "n" * int(args.answer_megabytes * 1000 * 1000)
    send({"jsonrpc": "2.0", "method": "setProperty", "id": 2,
          "params": {"kVUID": host_uid, "properties": {"name": name}}})
    if receive().get("result", "x") is not None:
        raise SystemExit("the name was not taken")
    before = vm_kib(server.pid, "VmRSS")

    started = time.monotonic()
    request = b"".join(json.dumps({"jsonrpc": "2.0", "method": "getProperty", "id": 10 + i,
                                   "params": {"kVUID": host_uid, "query": {"name": None}}}).encode() + b"\n"
                       for i in range(args.requests))
    sock.sendall(request)
    whole = 0
    closed = False
    pieces = b""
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
    server.stdin.close()
    server.wait(timeout=30)
    print("answers of %.1f MB read at %d KiB a millisecond: %d of %d whole in %.1f s"
          % (len(name) / 1e6, args.read_kib_per_ms, whole, args.requests, took))
    print("server resident memory at its peak: +%.1f MiB over its size before the requests" % ((peak - before) / 1024.0))
    print("connection closed by the server: %s" % ("yes" if closed else "no"))


main()
