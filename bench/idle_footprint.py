#!/usr/bin/python3
"""Resident memory, CPU time and wake-ups of an idle omblar (or brezzan without its cloud vDC).

    bench/idle_footprint.py [--build-dir build] [--seconds 60] [--daemon omblar|brezzan] [--discovery]

Starts the daemon from the build directory (use a release build) with a temporary data directory on a
free port, opens a vkVM session, then leaves it idle and reads /proc/PID/status (VmRSS, VmHWM),
/proc/PID/smaps_rollup (Pss, Private_Dirty), the user and system CPU ticks of /proc/PID/stat and the
voluntary context switches of all its threads (/proc/PID/task/*/status) at the start and the end of the
idle period. Each voluntary context switch is one wake-up of a thread that slept. Goals: a resident
set under 8 MiB, Private_Dirty under 2.5 MiB, and under one wake-up a second on average (the host's
periodic task every 5 seconds is the daemon's own work and counts). At the end it lists where the
resident pages lie (/proc/PID/smaps, summed per mapped file, anonymous memory apart): most of them are
pages of shared libraries.

Without --discovery the daemon runs with "--nodiscovery" (its DNS-SD client still starts and, without
a reachable avahi-daemon, retries every 30 seconds). With --discovery (needs root) the script runs
itself inside tests/support/avahi_env.sh, a network namespace of its own with a private avahi-daemon,
and the daemon publishes itself there.
"""
import argparse
import glob
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

RSS_GOAL_KIB = 8 * 1024
PRIVATE_DIRTY_GOAL_KIB = 2560
WAKEUP_GOAL_PER_SECOND = 1.0
MAPPINGS_SHOWN = 8
AVAHI_ENV = os.path.join(ROOT, "tests", "support", "avahi_env.sh")


def setup_paths(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    import brezzan_daemon
    omblar_daemon.OMBLAR = os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")
    brezzan_daemon.BREZZAN = os.path.join(build_dir, "connectors", "weather-cloud", "brezzan")
    return omblar_daemon, brezzan_daemon


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def rollup_kib(pid, field):
    """A field of /proc/PID/smaps_rollup in KiB (Pss, Private_Dirty, ...); -1 when missing."""
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def voluntary_switches(pid):
    """Voluntary context switches of the process's threads alive now, and their number. A thread that
    ended in between takes its count with it."""
    total = 0
    threads = 0
    for task in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(task) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
                        threads += 1
        except OSError:
            pass   # the thread ended meanwhile
    return total, threads


def resident_by_mapping(pid, field="Rss"):
    """KiB of a field of /proc/PID/smaps (resident by default) per mapped file's name (or "[heap]",
    "[stack]", "[anon]"), largest first."""
    resident = {}
    name = None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):   # a mapping's header line
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
            elif fields[0] == field + ":":
                resident[name] = resident.get(name, 0) + int(fields[1])
    return sorted(resident.items(), key=lambda item: -item[1])


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        # the command name may hold blanks: fields count from behind its closing parenthesis
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])   # utime, stime


class Sample:
    """What the idle period is measured by, read at one moment."""

    def __init__(self, pid):
        self.time = time.monotonic()
        self.rss = status_kib(pid, "VmRSS")
        self.user, self.system = cpu_ticks(pid)
        self.switches, self.threads = voluntary_switches(pid)


