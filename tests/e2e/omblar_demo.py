#!/usr/bin/python3
"""`make demo`: the fake appliance gateway with a washer, a dishwasher, a wine fridge and a cooker hood,
omblar pointed at it through "mieleHostIp", and a vkVM session that prints the announced devices and
every pushed change as it happens. The appliances' clocks run one minute per second; the demo starts the
washer and the dishwasher so that there is something to see. Ends after --seconds (default: on Ctrl-C).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from omblar_daemon import OmblarDaemon
from omblar_gateway import ApplianceSession, FakeGatewayProcess, appliance_kvuid, describe_push, write_model_files

WASHER = "000149411111"
DISH_WASHER = "000149422222"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=0, help="run this long (0: until Ctrl-C)")
    args = parser.parse_args()
    config_dir = tempfile.mkdtemp(prefix="omblar_demo_")
    try:
        with FakeGatewayProcess(["--tick", "1"]) as gateway:
            print("fake gateway on %s (control port %d)" % (gateway.address, gateway.control_port))
            write_model_files(config_dir, gateway.tech_types())
            names = {appliance_kvuid(uid): "%s %s" % (a["type"], uid) for uid, a in gateway.appliances().items()}
            with OmblarDaemon(["--miele", "auto", "--configdir", config_dir, "--loglevel", "4"]) as daemon:
                daemon.wait_serving()
                print("omblar serves the vDC API on 127.0.0.1:%d" % daemon.port)
                session = ApplianceSession(daemon.connect())
                session.set_gateway_address(gateway.address)
                print("mieleHostIp set to %s" % gateway.address)
                run(session, names, args.seconds)
    except KeyboardInterrupt:
        pass
    finally:
        shutil.rmtree(config_dir, ignore_errors=True)


def run(session, names, seconds):
    shown_devices = 0
    shown_pushes = 0
    started = False
    deadline = time.monotonic() + seconds if seconds > 0 else None
    while deadline is None or time.monotonic() < deadline:
        session.pump(timeout=0.2)
        for uid in session.devices[shown_devices:]:
            print("announced: %s  (%s)" % (uid, names.get(uid, "?")), flush=True)
        shown_devices = len(session.devices)
        for push in session.pushes[shown_pushes:]:
            print("pushed: %s  (%s)" % (describe_push(push), names.get(push[0], "?")), flush=True)
        shown_pushes = len(session.pushes)
        if not started and len(session.devices) >= len(names):
            started = True
            for uid, action, params in ((WASHER, "std.ActionStart", None),
                                        (DISH_WASHER, "std.ActionChangeDelayedStart", {"ParamDelayedStart": 5})):
                code, description = session.invoke(appliance_kvuid(uid), action, params)
                print("invoked %s on %s: %s" % (action, uid, "ok" if code == 0 else description), flush=True)


if __name__ == "__main__":
    sys.exit(main())
