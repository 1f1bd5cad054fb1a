#!/usr/bin/python3
"""Round trips of the vDC API against omblar on loopback, beside the floor of a minimal C frame echo.

    bench/api_roundtrip.py [--build-dir build] [--requests 20000] [--block 1000] [--cpu N]

Starts omblar from the build directory (a release build gives the meaningful figures) with a temporary
data directory on a free port and opens a session, and starts the build's bench/frame_echo, which
answers every frame with a frame of the size of omblar's answer. Both servers and this client are
pinned to one CPU (taskset), so that a round trip measures what the server and the loopback path cost
rather than wake-ups across CPUs. The same getProperty request frame then goes to both, each after
the previous answer, in blocks that alternate between the two servers (and which of them goes first),
so that both see the same load of the machine. Reports requests per second, p50 and p99 latency and
the CPU time each server used per request; the goal is a daemon p50 within twice the echo's.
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

GOAL_RATIO = 2.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def setup_paths(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    omblar_daemon.OMBLAR = os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")
    return omblar_daemon


def pin(pid, cpu):
    """Pins a running process with all its threads to the CPU."""
    subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(pid)], check=True, stdout=subprocess.DEVNULL)


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def receive_frame(sock):
    header = b""
    while len(header) < 2:
        chunk = sock.recv(2 - len(header))
        if not chunk:
            raise ConnectionError("closed")
        header += chunk
    (length,) = struct.unpack(">H", header)
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise ConnectionError("closed")
        body += chunk
    return body


class Target:
    """One server under measurement: its connection, its process and what was measured of it."""

    def __init__(self, name, sock, pid):
        self.name = name
        self.sock = sock
        self.pid = pid
        self.latencies = []
        self.cpu = 0.0

    def run_block(self, request, count, record=True):
        latencies = []
        cpu_before = cpu_seconds(self.pid)
        for _ in range(count):
            started = time.perf_counter()
            self.sock.sendall(request)
            receive_frame(self.sock)
            latencies.append(time.perf_counter() - started)
        if record:
            self.cpu += cpu_seconds(self.pid) - cpu_before
            self.latencies += latencies
        return latencies


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def summary(target):
    ordered = sorted(target.latencies)
    p50 = percentile(ordered, 0.5)
    print("%-22s %8.0f req/s   p50 %6.1f us   p99 %6.1f us   server CPU %5.1f us/request"
          % (target.name, len(ordered) / sum(ordered), p50 * 1e6, percentile(ordered, 0.99) * 1e6,
             target.cpu / len(ordered) * 1e6))
    return p50


def default_cpu():
    return max(os.sched_getaffinity(0))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--requests", type=int, default=20000, help="measured round trips per server")
    parser.add_argument("--block", type=int, default=1000, help="round trips per block")
    parser.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: the highest allowed)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    omblar_daemon = setup_paths(build_dir)
    import vdcapi_pb2 as pb
    from vkvm_client import frame, get_property, hello, pack

    cpu = default_cpu() if args.cpu is None else args.cpu
    os.sched_setaffinity(0, {cpu})
    blocks = max(1, args.requests // args.block)

    with omblar_daemon.OmblarDaemon(["--loglevel", "3"]) as daemon:
        daemon.wait_serving()
        pin(daemon.process.pid, cpu)
        vkvm = daemon.connect()
        answer = vkvm.call(hello(omblar_daemon.VKVM_UID))
        host_uid = answer.vdc_response_hello.kVUID
        request = frame(pack(get_property(host_uid, {"name": None, "model": None, "modelVersion": None},
                                          message_id=7)))
        daemon_sock = vkvm.sock
        daemon_sock.setblocking(True)
        daemon_sock.sendall(request)
        reply = pb.Message.FromString(receive_frame(daemon_sock))
        assert reply.type == pb.VDC_RESPONSE_GET_PROPERTY, reply
        reply_size = len(reply.SerializeToString())

        echo = subprocess.Popen(["taskset", "-c", str(cpu), os.path.join(build_dir, "bench", "frame_echo"),
                                 str(reply_size)], stdout=subprocess.PIPE)
        try:
            port = int(echo.stdout.readline())
            with socket.create_connection(("127.0.0.1", port)) as echo_sock:
                echo_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                targets = [Target("omblar getProperty", daemon_sock, daemon.process.pid),
                           Target("C frame echo", echo_sock, echo.pid)]
                for target in targets:
                    target.run_block(request, args.block, record=False)   # warm up
                block_ratios = []
                for block in range(blocks):
                    order = targets if block % 2 == 0 else targets[::-1]
                    medians = {}
                    for target in order:
                        ordered = sorted(target.run_block(request, args.block))
                        medians[target.name] = percentile(ordered, 0.5)
                    block_ratios.append(medians[targets[0].name] / medians[targets[1].name])
        finally:
            echo.kill()
            echo.wait()

    print("getProperty on one connection, all pinned to CPU %d: request frame %d bytes, answer frame %d bytes,"
          % (cpu, len(request), reply_size + 2))
    print("%d blocks of %d round trips per server, interleaved" % (blocks, args.block))
    daemon_p50 = summary(targets[0])
    echo_p50 = summary(targets[1])
    ratio = daemon_p50 / echo_p50
    block_ratios.sort()
    print("p50 ratio omblar/echo: %.2f (per block: min %.2f, median %.2f, max %.2f; goal: at most %.0f)"
          % (ratio, block_ratios[0], percentile(block_ratios, 0.5), block_ratios[-1], GOAL_RATIO))
    return 0 if ratio <= GOAL_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())
