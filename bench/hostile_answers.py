#!/usr/bin/python3
"""Peak memory and main-loop stalls of omblar and brezzan whose peer answers with the costliest documents
their clients accept, and with documents past the clients' limits.

    bench/hostile_answers.py [--build-dir build] [--shapes-build-dir DIR] [--daemon omblar|brezzan] [--seconds 10]
                             [--only TEXT]...                                                (brezzan: as root)

omblar: the fake gateway (tests/support/fake_gateway.py, four appliances) answers every state poll of
one appliance with the document of a shape for --seconds (a poll every 2 s), then the next shape.
brezzan: inside tests/support/weather_cloud_env.sh, with the fixture account, the fake cloud answers the
stations query of each device scan with it (scans back to back for --seconds).
The shapes are those of json_answer_bench (written by the one of --shapes-build-dir, default
--build-dir, so that a build from before the weight bound meets the same documents): empty objects,
empty arrays, arrays nested to json-c's depth limit, one object of many members, members holding empty
objects, one long string, strings of 1000 bytes, zeros and a station list, for the cloud also coach
records (each one a device), each as large as the client's bound takes it ("weight bound") and as the
value count that bounded answers before took it ("value count"); the cloud's are whole stations answers,
the shape being their "devices". For the cloud then stations answers within both bounds whose texts a
scan's devices would keep (scan_shapes: a station's id that each of its 255 modules took as its
station's, long ids, names and firmware texts). Then the documents past the byte bound: an array of
zeros at it, and the 14 MiB array of seven million zeros.

Each shape, and the normal answers first, meets a fresh daemon. Meanwhile its vkVM session asks
getProperty of the vDC every 5 ms, so a stall of the main loop shows as the longest round trip. For
each: VmRSS before the documents come, the peak resident set over it while they come (VmHWM, reset
through /proc/PID/clear_refs), the longest and the 99th percentile round trip, the round trips over
100 ms, and the refusals in the daemon's log.
"""
import argparse
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "e2e")]

from idle_footprint import status_kib  # noqa: E402

# the clients' byte bounds (connectors/appliance-gateway/miele_gateway_limits.hpp,
# connectors/weather-cloud/netatmo_answer_limits.hpp)
GATEWAY_BODY_BYTES = 256 * 1024
CLOUD_BODY_BYTES = 2 * 1024 * 1024
# the document of the first measurement: seven million zeros, 14 MiB
OLD_HOSTILE_ELEMENTS = 7 * 1000 * 1000
PROBE_INTERVAL = 0.005
LAST_SCAN_WAIT = 60.0
NORMAL = "normal answers"
SLOW_PROBE = 0.1


# ---- documents

def array_of_zeros(elements):
    return b"[" + b",".join([b"0"] * elements) + b"]"


def stations_answer(devices):
    return b'{"body":{"devices":' + devices + b'}}'


def bench_shapes(shapes_build_dir, client):
    """(name, document) pairs of the client's costliest shapes, from json_answer_bench."""
    import subprocess
    import shutil
    directory = tempfile.mkdtemp(prefix="json_shapes_")
    prefix = client + "_"
    try:
        subprocess.run([os.path.join(shapes_build_dir, "bench", "json_answer_bench"), "--write-shapes", directory],
                       check=True)
        result = []
        for name in sorted(os.listdir(directory)):
            if not name.startswith(prefix) or "state_document" in name:
                continue
            with open(os.path.join(directory, name), "rb") as f:
                result.append((name[len(prefix):-len(".json")].replace("_", " "), f.read()))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return result


