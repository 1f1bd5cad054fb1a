#!/usr/bin/python3
"""`make demo`: the fake appliance gateway with a washer, a dishwasher, a wine fridge and a cooker hood,
omblar pointed at it through "mieleHostIp", and a vkVM session that prints the announced devices and
every pushed change as it happens. The appliances' clocks run one minute per second; the demo starts the
washer and the dishwasher so that there is something to see. Ends after --seconds (default: on Ctrl-C).

A terminal sends Ctrl-C's SIGINT to its whole foreground process group at once: omblar and the gateway
would end under the vkVM session's feet. So this process only waits, and runs the demo itself in a
process group of its own (--until-eof). On Ctrl-C it closes the demo's standard input, and the demo ends
the vkVM session, then omblar, then the gateway, and exits 0 (make, which had the SIGINT too, then ends
with 130 and without a line of its own). A second Ctrl-C kills the demo's process group at once. Every
temporary file of the demo lives in one directory that is removed either way.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from omblar_daemon import OmblarDaemon
from omblar_gateway import ApplianceSession, FakeGatewayProcess, appliance_kvuid, describe_push, write_model_files
from vkvm_client import ConnectionClosed, ReceiveTimeout, bye

WASHER = "000149411111"
DISH_WASHER = "000149422222"
BYE_TIMEOUT = 5.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=0, help="run this long (0: until Ctrl-C)")
    parser.add_argument("--until-eof", action="store_true",
                        help="run the demo in this process until standard input closes (or --seconds pass)")
    args = parser.parse_args()
    if args.until_eof:
        return demo(args.seconds, stop_on_input_end())
    return run_in_own_group(["--seconds", str(args.seconds)])


# ---- the process in the terminal's foreground group

def run_in_own_group(args):
    """Starts the demo in a process group of its own and waits for its end; its exit code, or 130 when a
    second Ctrl-C had to kill it."""
    interrupts = []
    demo_process = None

    def on_interrupt(*_):
        interrupts.append(True)
        if demo_process is None:
            return
        if len(interrupts) == 1:
            if sys.stdout.isatty():
                print(flush=True)   # the stop's lines start below the terminal's "^C"
            demo_process.stdin.close()
        else:
            os.killpg(demo_process.pid, signal.SIGKILL)

    signal.signal(signal.SIGINT, on_interrupt)
    scratch = tempfile.mkdtemp(prefix="omblar_demo_")
    try:
        demo_process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--until-eof"] + args,
                                        stdin=subprocess.PIPE, process_group=0,
                                        env=dict(os.environ, TMPDIR=scratch))
        if interrupts:
            demo_process.stdin.close()
        code = demo_process.wait()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 130 if len(interrupts) > 1 else code


# ---- the demo, in its own process group

def stop_on_input_end():
    """An event that is set once standard input closes."""
    stop = threading.Event()

    # os.read takes no lock: a thread still blocked in it does not hold up the interpreter's exit
    def wait_for_end():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stop.set()
    threading.Thread(target=wait_for_end, daemon=True).start()
    return stop


def demo(seconds, stop):
    """Exit code 0 after a stop in order, 1 when omblar closed the vkVM session by itself."""
    config_dir = tempfile.mkdtemp(prefix="omblar_demo_")
    try:
        with FakeGatewayProcess(["--tick", "1"]) as gateway:
            print("fake gateway on %s (control port %d)" % (gateway.address, gateway.control_port), flush=True)
            write_model_files(config_dir, gateway.tech_types())
            names = {appliance_kvuid(uid): "%s %s" % (a["type"], uid) for uid, a in gateway.appliances().items()}
            with OmblarDaemon(["--miele", "auto", "--configdir", config_dir, "--loglevel", "4"]) as daemon:
                daemon.wait_serving()
                print("omblar serves the vDC API on 127.0.0.1:%d" % daemon.port, flush=True)
                session = ApplianceSession(daemon.connect())
                session.set_gateway_address(gateway.address)
                print("mieleHostIp set to %s" % gateway.address, flush=True)
                session_open = run(session, names, seconds, stop)
                if session_open:
                    end_session(session)
                daemon.terminate()
                print("omblar stopped", flush=True)
        print("fake gateway stopped", flush=True)
        return 0 if session_open else 1
    finally:
        shutil.rmtree(config_dir, ignore_errors=True)


def run(session, names, seconds, stop):
    """Prints what the session sees until the stop or the time is up; False when omblar closed the
    session first."""
    deadline = time.monotonic() + seconds if seconds > 0 else None
    report = Report(names)
    try:
        while not stop.is_set() and (deadline is None or time.monotonic() < deadline):
            session.pump(timeout=0.2)
            report.update(session)
    except ConnectionClosed:
        print("omblar closed the vkVM session", flush=True)
        return False
    return True


class Report:
    """Prints the devices and pushes of a session as they come; once every appliance is announced, starts
    the washer and the dishwasher."""

    def __init__(self, names):
        self.names = names                # appliance per kVUID
        self.shown_devices = 0
        self.shown_pushes = 0
        self.started = False

    def update(self, session):
        for uid in session.devices[self.shown_devices:]:
            print("announced: %s  (%s)" % (uid, self.names.get(uid, "?")), flush=True)
        self.shown_devices = len(session.devices)
        for push in session.pushes[self.shown_pushes:]:
            print("pushed: %s  (%s)" % (describe_push(push), self.names.get(push[0], "?")), flush=True)
        self.shown_pushes = len(session.pushes)
        if self.started or len(session.devices) < len(self.names):
            return
        self.started = True
        for uid, action, params in ((WASHER, "std.ActionStart", None),
                                    (DISH_WASHER, "std.ActionChangeDelayedStart", {"ParamDelayedStart": 5})):
            code, description = session.invoke(appliance_kvuid(uid), action, params)
            print("invoked %s on %s: %s" % (action, uid, "ok" if code == 0 else description), flush=True)


def end_session(session):
    """Says "bye", as a vkVM does before it goes; omblar answers and closes the connection."""
    try:
        session.vkvm.call(bye(), timeout=BYE_TIMEOUT)
        session.vkvm.wait_closed(timeout=BYE_TIMEOUT)
    except (ConnectionClosed, ReceiveTimeout, OSError):
        pass
    session.vkvm.close()
    print("vkVM session ended", flush=True)


if __name__ == "__main__":
    sys.exit(main())
