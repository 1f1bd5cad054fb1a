#!/usr/bin/python3
"""Resident memory and CPU share of brezzan idle between polls, with the full fixture account.

    bench/brezzan_idle_footprint.py [--build-dir build] [--seconds 120]     (as root)

Runs inside tests/support/weather_cloud_env.sh, where the fake weather cloud answers as
api.netatmo.com with the fixture documents (one station with five modules, of which brezzan presents
the outdoor and the two indoor ones, and three coaches). Starts brezzan "--netatmo-v2" from the build
directory (use a release build) with a temporary data directory, opens a vkVM session, authenticates,
waits until the seven devices are announced and the first poll (30 s after the scan) has pushed its
values, then leaves it idle (the next poll is 600 s later) and reads /proc/PID/status (VmRSS, VmHWM),
/proc/PID/smaps_rollup (Pss, Private_Dirty), the CPU ticks of /proc/PID/stat and the voluntary
context switches of its threads at the start and the end of the idle period. Goals as for omblar
(idle_footprint.py): a resident set under 8 MiB, Private_Dirty under 2.5 MiB, under one wake-up a
second. At the end it lists where the resident pages lie.
"""
import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

from idle_footprint import RSS_GOAL_KIB, Sample, print_mappings, print_memory_and_wakeups  # noqa: E402

DEVICE_COUNT = 7
SETTLE_TIMEOUT = 90.0


def measure(build_dir, seconds):
    import brezzan_daemon
    brezzan_daemon.BREZZAN = os.path.join(build_dir, "connectors", "weather-cloud", "brezzan")
    from brezzan_e2e_test import Session, auth_data
    import unittest

    checker = unittest.TestCase()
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
        start_sample = Sample(pid)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            session.pump(min(1.0, max(0.0, end - time.monotonic())))
        end_sample = Sample(pid)
        print("idle brezzan with the fixture account (%d devices) and a vkVM session, %.0f s between polls:"
              % (DEVICE_COUNT, end_sample.time - start_sample.time))
        result = print_memory_and_wakeups(pid, start_sample, end_sample)
        print_mappings(pid, end_sample.rss)
        daemon.check_running()
    return result if end_sample.rss < RSS_GOAL_KIB else 1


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
