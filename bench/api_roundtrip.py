#!/usr/bin/python3
"""Round trips of the vDC API against omblar on loopback, beside the floor of a minimal C frame echo.

    bench/api_roundtrip.py [--build-dir build] [--old-build-dir DIR] [--requests 20000] [--block 1000]
                           [--cpu N] [--syscalls N] [--callgrind N]

Starts omblar from the build directory (a release build gives the meaningful figures) with a temporary
data directory on a free port and opens a session, and starts the build's bench/frame_echo, which
answers every frame with a frame of the size of omblar's answer. Both servers and this client are
pinned to one CPU (taskset), so that a round trip measures what the server and the loopback path cost
rather than wake-ups across CPUs. The same getProperty request frame then goes to both, each after
the previous answer, in blocks that alternate between the two servers (and which of them goes first),
so that both see the same load of the machine. Reports requests per second, p50 and p99 latency and
the CPU time each server used per request; the goals are a daemon p50 within 1.5 times the echo's and
a daemon CPU time per request within 2.5 times the echo's.

--old-build-dir adds the omblar of a second build (an older version) to the same interleaved blocks,
so that both versions are compared against the same echo under the same load; the goals are checked
for the first build only.

--syscalls N afterwards counts the system calls each server makes for N further round trips
(strace -c attached to it; not timed) and prints them per round trip.

--callgrind N measures instead the instructions omblar executes per round trip: it runs under
valgrind's callgrind twice, once with N getProperty round trips and once without any (hello and a
single getProperty in both), and divides the difference by N. The calls of malloc, calloc, realloc
and free are counted from the same two runs (operator new and delete end in them). These counts do
not depend on the load of the machine.

--push-while-polling SECONDS measures instead what a vkVM sees while devices push: the fake appliance
gateway (tests/support/fake_gateway.py) runs four appliances with running programs, and their doors open
and close every 2 s (in the gateway's state, through its control port), so that nearly every poll of
omblar (each appliance every 2 s) finds a new door state and pushes it; meanwhile the session asks
getProperty of the gateway vDC every 20 ms for that many seconds and times every round trip. The
client leaves its acknowledgements to the kernel, which delays them, as a vkVM's does. With
--old-build-dir both daemons run at once against the same gateway, and every 20 ms each of them is asked
in turn (which one first alternates). The daemons and this client are pinned to --cpu, the gateway to
another CPU. Reports p50, p99 and the longest round trip per build, and how many took over 10 ms; the
goal is none over 10 ms.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

GOAL_P50_RATIO = 1.5
GOAL_CPU_RATIO = 2.5
STRACE_ATTACH_TIMEOUT = 10.0
POLL_INTERVAL = 0.02
PUSHING_KINDS = ("washer", "dishwasher", "washer", "dishwasher")
SLOW_ROUND_TRIP = 0.010
SETTLE_SECONDS = 10.0


def setup_paths(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    return omblar_daemon


def omblar_path(build_dir):
    return os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")


def make_daemon(omblar_daemon, executable, prefix=(), args=("--loglevel", "3")):
    """An OmblarDaemon that runs the given executable, optionally under a wrapper (valgrind)."""

    class BenchDaemon(omblar_daemon.OmblarDaemon):
        def start(self):
            self.runs += 1
            with open(self.stdout_path(), "wb") as out, open(self.stderr_path(), "wb") as err:
                self.process = subprocess.Popen(list(prefix) + [executable] + self.args,
                                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            self.started_at = time.monotonic()
            return self

    return BenchDaemon(list(args))


def pin(pid, cpu):
    """Pins a running process with all its threads to the CPU."""
    subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(pid)], check=True, stdout=subprocess.DEVNULL)


def cpu_seconds(pid):
    """CPU time the process (all its threads) has used so far: the scheduler's nanosecond account,
    where the clock-tick figures of /proc/PID/stat would be too coarse for a block of round trips."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass   # a thread that ended meanwhile
    return total / 1e9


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

    def cpu_per_request(self):
        return self.cpu / len(self.latencies)


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def summary(target):
    ordered = sorted(target.latencies)
    p50 = percentile(ordered, 0.5)
    print("%-26s %8.0f req/s   p50 %6.1f us   p99 %6.1f us   server CPU %5.1f us/request"
          % (target.name, len(ordered) / sum(ordered), p50 * 1e6, percentile(ordered, 0.99) * 1e6,
             target.cpu_per_request() * 1e6))
    return p50


