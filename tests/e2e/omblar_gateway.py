"""omblar against the fake appliance gateway: the fake as a process, the per-model configuration files,
the appliances' kVUIDs computed here, and a vkVM session that answers announcements and keeps what the
daemon announces and pushes.

    with FakeGatewayProcess() as gateway:                 # tests/support/fake_gateway.py on loopback
        write_model_files(config_dir, gateway.tech_types())
        with OmblarDaemon(["--miele", "auto", "--configdir", config_dir]) as daemon:
            daemon.wait_serving()
            session = ApplianceSession(daemon.connect())
            session.set_gateway_address(gateway.address)   # "mieleHostIp" of the gateway vDC
            session.wait_announced([appliance_kvuid(uid) for uid in gateway.uids()])

Used by the end-to-end tests, the benchmark and `make demo`.
"""
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

import vdcapi_pb2 as pb
from omblar_daemon import VKVM_UID, derived_kvuid
from vkvm_client import (ReceiveTimeout, elements_to_dict, generic_request, generic_response, get_property,
                         hello, notification, set_property)

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_GATEWAY = os.path.join(HERE, "..", "support", "fake_gateway.py")
PYTHON = "/usr/bin/python3"

# the namespace and prefix of the appliances' name-based kVUIDs
APPLIANCE_NAMESPACE = "441A1FED-F449-4058-BEBA-13B1C4AB6A93"
APPLIANCE_PREFIX = "mieleApplicanceId::"
GTIN = "4002515999999"
CONFIG_FILE = "singledevicesettings_miele_%s.json"
LOCALE_FILE = "/etc/default/locale"


def appliance_kvuid(device_id):
    return derived_kvuid(APPLIANCE_PREFIX + device_id, APPLIANCE_NAMESPACE)


def model_of(tech_type):
    """The model text the daemon makes of a TechType: white space removed."""
    return "".join(tech_type.split())


def write_model_files(config_dir, tech_types, gtin=GTIN):
    """One configuration file per model, each naming the GTIN."""
    os.makedirs(config_dir, exist_ok=True)
    for tech_type in tech_types:
        with open(os.path.join(config_dir, CONFIG_FILE % model_of(tech_type)), "w") as f:
            json.dump({"kVGTIN": gtin}, f)


class FakeGatewayProcess:
    """fake_gateway.py as a child process; its control interface as methods."""

    def __init__(self, args=()):
        self.process = subprocess.Popen([PYTHON, FAKE_GATEWAY] + list(args), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORTS "):
            self.close()
            raise AssertionError("the fake gateway did not start: %r" % line)
        self.port, self.control_port = (int(part) for part in line.split()[1:3])
        self.address = "127.0.0.1:%d" % self.port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path), data=data,
                                         method=method)
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read().decode()
        return json.loads(text) if text else None

    def appliances(self):
        return self.control("GET", "/appliances")

    def uids(self):
        return sorted(self.appliances())

    def tech_types(self):
        return sorted({a["ident"]["DeviceIdentLabel"]["TechType"] for a in self.appliances().values()})

    def set_state(self, uid, members):
        self.control("POST", "/appliances/%s/state" % uid, members)

    def add_fault(self, fault):
        self.control("POST", "/faults", fault)

    def clear_faults(self):
        self.control("DELETE", "/faults")

    def requests(self):
        return self.control("GET", "/requests")

    def reset(self):
        self.control("POST", "/reset")

    def answered(self, path_pattern):
        """Whether a request whose path matches the pattern (searched) came since the last reset, and every
        request has had its answer."""
        requested = any(re.search(path_pattern, r["path"]) for r in self.requests())
        return requested and self.control("GET", "/stats")["inFlight"] == 0

    def set_online(self, online):
        self.control("POST", "/online" if online else "/offline")


