#!/usr/bin/python3
"""Round trips of the vDC API against a running omblar on loopback, beside the floor of a raw TCP echo.

    bench/api_roundtrip.py [--build-dir build] [--requests 20000]

Starts omblar from the build directory (a release build gives the meaningful figures) with a temporary
data directory on a free port, opens a session and sends getProperty requests on that one connection,
each after the previous answer. Then a frame echo server (a separate Python process) answers the very
same request frames with frames of the answer's size. Reports requests per second and the p50/p99
latency of both; the goal is a daemon p50 within three times the echo's.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

ECHO_SERVER = r"""
import socket, struct, sys
reply_size = int(sys.argv[1])
reply = struct.pack(">H", reply_size) + b"\0" * reply_size
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
peer, _ = listener.accept()
peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buffer = b""
while True:
    data = peer.recv(65536)
    if not data:
        break
    buffer += data
    while len(buffer) >= 2 and len(buffer) >= 2 + struct.unpack(">H", buffer[:2])[0]:
        buffer = buffer[2 + struct.unpack(">H", buffer[:2])[0]:]
        peer.sendall(reply)
"""


def setup_paths(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    omblar_daemon.OMBLAR = os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")
    return omblar_daemon


def receive_frame(sock):
    header = b""
    while len(header) < 2:
        header += sock.recv(2 - len(header))
    (length,) = struct.unpack(">H", header)
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise ConnectionError("closed")
        body += chunk
    return body


def timed_round_trips(sock, request, count):
    latencies = []
    for _ in range(count):
        started = time.perf_counter()
        sock.sendall(request)
        receive_frame(sock)
        latencies.append(time.perf_counter() - started)
    return latencies


def summary(name, latencies):
    ordered = sorted(latencies)
    p50 = ordered[len(ordered) // 2]
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    rate = len(latencies) / sum(latencies)
    print("%-22s %9.0f req/s   p50 %7.1f us   p99 %7.1f us" % (name, rate, p50 * 1e6, p99 * 1e6))
    return p50


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--requests", type=int, default=20000)
    args = parser.parse_args()
    omblar_daemon = setup_paths(os.path.abspath(args.build_dir))
    import vdcapi_pb2 as pb
    from vkvm_client import frame, get_property, hello, pack

    warmup = max(100, args.requests // 20)
    with omblar_daemon.OmblarDaemon(["--loglevel", "3"]) as daemon:
        daemon.wait_serving()
        vkvm = daemon.connect()
        answer = vkvm.call(hello(omblar_daemon.VKVM_UID))
        host_uid = answer.vdc_response_hello.kVUID
        request = frame(pack(get_property(host_uid, {"name": None, "model": None, "modelVersion": None},
                                          message_id=7)))
        sock = vkvm.sock
        sock.setblocking(True)
        sock.sendall(request)
        reply = pb.Message.FromString(receive_frame(sock))
        assert reply.type == pb.VDC_RESPONSE_GET_PROPERTY, reply
        reply_size = len(reply.SerializeToString())
        timed_round_trips(sock, request, warmup)
        daemon_latencies = timed_round_trips(sock, request, args.requests)

    echo = subprocess.Popen([sys.executable, "-c", ECHO_SERVER, str(reply_size)], stdout=subprocess.PIPE)
    try:
        port = int(echo.stdout.readline())
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            timed_round_trips(sock, request, warmup)
            echo_latencies = timed_round_trips(sock, request, args.requests)
    finally:
        echo.kill()
        echo.wait()

    print("getProperty on one connection: request frame %d bytes, answer frame %d bytes, %d requests"
          % (len(request), reply_size + 2, args.requests))
    daemon_p50 = summary("omblar getProperty", daemon_latencies)
    echo_p50 = summary("raw TCP frame echo", echo_latencies)
    ratio = daemon_p50 / echo_p50
    print("p50 ratio omblar/echo: %.2f (goal: at most 3)" % ratio)
    return 0 if ratio <= 3 else 1


if __name__ == "__main__":
    sys.exit(main())