def default_cpu():
    return max(os.sched_getaffinity(0))


def open_session(daemon, omblar_daemon, pb, vkvm_client):
    """Starts the daemon's session; the getProperty request frame and the size of its answer."""
    daemon.wait_serving(timeout=120.0)
    vkvm = daemon.connect(timeout=60.0)
    answer = vkvm.call(vkvm_client.hello(omblar_daemon.VKVM_UID))
    host_uid = answer.vdc_response_hello.kVUID
    request = vkvm_client.frame(vkvm_client.pack(vkvm_client.get_property(
        host_uid, {"name": None, "model": None, "modelVersion": None}, message_id=7)))
    sock = vkvm.sock
    sock.setblocking(True)
    sock.sendall(request)
    reply = pb.Message.FromString(receive_frame(sock))
    assert reply.type == pb.VDC_RESPONSE_GET_PROPERTY, reply
    return sock, request, len(reply.SerializeToString())


def count_syscalls(target, request, count):
    """System calls of the target's process per round trip, by name (strace -c over count round trips)."""
    with tempfile.NamedTemporaryFile(prefix="api_roundtrip_strace_", suffix=".txt") as out:
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out.name, "-p", str(target.pid)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + STRACE_ATTACH_TIMEOUT
        line = b""
        while b"attached" not in line:
            line = tracer.stderr.readline()
            if not line or time.monotonic() > deadline:
                tracer.kill()
                raise RuntimeError("strace did not attach to %d: %r" % (target.pid, line))
        target.run_block(request, count, record=False)
        tracer.send_signal(signal.SIGINT)
        tracer.communicate(timeout=30)
        calls = {}
        with open(out.name) as report:
            for row in report:
                fields = row.split()
                # % time, seconds, usecs/call, calls, [errors], syscall
                if len(fields) >= 5 and fields[3].isdigit() and not row.startswith("100.00"):
                    calls[fields[-1]] = int(fields[3])
    return {name: n / count for name, n in calls.items() if name != "total"}


def print_syscalls(target, per_request):
    total = sum(per_request.values())
    detail = ", ".join("%s %.2f" % (name, n) for name, n in sorted(per_request.items(), key=lambda i: -i[1])
                       if n >= 0.005)
    print("%-26s %5.2f system calls per round trip: %s" % (target.name, total, detail))


# ---- timing

