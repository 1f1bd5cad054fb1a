#!/usr/bin/python3
"""CPU share and resident memory of omblar polling 50 appliances every 2 seconds.

    bench/appliance_polling.py [--build-dir build] [--appliances 50] [--seconds 120] [--state-document FILE]

Starts the fake gateway (tests/support/fake_gateway.py) with that many appliances (washers,
dishwashers, wine fridges and cooker hoods in turn, two of them running a program whose clock moves one
minute per second, so that states change and are pushed), then omblar from the build directory (use a
release build) with a vkVM session, points it at the gateway through "mieleHostIp" and waits until
every appliance is announced. Over the measuring period it reads the user and system CPU ticks of
/proc/PID/stat, VmRSS / VmHWM of /proc/PID/status and Pss / Private_Dirty of /proc/PID/smaps_rollup,
counts the gateway's state requests and the pushes received, and takes the period between two polls
of the same appliance from the times the gateway received them. Goals: under 0.5 % of one core,
under 0.1 ms of CPU per poll, no new TCP connection to the gateway while measured (the polls and
commands share one kept connection; the enumeration at the start has a client of its own), under 12 MiB
resident; every appliance polled every 2 s, with a median period of at most 2.1 s.

--state-document answers every state poll of every appliance with that file's text instead of the
appliance's own state, e.g. the costliest state document the gateway's bound takes, as
`build/bench/json_answer_bench --write-shapes DIR` writes it (DIR/gateway_state_document_weight_bound.json).
The CPU goals then do not apply: every poll parses the document. Meanwhile the vkVM session asks
getProperty of the vDC every 50 ms: the longest round trip and those over 100 ms show how long the main
loop stalls; goal: every round trip within 0.1 s. (Without the document nothing asks: the CPU figures
are the polls' alone.)
"""
import argparse
import json
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

from idle_footprint import cpu_ticks, rollup_kib, status_kib  # noqa: E402

CPU_GOAL_PERCENT = 0.5
CPU_PER_POLL_GOAL_MS = 0.1
RSS_GOAL_KIB = 12 * 1024
PROBE_INTERVAL = 0.05
ROUND_TRIP_GOAL = 0.1
POLL_INTERVAL = 2.0
MEDIAN_PERIOD_GOAL = 2.1
KINDS = ("washer", "dishwasher", "winefridge", "hood")


