#!/usr/bin/python3
"""Resident memory and CPU time of an idle omblar.

    bench/idle_footprint.py [--build-dir build] [--seconds 60]

Starts omblar from the build directory (use a release build) with a temporary data directory on a free
port, opens a vkVM session, then leaves it idle and reads /proc/PID/status (VmRSS, VmHWM) and the user
and system CPU ticks of /proc/PID/stat at the start and the end of the idle period. The goal is a
resident set under 8 MiB. At the end it lists where the resident pages lie (/proc/PID/smaps, summed
per mapped file, anonymous memory apart): most of them are pages of shared libraries.
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

RSS_GOAL_KIB = 8 * 1024
MAPPINGS_SHOWN = 8


def setup_paths(build_dir):
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    omblar_daemon.OMBLAR = os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")
    return omblar_daemon


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def resident_by_mapping(pid):
    """Resident KiB per mapped file's name (or "[heap]", "[stack]", "[anon]"), largest first."""
    resident = {}
    name = None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):   # a mapping's header line
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
            elif fields[0] == "Rss:":
                resident[name] = resident.get(name, 0) + int(fields[1])
    return sorted(resident.items(), key=lambda item: -item[1])


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        # the command name may hold blanks: fields count from behind its closing parenthesis
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])   # utime, stime


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    omblar_daemon = setup_paths(os.path.abspath(args.build_dir))
    from vkvm_client import hello

    ticks_per_second = os.sysconf("SC_CLK_TCK")
    with omblar_daemon.OmblarDaemon() as daemon:
        daemon.wait_serving()
        vkvm = daemon.connect()
        vkvm.call(hello(omblar_daemon.VKVM_UID))
        pid = daemon.process.pid
        # the first periodic save, and the DNS-SD client's start 8 s after the initialisation, lie
        # behind us after ten seconds
        time.sleep(10)
        rss_start, (user_start, system_start) = status_kib(pid, "VmRSS"), cpu_ticks(pid)
        time.sleep(args.seconds)
        rss_end, (user_end, system_end) = status_kib(pid, "VmRSS"), cpu_ticks(pid)
        peak = status_kib(pid, "VmHWM")
        anonymous = status_kib(pid, "RssAnon")
        mappings = resident_by_mapping(pid)
        daemon.check_running()

    cpu = ((user_end - user_start) + (system_end - system_start)) / ticks_per_second
    print("idle omblar with a vkVM session, %.0f s:" % args.seconds)
    print("  VmRSS  start %6d KiB   end %6d KiB   peak (VmHWM) %6d KiB   goal < %d KiB"
          % (rss_start, rss_end, peak, RSS_GOAL_KIB))
    print("  CPU    user %.2f s   system %.2f s   together %.2f s = %.3f %% of one core"
          % ((user_end - user_start) / ticks_per_second, (system_end - system_start) / ticks_per_second,
             cpu, 100.0 * cpu / args.seconds))
    print("  resident at the end: %d KiB anonymous (heap, stacks, relocated and written data), %d KiB of files"
          % (anonymous, rss_end - anonymous))
    shown = mappings[:MAPPINGS_SHOWN]
    print("  largest: " + ", ".join("%s %d" % item for item in shown))
    print("  %d further mappings: %d KiB" % (len(mappings) - len(shown), sum(kib for _, kib in mappings[len(shown):])))
    return 0 if rss_end < RSS_GOAL_KIB else 1


if __name__ == "__main__":
    sys.exit(main())