def run_timing(args, cpu, builds, omblar_daemon, pb, vkvm_client):
    daemons = []
    try:
        targets = []
        request = None
        reply_size = None
        for label, build_dir in builds:
            daemon = make_daemon(omblar_daemon, omblar_path(build_dir))
            daemons.append(daemon)
            daemon.start()
            sock, request, size = open_session(daemon, omblar_daemon, pb, vkvm_client)
            pin(daemon.process.pid, cpu)
            if reply_size is not None and size != reply_size:
                raise RuntimeError("the builds answer with different sizes: %d and %d" % (reply_size, size))
            reply_size = size
            targets.append(Target("omblar getProperty" + label, sock, daemon.process.pid))

        echo = subprocess.Popen(["taskset", "-c", str(cpu), os.path.join(builds[0][1], "bench", "frame_echo"),
                                 str(reply_size)], stdout=subprocess.PIPE)
        try:
            port = int(echo.stdout.readline())
            with socket.create_connection(("127.0.0.1", port)) as echo_sock:
                echo_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                echo_target = Target("C frame echo", echo_sock, echo.pid)
                targets.append(echo_target)
                for target in targets:
                    target.run_block(request, args.block, record=False)   # warm up
                block_ratios = {target.name: [] for target in targets[:-1]}
                blocks = max(1, args.requests // args.block)
                for block in range(blocks):
                    # every server goes first and last in turn
                    shift = block % len(targets)
                    order = targets[shift:] + targets[:shift]
                    if block // len(targets) % 2:
                        order.reverse()
                    medians = {}
                    for target in order:
                        medians[target.name] = percentile(sorted(target.run_block(request, args.block)), 0.5)
                    for target in targets[:-1]:
                        block_ratios[target.name].append(medians[target.name] / medians[echo_target.name])
                syscalls = {}
                if args.syscalls:
                    for target in targets:
                        syscalls[target.name] = count_syscalls(target, request, args.syscalls)
        finally:
            echo.kill()
            echo.wait()
    finally:
        for daemon in daemons:
            daemon.close()

    print("getProperty on one connection, all pinned to CPU %d: request frame %d bytes, answer frame %d bytes,"
          % (cpu, len(request), reply_size + 2))
    print("%d blocks of %d round trips per server, interleaved" % (blocks, args.block))
    p50s = {target.name: summary(target) for target in targets}
    met = True
    for index, target in enumerate(targets[:-1]):
        ratio = p50s[target.name] / p50s[echo_target.name]
        cpu_ratio = target.cpu_per_request() / echo_target.cpu_per_request()
        ratios = sorted(block_ratios[target.name])
        print("%s / echo: p50 %.2f (per block: min %.2f, median %.2f, max %.2f), server CPU %.2f"
              % (target.name, ratio, ratios[0], percentile(ratios, 0.5), ratios[-1], cpu_ratio))
        if index == 0:
            met = ratio <= GOAL_P50_RATIO and cpu_ratio <= GOAL_CPU_RATIO
    print("goals: p50 at most %.1f times the echo's, server CPU at most %.1f times" % (GOAL_P50_RATIO,
                                                                                      GOAL_CPU_RATIO))
    for target in targets:
        if target.name in syscalls:
            print_syscalls(target, syscalls[target.name])
    return 0 if met else 1


# ---- round trips while devices push

def pushing_gateway_config(path):
    """Four appliances in the middle of programs that run for hours: every tick changes their state."""
    appliances = [{"uid": "0002%08d" % i, "type": kind, "state": {"Status": 5, "RemainingTime": [99, 0]}}
                  for i, kind in enumerate(PUSHING_KINDS)]
    with open(path, "w") as f:
        json.dump({"info": "XGW3000 bench", "appliances": appliances}, f)


class DoorToggler:
    """Opens the appliances' doors in the gateway's state for one 2 s period, closes them for the next: a
    daemon that polls every 2 s then sees a change at every poll."""

    PERIOD = 2.0

    def __init__(self, gateway):
        self.gateway = gateway
        self.uids = gateway.uids()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def run(self):
        shown = None
        while not self.stop.wait(0.05):
            door_open = int(time.monotonic() / self.PERIOD) % 2 == 1
            if door_open == shown:
                continue
            for uid in self.uids:
                self.gateway.set_state(uid, {"SignalDoor": door_open})
            shown = door_open


def other_cpu(cpu):
    """An allowed CPU other than the given one (the given one when it is the only one)."""
    others = sorted(os.sched_getaffinity(0) - {cpu})
    return others[0] if others else cpu


class PollingTarget:
    """One daemon with an appliance session: the gateway vDC it asks and the round trips measured."""

    def __init__(self, name, daemon, session, vdc):
        self.name = name
        self.daemon = daemon
        self.session = session
        self.vdc = vdc
        self.latencies = []
        self.pushes = 0

    def ask(self, get_property, record=True):
        started = time.perf_counter()
        self.session.vkvm.call(get_property(self.vdc, {"name": None}), timeout=30.0)
        elapsed = time.perf_counter() - started
        if record:
            self.latencies.append(elapsed)
        self.take_passed_over(record)

    def take_passed_over(self, record=True):
        """Handles the pushes that arrived before the answers (the vDC's calls would be answered too)."""
        held = self.session.vkvm.held
        before = len(self.session.pushes)
        while held:
            self.session.handle(held.popleft())
        if record:
            self.pushes += len(self.session.pushes) - before
        self.session.pushes.clear()


def start_polling_target(label, build_dir, work, gateway, omblar_daemon, cpu):
    from omblar_gateway import ApplianceSession, appliance_kvuid
    daemon = make_daemon(omblar_daemon, omblar_path(build_dir),
                         args=["--miele", "auto", "--configdir", work, "--loglevel", "3"])
    daemon.start()
    try:
        daemon.wait_serving(timeout=120.0)
        pin(daemon.process.pid, cpu)
        session = ApplianceSession(daemon.connect(timeout=60.0))
        session.set_gateway_address(gateway.address)
        session.wait_announced([appliance_kvuid(uid) for uid in gateway.uids()], timeout=120.0)
        return PollingTarget("omblar getProperty" + label, daemon, session, session.wait_vdc())
    except BaseException:
        daemon.close()
        raise


def run_push_while_polling(args, cpu, builds, omblar_daemon, vkvm_client):
    from omblar_gateway import FakeGatewayProcess, write_model_files
    gateway_cpu = other_cpu(cpu)
    os.sched_setaffinity(0, {cpu})
    work = tempfile.mkdtemp(prefix="api_roundtrip_push_")
    targets = []
    try:
        config = os.path.join(work, "gateway.json")
        pushing_gateway_config(config)
        with FakeGatewayProcess(["--config", config, "--tick", "1", "--keep-alive"]) as gateway:
            pin(gateway.process.pid, gateway_cpu)
            write_model_files(work, gateway.tech_types())
            for label, build_dir in builds:
                targets.append(start_polling_target(label, build_dir, work, gateway, omblar_daemon, cpu))
            with DoorToggler(gateway):
                measure_push_while_polling(targets, args.push_while_polling, vkvm_client.get_property)
            for target in targets:
                target.daemon.check_running()
    finally:
        for target in targets:
            target.daemon.close()
        shutil.rmtree(work, ignore_errors=True)

    print("getProperty of the gateway vDC every %.0f ms for %.0f s while %d appliances push (each polled every "
          "2 s); daemons and client pinned to CPU %d, the fake gateway to CPU %d"
          % (POLL_INTERVAL * 1000, args.push_while_polling, len(PUSHING_KINDS), cpu, gateway_cpu))
    if len(targets) > 1:
        print("the daemons run at once; every 20 ms each is asked in turn, the first one alternating")
    met = True
    for target in targets:
        ordered = sorted(target.latencies)
        slow = sum(1 for t in ordered if t > SLOW_ROUND_TRIP)
        print("%-26s %6d round trips   p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms   over %.0f ms: %d   "
              "pushes received: %d"
              % (target.name, len(ordered), percentile(ordered, 0.5) * 1e3, percentile(ordered, 0.99) * 1e3,
                 ordered[-1] * 1e3, SLOW_ROUND_TRIP * 1e3, slow, target.pushes))
        if target is targets[0]:
            met = slow == 0
    print("goal (%s): no round trip over %.0f ms: %s" % (targets[0].name, SLOW_ROUND_TRIP * 1e3,
                                                        "met" if met else "NOT met"))
    return 0 if met else 1


def measure_push_while_polling(targets, seconds, get_property):
    # settle: every appliance polled and pushed a few times, the daemons asked as they will be
    settle_end = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < settle_end:
        for target in targets:
            target.ask(get_property, record=False)
        time.sleep(POLL_INTERVAL)
    started = time.monotonic()
    next_cycle = started
    cycle = 0
    while next_cycle - started < seconds:
        order = targets if cycle % 2 == 0 else targets[::-1]
        for target in order:
            target.ask(get_property)
        cycle += 1
        next_cycle += POLL_INTERVAL
        # a cycle that took longer than the interval is followed by the next one at once
        delay = next_cycle - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_cycle = time.monotonic()


# ---- instruction counts

ALLOCATOR_FUNCTIONS = ("malloc", "calloc", "realloc", "free")


def callgrind_calls(out_file, names=ALLOCATOR_FUNCTIONS):
    """Calls of the named functions, from every caller, in a callgrind output (names compressed to ids)."""
    names_by_id = {}
    totals = dict.fromkeys(names, 0)
    callee = None
    with open(out_file) as report:
        for line in report:
            if line.startswith(("fn=", "cfn=")):
                key, rest = line.rstrip("\n").split("=", 1)
                match = re.match(r"\((\d+)\)(?: (.*))?$", rest)
                if match:
                    if match.group(2):
                        names_by_id[match.group(1)] = match.group(2)
                    name = names_by_id.get(match.group(1))
                else:
                    name = rest
                if key == "cfn":
                    callee = name
            elif line.startswith("calls="):
                if callee in totals:
                    totals[callee] += int(line.split("=", 1)[1].split()[0])
                callee = None
    return totals


def callgrind_instructions(label, build_dir, round_trips, omblar_daemon, pb, vkvm_client, keep_dir=None):
    """Instructions omblar executes from start to end with the given number of extra round trips, and the
    calls of the allocator functions."""
    with tempfile.TemporaryDirectory(prefix="api_roundtrip_callgrind_") as workdir:
        out_file = os.path.join(keep_dir or workdir, "callgrind.out.%s%d" % (label.strip(" ()"), round_trips))
        daemon = make_daemon(omblar_daemon, omblar_path(build_dir),
                             ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file])
        try:
            daemon.start()
            sock, request, _ = open_session(daemon, omblar_daemon, pb, vkvm_client)
            for _ in range(round_trips):
                sock.sendall(request)
                receive_frame(sock)
            daemon.terminate(timeout=120.0)   # callgrind writes its counts as the process ends
        finally:
            daemon.close()
        with open(out_file) as report:
            for line in report:
                match = re.match(r"(?:summary|totals): (\d+)", line)
                if match:
                    return int(match.group(1)), callgrind_calls(out_file)
    raise RuntimeError("no totals in the callgrind output of %s" % build_dir)


