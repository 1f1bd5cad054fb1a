#!/usr/bin/python3
"""Resident memory and CPU share of brezzan idle between polls, with the full fixture account.

    bench/brezzan_idle_footprint.py [--build-dir build] [--seconds 120]     (as root)

Runs inside tests/support/weather_cloud_env.sh, where the fake weather cloud answers as
api.netatmo.com with the fixture documents (one station with five modules, of which brezzan presents
the outdoor and the two indoor ones, and three coaches). Starts brezzan "--netatmo-v2" from the build
directory (use a release build) with a temporary data directory, opens a vkVM session, authenticates,
waits until the seven devices are announced and the first poll (30 s after the scan) has pushed its
values, then leaves it idle (the next poll is 600 s later) and reads /proc/PID/status (VmRSS, VmHWM)
and the CPU ticks of /proc/PID/stat at the start and the end of the idle period. Goal: a resident set
under 8 MiB, like omblar. At the end it lists where the resident pages lie.
"""
import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

from idle_footprint import MAPPINGS_SHOWN, RSS_GOAL_KIB, cpu_ticks, resident_by_mapping, status_kib  # noqa: E402

DEVICE_COUNT = 7
SETTLE_TIMEOUT = 90.0


def measure(build_dir, seconds):
    import brezzan_daemon
    brezzan_daemon.BREZZAN = os.path.join(build_dir, "connectors", "weather-cloud", "brezzan")
    from brezzan_e2e_test import Session, auth_data
    import unittest

    checker = unittest.TestCase()
    ticks_per_second = os.sysconf("SC_CLK_TCK")
    with brezzan_daemon.BrezzanDaemon(["--netatmo-v2"]) as daemon:
        daemon.wait_serving()
        session = Session(checker, daemon)
        status = session.method(session.vdc_uid, "authenticate", {"authData": auth_data()})
        checker.assertEqual(status.code, 0, status)
        session.wait_for(lambda: len(session.devices) >= DEVICE_COUNT, SETTLE_TIMEOUT, "device announcements")
        session.wait_for(lambda: session.sensor_values("SensorTemperature"), SETTLE_TIMEOUT, "first poll")
        pid = daemon.process.pid
        # the pushes of the first poll and the host's periodic save lie behind us after a few seconds
        end = time.monotonic() + 5
        while time.monotonic() < end:
            session.pump(0.5)
        rss_start, (user_start, system_start) = status_kib(pid, "VmRSS"), cpu_ticks(pid)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            session.pump(min(1.0, max(0.0, end - time.monotonic())))
        rss_end, (user_end, system_end) = status_kib(pid, "VmRSS"), cpu_ticks(pid)
        peak = status_kib(pid, "VmHWM")
        anonymous = status_kib(pid, "RssAnon")
        mappings = resident_by_mapping(pid)
        daemon.check_running()

    cpu = ((user_end - user_start) + (system_end - system_start)) / ticks_per_second
    print("idle brezzan with the fixture account (%d devices) and a vkVM session, %.0f s between polls:"
          % (DEVICE_COUNT, seconds))
    print("  VmRSS  start %6d KiB   end %6d KiB   peak (VmHWM) %6d KiB   goal < %d KiB"
          % (rss_start, rss_end, peak, RSS_GOAL_KIB))
    print("  CPU    user %.2f s   system %.2f s   together %.2f s = %.3f %% of one core"
          % ((user_end - user_start) / ticks_per_second, (system_end - system_start) / ticks_per_second,
             cpu, 100.0 * cpu / seconds))
    print("  resident at the end: %d KiB anonymous, %d KiB of files" % (anonymous, rss_end - anonymous))
    shown = mappings[:MAPPINGS_SHOWN]
    print("  largest: " + ", ".join("%s %d" % item for item in shown))
    print("  %d further mappings: %d KiB" % (len(mappings) - len(shown), sum(kib for _, kib in mappings[len(shown):])))
    return 0 if rss_end < RSS_GOAL_KIB else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=120.0)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    if args.inner:
        return measure(build_dir, args.seconds)
    from brezzan_daemon import fresh_fixture_dir, run_in_cloud_env
    fixtures = fresh_fixture_dir()
    try:
        return run_in_cloud_env([sys.executable, os.path.abspath(__file__), "--inner", "--build-dir", build_dir,
                                 "--seconds", str(args.seconds)], ["--data-dir", fixtures])
    finally:
        shutil.rmtree(fixtures, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