def print_memory_and_wakeups(pid, start, end):
    """Prints the common lines of the footprint scripts; the exit code of their goals (RSS excepted)."""
    seconds = end.time - start.time
    ticks_per_second = os.sysconf("SC_CLK_TCK")
    cpu = ((end.user - start.user) + (end.system - start.system)) / ticks_per_second
    private_dirty = rollup_kib(pid, "Private_Dirty")
    pss = rollup_kib(pid, "Pss")
    wakeups = (end.switches - start.switches) / seconds
    print("  VmRSS  start %6d KiB   end %6d KiB   peak (VmHWM) %6d KiB   goal < %d KiB"
          % (start.rss, end.rss, status_kib(pid, "VmHWM"), RSS_GOAL_KIB))
    print("  Pss %6d KiB   Private_Dirty %6d KiB (goal < %d KiB)   at the end (smaps_rollup)"
          % (pss, private_dirty, PRIVATE_DIRTY_GOAL_KIB))
    print("  CPU    user %.2f s   system %.2f s   together %.2f s = %.3f %% of one core"
          % ((end.user - start.user) / ticks_per_second, (end.system - start.system) / ticks_per_second,
             cpu, 100.0 * cpu / seconds))
    print("  wake-ups  %d voluntary context switches in %.0f s = %.2f per second (goal < %.0f), %d thread(s)"
          % (end.switches - start.switches, seconds, wakeups, WAKEUP_GOAL_PER_SECOND, end.threads))
    return 0 if private_dirty < PRIVATE_DIRTY_GOAL_KIB and wakeups < WAKEUP_GOAL_PER_SECOND else 1


def print_mappings(pid, rss):
    anonymous = status_kib(pid, "RssAnon")
    mappings = resident_by_mapping(pid)
    print("  resident at the end: %d KiB anonymous (heap, stacks, relocated and written data), %d KiB of files"
          % (anonymous, rss - anonymous))
    shown = mappings[:MAPPINGS_SHOWN]
    print("  largest: " + ", ".join("%s %d" % item for item in shown))
    print("  %d further mappings: %d KiB" % (len(mappings) - len(shown), sum(kib for _, kib in mappings[len(shown):])))
    dirty = [item for item in resident_by_mapping(pid, "Private_Dirty") if item[1] > 0]
    shown = dirty[:MAPPINGS_SHOWN]
    print("  Private_Dirty largest: " + ", ".join("%s %d" % item for item in shown))
    print("  %d further mappings: %d KiB" % (len(dirty) - len(shown), sum(kib for _, kib in dirty[len(shown):])))


def measure(build_dir, seconds, daemon_name, discovery):
    omblar_daemon, brezzan_daemon = setup_paths(build_dir)
    from vkvm_client import hello

    args = []
    if discovery:
        # the namespace has the loopback only: the host counts it as its network connection
        args = ["--ifnameforconn", "lo"]
    daemon_class = omblar_daemon.OmblarDaemon if daemon_name == "omblar" else brezzan_daemon.BrezzanDaemon
    with daemon_class(args, discovery=discovery) as daemon:
        daemon.wait_serving()
        vkvm = daemon.connect()
        vkvm.call(hello(omblar_daemon.VKVM_UID))
        pid = daemon.process.pid
        # the first periodic save, and the DNS-SD client's start 8 s after the initialisation (and its
        # publication), lie behind us after ten seconds
        time.sleep(10)
        start = Sample(pid)
        time.sleep(seconds)
        end = Sample(pid)
        print("idle %s%s with a vkVM session, %.0f s:"
              % (daemon_name, " publishing by DNS-SD" if discovery else " (--nodiscovery)", end.time - start.time))
        result = print_memory_and_wakeups(pid, start, end)
        print_mappings(pid, end.rss)
        if discovery:
            published = "discovery: successfully published services" in daemon.stdout()
            print("  DNS-SD: %s" % ("published" if published else "NOT published"))
            if not published:
                result = 1
        daemon.check_running()
    return result if end.rss < RSS_GOAL_KIB else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--daemon", choices=("omblar", "brezzan"), default="omblar")
    parser.add_argument("--discovery", action="store_true", help="publish by DNS-SD (needs root)")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    if args.discovery and not args.inner:
        return subprocess.call([AVAHI_ENV, "--", sys.executable, os.path.abspath(__file__), "--inner", "--discovery",
                                "--build-dir", build_dir, "--seconds", str(args.seconds), "--daemon", args.daemon])
    return measure(build_dir, args.seconds, args.daemon, args.discovery)


if __name__ == "__main__":
    sys.exit(main())