def run_callgrind(args, builds, omblar_daemon, pb, vkvm_client):
    for label, build_dir in builds:
        without, calls_without = callgrind_instructions(label, build_dir, 0, omblar_daemon, pb, vkvm_client,
                                                        args.keep_callgrind)
        with_round_trips, calls_with = callgrind_instructions(label, build_dir, args.callgrind, omblar_daemon, pb,
                                                              vkvm_client, args.keep_callgrind)
        print("omblar%-14s %8.0f instructions per getProperty round trip (%d round trips: %d, none: %d)"
              % (label, (with_round_trips - without) / args.callgrind, args.callgrind, with_round_trips, without))
        per_round_trip = {name: (calls_with[name] - calls_without[name]) / args.callgrind
                          for name in ALLOCATOR_FUNCTIONS}
        print("omblar%-14s %8.1f allocations per getProperty round trip (%s)"
              % (label, sum(per_round_trip[name] for name in ALLOCATOR_FUNCTIONS if name != "free"),
                 ", ".join("%s %.1f" % item for item in per_round_trip.items())))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--old-build-dir", default=None, help="a second build whose omblar is measured alongside")
    parser.add_argument("--requests", type=int, default=20000, help="measured round trips per server")
    parser.add_argument("--block", type=int, default=1000, help="round trips per block")
    parser.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: the highest allowed)")
    parser.add_argument("--syscalls", type=int, default=0, metavar="N",
                        help="count system calls per round trip over N more round trips (strace)")
    parser.add_argument("--callgrind", type=int, default=0, metavar="N",
                        help="instructions per round trip under callgrind, over N round trips, instead of timing")
    parser.add_argument("--keep-callgrind", default=None, metavar="DIR",
                        help="keep the callgrind outputs of both runs in DIR (callgrind_annotate)")
    parser.add_argument("--push-while-polling", type=float, default=0, metavar="SECONDS",
                        help="getProperty every 20 ms for SECONDS while four appliances push, instead of the "
                             "round trip timing")
    args = parser.parse_args()
    builds = [("", os.path.abspath(args.build_dir))]
    if args.old_build_dir:
        builds[0] = (" (new)", builds[0][1])
        builds.append((" (old)", os.path.abspath(args.old_build_dir)))
    omblar_daemon = setup_paths(builds[0][1])
    import vdcapi_pb2 as pb
    import vkvm_client

    if args.callgrind:
        return run_callgrind(args, builds, omblar_daemon, pb, vkvm_client)
    cpu = default_cpu() if args.cpu is None else args.cpu
    if args.push_while_polling:
        return run_push_while_polling(args, cpu, builds, omblar_daemon, vkvm_client)
    os.sched_setaffinity(0, {cpu})
    return run_timing(args, cpu, builds, omblar_daemon, pb, vkvm_client)


if __name__ == "__main__":
    sys.exit(main())