def gateway_shapes(shapes_build_dir):
    return bench_shapes(shapes_build_dir, "gateway") + [
        ("array of zeros at the size bound (refused)", array_of_zeros(GATEWAY_BODY_BYTES // 2 - 1)),
        ("14 MiB array of zeros (refused)", array_of_zeros(OLD_HOSTILE_ELEMENTS)),
    ]


def station_record(station_id, modules, name="Station", firmware=137):
    return {"_id": station_id, "type": "NAMain", "module_name": name, "firmware": firmware, "date_setup": 1544558432,
            "dashboard_data": {"Temperature": 21.5, "Pressure": 1012.5, "pressure_trend": "up"}, "modules": modules}


def module_record(module_id, kind="NAModule4", name="Module", firmware=46):
    return {"_id": module_id, "type": kind, "module_name": name, "firmware": firmware, "battery_vp": 5000,
            "dashboard_data": {"Temperature": 4.5, "Humidity": 60}}


def mac(prefix, i):
    return "%s:%02x:%02x:%02x" % (prefix, (i >> 16) & 255, (i >> 8) & 255, i & 255)


def long_id(prefix, i, length):
    """A MAC address repeated to the length."""
    return ((mac(prefix, i) + ":") * (length // 18 + 1))[:length]


def stations_of_four(count, id_length=17, name="Station", firmware=137):
    """count stations, each with an outdoor module and three additional indoor ones: 4 devices each."""
    return [station_record(long_id("70:ee:50", s, id_length),
                           [module_record(long_id("02:00:%02x" % (s % 256), m, id_length),
                                          "NAModule4" if m else "NAModule1", name, firmware)
                            for m in range(3)], name, firmware)
            for s in range(count)]


def scan_shapes():
    """Stations answers within both bounds whose texts a scan's devices would keep: one station's id,
    which each of its modules took as its station's (the costliest scan), an id in every record of an
    answer at the weight bound, which the record index of a poll copied, and names and firmware
    texts of 256 devices, which each device keeps twice."""
    return [
        ("a station id of 850 KB, 255 modules",
         [station_record("70:ee:50:" + "7" * (850 * 1000 - 9), [module_record(mac("02:00:00", i)) for i in range(255)])]),
        ("ids of 2000 bytes in 1000 records, 20 of them devices",
         stations_of_four(5, 2000) + [{"_id": long_id("03:00:00", i, 2000)} for i in range(975)]),
        ("names of 7000 bytes, 256 devices", stations_of_four(64, name="N" * 7000)),
        ("firmware texts of 7000 bytes, 256 devices", stations_of_four(64, firmware="F" * 7000)),
        ("ordinary ids and names, 256 devices", stations_of_four(64)),
    ]


def cloud_shapes(shapes_build_dir):
    import json
    overhead = len(stations_answer(b""))
    return bench_shapes(shapes_build_dir, "cloud") + [
        (name, stations_answer(json.dumps(devices).encode())) for name, devices in scan_shapes()] + [
        ("array of zeros at the size bound (refused)",
         stations_answer(array_of_zeros((CLOUD_BODY_BYTES - overhead) // 2 - 1))),
        ("14 MiB array of zeros (refused)", stations_answer(array_of_zeros(OLD_HOSTILE_ELEMENTS))),
    ]


# ---- measuring

def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


class Probe:
    """getProperty round trips of the vDC on the session's connection."""

    def __init__(self, vkvm, vdc_uid):
        self.vkvm = vkvm
        self.vdc_uid = vdc_uid

    def run(self, seconds, between=None):
        from vkvm_client import get_property
        times = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            # Acknowledged at once: the daemon writes a second message (an answer behind a scan's)
            # only once the first is acknowledged, and a delayed acknowledgement would add 40 ms that
            # are no stall of its main loop.
            self.vkvm.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            started = time.monotonic()
            self.vkvm.call(get_property(self.vdc_uid, {"name": None}), timeout=30.0)
            times.append(time.monotonic() - started)
            if between:
                between()
            time.sleep(PROBE_INTERVAL)
        return times


def report(name, idle_rss, pid, times, refusals):
    hwm = status_kib(pid, "VmHWM")
    slow = sum(1 for t in times if t > SLOW_PROBE)
    print("%-50s VmRSS %6d KiB, peak +%6d KiB  longest %6.1f ms  p99 %5.1f ms  >100 ms: %3d of %4d  refusals %d"
          % (name, idle_rss, hwm - idle_rss, 1000 * max(times), 1000 * percentile(times, 0.99), slow, len(times),
             refusals))


def wanted(name, only):
    return name == NORMAL or not only or any(text in name for text in only)


def log_count(daemon, text):
    return daemon.all_output().count(text)


# ---- omblar

def measure_omblar(build_dir, shapes_build_dir, seconds, only):
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    import omblar_daemon
    omblar_daemon.OMBLAR = os.path.join(build_dir, "connectors", "appliance-gateway", "omblar")
    work = tempfile.mkdtemp(prefix="omblar_hostile_")
    try:
        measure_omblar_in(work, omblar_daemon, build_dir, shapes_build_dir, seconds, only)
    finally:
        import shutil
        shutil.rmtree(work, ignore_errors=True)


def measure_omblar_in(work, omblar_daemon, build_dir, shapes_build_dir, seconds, only):
    from omblar_gateway import ApplianceSession, FakeGatewayProcess, appliance_kvuid, write_model_files
    with FakeGatewayProcess() as gateway:
        write_model_files(work, gateway.tech_types())
        uids = gateway.uids()
        print("omblar, %d appliances polled every 2 s, one of them answered with the document, a fresh daemon "
              "for each, %.0f s each" % (len(uids), seconds))
        for name, document in [(NORMAL, None)] + gateway_shapes(shapes_build_dir):
            if not wanted(name, only):
                continue
            gateway.clear_faults()
            with omblar_daemon.OmblarDaemon(["--miele", "auto", "--configdir", work, "--loglevel", "4"]) as daemon:
                daemon.wait_serving()
                session = ApplianceSession(daemon.connect())
                session.set_gateway_address(gateway.address)
                session.wait_announced([appliance_kvuid(uid) for uid in uids], timeout=60.0)
                pid = daemon.process.pid
                probe = Probe(session.vkvm, session.wait_vdc())
                pump = lambda: session.pump(timeout=0)   # noqa: E731
                probe.run(2.0, pump)
                idle_rss = status_kib(pid, "VmRSS")
                if document is not None:
                    gateway.add_fault({"kind": "body", "body": document.decode(), "path": "%s/state/$" % uids[0]})
                reset_peak(pid)
                times = probe.run(seconds, pump)
                report(name, idle_rss, pid, times, log_count(daemon, "refused"))
                daemon.check_running()
        gateway.clear_faults()


# ---- brezzan

def measure_brezzan(build_dir, shapes_build_dir, seconds, only):
    import brezzan_daemon
    brezzan_daemon.BREZZAN = os.path.join(build_dir, "connectors", "weather-cloud", "brezzan")
    from brezzan_e2e_test import Session, auth_data
    from vkvm_client import generic_request, ANSWER_TYPES
    import unittest

    checker = unittest.TestCase()
    cloud = brezzan_daemon.FakeCloud()
    print("brezzan with the fixture account, scans back to back, the document answering their stations query, "
          "a fresh daemon for each, %.0f s each" % seconds)
    for name, document in [(NORMAL, None)] + cloud_shapes(shapes_build_dir):
        if not wanted(name, only):
            continue
        cloud.control("reset")
        with brezzan_daemon.BrezzanDaemon(["--netatmo-v2", "--loglevel", "4"]) as daemon:
            daemon.wait_serving()
            session = Session(checker, daemon)
            status = session.method(session.vdc_uid, "authenticate", {"authData": auth_data()})
            checker.assertEqual(status.code, 0, status)
            session.wait_for(lambda: len(session.devices) >= 7, 60.0, "device announcements")
            pid = daemon.process.pid
            probe = Probe(session.vkvm, session.vdc_uid)
            scan = {"id": None, "more": True}

            def keep_scanning():
                # a scan answered: the next one starts; the daemon's own calls are answered as they come
                held = list(session.vkvm.held)
                session.vkvm.held.clear()
                for message in held:
                    if message.type in ANSWER_TYPES and message.message_id == scan["id"]:
                        scan["id"] = None
                    else:
                        session.vkvm.held.append(message)
                while session.vkvm.held:
                    session.pump(0)
                if scan["id"] is None and scan["more"]:
                    request = generic_request(session.vdc_uid, "scanDevices", {"incremental": True})
                    request.message_id = scan["id"] = session.vkvm.next_message_id()
                    session.vkvm.send(request)

            probe.run(2.0)
            idle_rss = status_kib(pid, "VmRSS")
            if document is not None:
                cloud.answer_with("stations", document, times=-1)
            reset_peak(pid)
            times = probe.run(seconds, keep_scanning)
            # the last scan's end counts too, within reason
            scan["more"] = False
            waited = 0.0
            while scan["id"] is not None and waited < LAST_SCAN_WAIT:
                times += probe.run(0.5, keep_scanning)
                waited += 0.5
            report(name, idle_rss, pid, times, log_count(daemon, "refused"))
            if scan["id"] is not None:
                print("    (its last scan still ran %.0f s after the measuring period)" % LAST_SCAN_WAIT)
            daemon.check_running()
    cloud.control("reset")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--shapes-build-dir", help="the build whose json_answer_bench writes omblar's documents "
                        "(default: --build-dir)")
    parser.add_argument("--daemon", choices=("omblar", "brezzan"), default="omblar")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--only", action="append", default=[],
                        help="measure only the shapes whose name contains this text (repeated: any of them)")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    shapes_build_dir = os.path.abspath(args.shapes_build_dir or build_dir)
    if args.daemon == "omblar":
        measure_omblar(build_dir, shapes_build_dir, args.seconds, args.only)
        return 0
    sys.path.insert(0, os.path.join(build_dir, "src", "rukvdc", "pbuf", "python"))
    if args.inner:
        measure_brezzan(build_dir, shapes_build_dir, args.seconds, args.only)
        return 0
    from brezzan_daemon import fresh_fixture_dir, run_in_cloud_env
    import shutil
    fixtures = fresh_fixture_dir()
    try:
        return run_in_cloud_env([sys.executable, os.path.abspath(__file__), "--inner", "--daemon", "brezzan",
                                 "--build-dir", build_dir, "--shapes-build-dir", shapes_build_dir,
                                 "--seconds", str(args.seconds)] + ["--only=" + text for text in args.only],
                                ["--data-dir", fixtures])
    finally:
        shutil.rmtree(fixtures, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