def setup_paths(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    omblar_daemon.OMBLAR = os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")
    return omblar_daemon


def poll_periods(polls):
    """Seconds between consecutive polls of the same state resource, over all appliances, sorted."""
    times = {}
    for request in polls:
        times.setdefault(request["path"], []).append(request["time"])
    periods = []
    for stamps in times.values():
        stamps.sort()
        periods += [later - earlier for earlier, later in zip(stamps, stamps[1:])]
    return sorted(periods)


def percentile(values, fraction):
    return values[min(len(values) - 1, int(fraction * len(values)))] if values else float("nan")


def gateway_config(path, count):
    appliances = []
    for i in range(count):
        appliance = {"uid": "0001%08d" % i, "type": KINDS[i % len(KINDS)]}
        if i in (0, 1):
            appliance["state"] = {"Status": 5, "RemainingTime": [1, 30]}
        appliances.append(appliance)
    with open(path, "w") as f:
        json.dump({"info": "XGW3000 bench", "appliances": appliances}, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--appliances", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=120.0)
    parser.add_argument("--state-document", help="a file whose text answers every state poll")
    args = parser.parse_args()
    omblar_daemon = setup_paths(os.path.abspath(args.build_dir))
    work = tempfile.mkdtemp(prefix="omblar_bench_")
    try:
        return measure(args, omblar_daemon, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(args, omblar_daemon, work):
    from omblar_gateway import ApplianceSession, FakeGatewayProcess, appliance_kvuid, write_model_files
    from vkvm_client import get_property
    config = os.path.join(work, "gateway.json")
    gateway_config(config, args.appliances)
    with FakeGatewayProcess(["--config", config, "--tick", "1", "--keep-alive"]) as gateway:
        write_model_files(work, gateway.tech_types())
        uids = gateway.uids()
        with omblar_daemon.OmblarDaemon(["--miele", "auto", "--configdir", work, "--loglevel", "3"]) as daemon:
            daemon.wait_serving()
            session = ApplianceSession(daemon.connect())
            session.set_gateway_address(gateway.address)
            session.wait_announced([appliance_kvuid(uid) for uid in uids], timeout=120.0)
            if args.state_document:
                with open(args.state_document, encoding="utf-8") as f:
                    gateway.add_fault({"kind": "body", "body": f.read(), "path": "/state/$", "method": "GET"})
            vdc = session.wait_vdc()
            # settle: the first polls of every appliance, their first pushes
            end_settle = time.monotonic() + 10.0
            while time.monotonic() < end_settle:
                session.pump(timeout=0.2)
            pid = daemon.process.pid
            hz = os.sysconf("SC_CLK_TCK")
            gateway.reset()
            session.take_pushes()
            ticks_before = sum(cpu_ticks(pid))
            private_dirty_before = rollup_kib(pid, "Private_Dirty")
            started = time.monotonic()
            round_trips = []
            while time.monotonic() - started < args.seconds:
                if not args.state_document:
                    session.pump(timeout=0.2)
                    continue
                # acknowledged at once: a delayed acknowledgement would add 40 ms that are no stall
                session.vkvm.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
                asked = time.monotonic()
                session.vkvm.call(get_property(vdc, {"name": None}), timeout=30.0)
                round_trips.append(time.monotonic() - asked)
                session.pump(timeout=PROBE_INTERVAL)
            elapsed = time.monotonic() - started
            ticks = sum(cpu_ticks(pid)) - ticks_before
            rss = status_kib(pid, "VmRSS")
            hwm = status_kib(pid, "VmHWM")
            pss = rollup_kib(pid, "Pss")
            private_dirty = rollup_kib(pid, "Private_Dirty")
            state_polls = [r for r in gateway.requests() if r["method"] == "GET" and r["path"].endswith("/state/")]
            polls = len(state_polls)
            periods = poll_periods(state_polls)
            pushes = len(session.take_pushes())
            stats = gateway.control("GET", "/stats")
            daemon.check_running()
    cpu_percent = 100.0 * ticks / hz / elapsed
    print("appliances            %d" % args.appliances)
    print("measured              %.0f s" % elapsed)
    print("state polls           %d (%.1f per appliance and 2 s)" % (polls, polls / args.appliances / (elapsed / 2)))
    print("pushes received       %d" % pushes)
    print("TCP connections       %d accepted by the gateway while measured (%d since it started)"
          % (stats["connections"], stats["connectionsTotal"]))
    cpu_per_poll_ms = 1000.0 * ticks / hz / polls if polls else float("inf")
    print("CPU                   %.2f %% of one core (%d ticks of 1/%d s), %.3f ms per poll"
          % (cpu_percent, ticks, hz, cpu_per_poll_ms))
    print("poll period           median %.3f s, 90 %% %.3f s, longest %.3f s (%d periods)"
          % (percentile(periods, 0.5), percentile(periods, 0.9), periods[-1] if periods else float("nan"),
             len(periods)))
    round_trips.sort()
    slow = sum(1 for t in round_trips if t > ROUND_TRIP_GOAL)
    if round_trips:
        print("getProperty           %d round trips: median %.1f ms, 99 %% %.1f ms, longest %.1f ms, %d over %.0f ms"
              % (len(round_trips), 1000 * percentile(round_trips, 0.5), 1000 * percentile(round_trips, 0.99),
                 1000 * round_trips[-1], slow, 1000 * ROUND_TRIP_GOAL))
    print("VmRSS / VmHWM         %d / %d KiB" % (rss, hwm))
    print("Pss / Private_Dirty   %d / %d KiB (Private_Dirty %d KiB when the measuring began)"
          % (pss, private_dirty, private_dirty_before))
    rate_met = (polls / args.appliances / (elapsed / POLL_INTERVAL) >= 0.95 and periods
                and percentile(periods, 0.5) <= MEDIAN_PERIOD_GOAL and slow == 0)
    round_trip_goal = (", every round trip within %.0f ms" % (1000 * ROUND_TRIP_GOAL)) if round_trips else ""
    print("goal (every appliance every %.0f s, median period <= %.1f s%s): %s"
          % (POLL_INTERVAL, MEDIAN_PERIOD_GOAL, round_trip_goal, "met" if rate_met else "NOT met"))
    if args.state_document:
        return 0 if rate_met else 1
    met = (cpu_percent < CPU_GOAL_PERCENT and cpu_per_poll_ms < CPU_PER_POLL_GOAL_MS
           and stats["connections"] == 0 and rss < RSS_GOAL_KIB)
    print("goal (< %.1f %% CPU, < %.1f ms per poll, no new connection, < %d KiB): %s"
          % (CPU_GOAL_PERCENT, CPU_PER_POLL_GOAL_MS, RSS_GOAL_KIB, "met" if met else "NOT met"))
    return 0 if met and rate_met else 1


if __name__ == "__main__":
    sys.exit(main())