class ApplianceSession:
    """The vkVM's side of a session with omblar: says hello, answers every announcement, and records the
    announced devices and the pushes (kVUID, changed properties as a dict, event names) in order."""

    def __init__(self, vkvm, vkvm_uid=VKVM_UID):
        self.vkvm = vkvm
        self.vdcs = []
        self.devices = []
        self.pushes = []
        self.vanished = []
        answer = vkvm.call(hello(vkvm_uid))
        if answer.type != pb.VDC_RESPONSE_HELLO:
            raise AssertionError("hello refused: %s" % answer)
        self.host_uid = answer.vdc_response_hello.kVUID

    def pump(self, timeout=0.2):
        """Handles what arrives within the time; returns after the first quiet interval."""
        while True:
            try:
                msg = self.vkvm.receive(timeout=timeout)
            except ReceiveTimeout:
                return
            self.handle(msg)

    def handle(self, msg):
        if msg.type == pb.VDC_SEND_ANNOUNCE_VDC:
            self.vdcs.append(msg.vdc_send_announce_vdc.kVUID)
        elif msg.type == pb.VDC_SEND_ANNOUNCE_DEVICE:
            self.devices.append(msg.vdc_send_announce_device.kVUID)
        elif msg.type == pb.VDC_SEND_PUSH_NOTIFICATION:
            push = msg.vdc_send_push_notification
            events = [element.name for element in push.deviceevents]
            self.pushes.append((push.kVUID, elements_to_dict(push.changedproperties), events))
        elif msg.type == pb.VDC_SEND_VANISH:
            self.vanished.append(msg.vdc_send_vanish.kVUID)
        if msg.HasField("message_id") and msg.message_id:
            self.vkvm.send(generic_response(msg.message_id))

    def call(self, envelope):
        """A method call; the daemon's own messages that arrive meanwhile are handled too."""
        answer = self.vkvm.call(envelope)
        self.pump(timeout=0.01)
        return answer

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() >= deadline:
                raise AssertionError("%s within %.0f s (devices %s, pushes %s)"
                                     % (what, timeout, self.devices, self.pushes[-10:]))
            self.pump(timeout=0.1)

    def wait_vdc(self, timeout=20.0):
        self.wait_for(lambda: self.vdcs, timeout, "no vDC announced")
        return self.vdcs[0]

    def wait_announced(self, uids, timeout=30.0):
        self.wait_for(lambda: set(uids) <= set(self.devices), timeout, "not all of %s announced" % uids)

    def set_gateway_address(self, address):
        """Writes "mieleHostIp" of the first gateway vDC; the answer's status code."""
        answer = self.call(set_property(self.wait_vdc(), {"mieleHostIp": address}))
        return answer.generic_response.code

    def properties(self, uid, query):
        answer = self.call(get_property(uid, query))
        if answer.type != pb.VDC_RESPONSE_GET_PROPERTY:
            raise AssertionError("getProperty of %s refused: %s" % (uid, answer))
        return elements_to_dict(answer.vdc_response_get_property.properties)

    def invoke(self, uid, action, params=None):
        """"invokeDeviceAction"; the answer's status code and description."""
        answer = self.call(generic_request(uid, "invokeDeviceAction", {"id": action, "params": params or {}}))
        return answer.generic_response.code, answer.generic_response.description

    def call_scene(self, uid, scene):
        self.vkvm.send(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, kVUID=[uid], scene=scene, force=False))

    def take_pushes(self):
        pushes, self.pushes = self.pushes, []
        return pushes

    def wait_push(self, uid, state, value, timeout=15.0):
        """Until the device pushed the state with that value; returns the push's event names."""
        found = []

        def pushed():
            for push in self.pushes:
                states = push[1].get("deviceStates") or {}
                if push[0] == uid and state in states and state_value(states[state]) == value:
                    found.append(push[2])
                    return True
            return False
        self.wait_for(pushed, timeout, "%s of %s not pushed as %r" % (state, uid, value))
        return found[0]


def state_value(entry):
    """A pushed or read state's value: its "value" member, or the element's own value."""
    return entry.get("value") if isinstance(entry, dict) else entry


def describe_push(push):
    """One line for a push: the device, each changed state with its value, the events."""
    uid, changed, events = push
    states = changed.get("deviceStates") or {}
    parts = ["%s=%s" % (name, state_value(entry)) for name, entry in states.items()]
    text = "%s %s" % (uid, " ".join(parts) or json.dumps(changed, default=str))
    if events:
        text += " events: " + ", ".join(events)
    return text
