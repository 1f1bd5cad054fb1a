#!/usr/bin/python3
"""A fake appliance gateway on 127.0.0.1 for the gateway connector's tests and demos.

It serves what the connector reads and commands, with appliances that change their state like real
ones, and lets tests inject the faults real gateways show.

Gateway port (the connector's side):
  GET  <api>                      root document {"Info", "Devices": {"href": "devices/"}}  (api: --api-path, "/Rest/")
  GET  /homebus/devices           XML list <DEVICES><device><UID>..</UID></device>..</DEVICES>
  GET  <api>devices/              JSON list {uid: {"href": "<uid>/"}}  (uids percent-encoded in hrefs)
  GET  <api>devices/<uid>/        {"Ident": {"href": "ident/"}, "State": {"href": "state/"}}
  GET  <api>devices/<uid>/ident/  identification {"DeviceType", "DeviceIdentLabel", "XKMIdentLabel"}
  GET  <api>devices/<uid>/state/  state document
  PUT  <api>devices/<uid>/state/  command {"ProcessAction": 1|2} | {"Light": 1|2} | {"StartTime": [h, m]}:
                                  200 {} when taken, 200 {"Failure": text} when refused, 400 for a body
                                  that is no JSON object

Control port (JSON in and out):
  GET  /requests                  requests received on the gateway port, oldest first:
                                  {method, path, headers: {name: value}, headerList: [[name, value]]
                                  (the header lines in the order received), body, connection (number
                                  of the connection it came on, counted from 1 in accept order),
                                  time (monotonic s)}
  POST /reset                     forget the requests and the concurrency and connection counts
  GET  /stats                     {"inFlight": n, "maxInFlight": n, "connections": n, "connectionsTotal": n,
                                  "stalled": n}: gateway requests being answered now, the most at any
                                  one time since the last reset, the connections the gateway port
                                  accepted since the last reset and since the start, and the requests
                                  held back by a fault now: hanging, or their body trickling (not
                                  those delayed, which answer by themselves)
  GET  /appliances                {uid: {"type", "ident", "state", "inXml", "inJson"}}
  POST /appliances                add one: {"uid", "type": washer|dishwasher|winefridge|hood, "techType"?,
                                  "releaseVersion"?, "inXml"?, "inJson"?, "state"?}
  DELETE /appliances/<uid>        remove one
  POST /appliances/<uid>/state    members merged into its state ({"Status": 5}); JSON null stores null
  POST /appliances/<uid>/remove   {"members": [...]}: removes state members
  POST /advance                   {"minutes": n}: the appliances' clocks run on by n minutes
  POST /info                      {"info": text}: the root document's "Info" (null: no member)
  POST /faults                    one fault or a list of them (below); GET /faults lists them
  DELETE /faults                  removes every fault and releases hanging requests
  POST /release                   releases hanging requests (they then answer normally)
  POST /offline, POST /online     closes the gateway port (connections refused) and opens it again
                                  on the same port

A fault applies to the gateway requests whose path matches its "path" (a regular expression searched
in the path; default: every path) and, when given, its "method"; "count" limits how many requests it
takes (default: all). Kinds:
  {"kind": "delay", "seconds": s}             answers normally after s seconds
  {"kind": "hang"}                            never answers (until released, the client leaves, or 300 s)
  {"kind": "trickle", "seconds": s}           the normal answer, its body one byte every s seconds (the
                                              rest at once when released; ends when the client leaves)
  {"kind": "status", "status": n, "body"?}    answers with that status
  {"kind": "badjson"}                         200 with a text that is no JSON
  {"kind": "badxml"}                          200 with a text that is no XML
  {"kind": "body", "body": text, "type"?}     200 with that text
  {"kind": "drop"}                            closes the connection without an answer
  {"kind": "wide", "elements": n, "element"?: text}
                                              200 with a JSON array of n zeros ("[0,0,...]"), or of n
                                              copies of the element's JSON text ("{}": "[{},{},...]")
  {"kind": "missing", "members": [...]}       removes members ("A.B" reaches into objects)
  {"kind": "nulls", "members"?: [...]}        sets members to null (default: every top-level member)
  {"kind": "short", "members"?: [...], "length"?: n}
                                              cuts arrays to n elements (default 0; every array when
                                              no members are named)

Running it:
  fake_gateway.py [--listen gateway --listen control] [--port N] [--control-port N] [--api-path P]
                  [--config FILE] [--tick SECONDS] [--publish NAME] [--keep-alive]
Prints "PORTS <gateway> <control>" once both listen; ends on SIGTERM or SIGINT, and when its standard
input is a pipe, once that closes. --config names a JSON file {"info": .., "appliances": [..]}
in the form of POST /appliances; without one the gateway holds a washer, a dishwasher, a wine fridge
and a cooker hood. --tick advances the appliances' clocks by one minute every SECONDS of real time
(for demos). --publish announces the gateway by DNS-SD (avahi-publish, "_mieleathome._tcp" with the
record "path=<api>") under that instance name. --keep-alive answers in HTTP/1.1 and keeps each
connection open for the client's next request, as a real gateway does (without it every answer
closes its connection); /offline then closes only the listener, kept connections stay until the
client closes them.

New appliance kinds derive from Appliance and register in APPLIANCE_KINDS.
"""

import argparse
import copy
import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HANG_LIMIT = 300.0
# how long a stopping server takes to notice (the default is half a second, twice per gateway)
SHUTDOWN_POLL = 0.05
STATE_REMOTE_ENABLED = 15

# operation-mode codes of the "Status" member
STATUS_OFF = 1
STATUS_STANDBY = 2
STATUS_READY = 3
STATUS_WAITING = 4
STATUS_RUNNING = 5
STATUS_PAUSED = 6
STATUS_FINISHED = 7
STATUS_FAILURE = 8


def hours_minutes(minutes):
    minutes = max(0, int(minutes))
    return [minutes // 60, minutes % 60]


def minutes_of(value):
    try:
        return int(value[0]) * 60 + int(value[1])
    except (TypeError, ValueError, IndexError, KeyError):
        return 0


# ---- appliances


class CommandRefused(Exception):
    pass


class Appliance:
    """One appliance behind the gateway: its identification, its state document and how commands and
    time change that state. Subclasses give the type code, the default model and state, the program
    (its duration and phases) and which commands they take."""

    type_code = 0
    kind = "appliance"
    default_tech_type = "FAKE 0"
    takes_process_actions = False     # start and stop
    takes_light = False
    takes_delayed_start = False
    program_minutes = 0
    phases = []                       # phase codes, spread evenly over the program's run

    def __init__(self, uid, tech_type=None, release_version="1.0.0", in_xml=True, in_json=True, state=None):
        self.uid = uid
        self.tech_type = tech_type or self.default_tech_type
        self.release_version = release_version
        self.in_xml = in_xml
        self.in_json = in_json
        self.state = self.initial_state()
        if state:
            self.state.update(state)

    def initial_state(self):
        return {"Status": STATUS_READY, "RemoteEnable": [STATE_REMOTE_ENABLED, 0, 0]}

    def ident(self):
        ident = {
            "DeviceType": self.type_code,
            "DeviceIdentLabel": {"TechType": self.tech_type, "FabNumber": self.uid},
        }
        if self.release_version is not None:
            ident["XKMIdentLabel"] = {"ReleaseVersion": self.release_version}
        return ident

    def describe(self):
        return {"type": self.kind, "ident": self.ident(), "state": self.state, "inXml": self.in_xml,
                "inJson": self.in_json}

    # commands

    def command(self, body):
        if not isinstance(body, dict) or not body:
            raise CommandRefused("Invalid command")
        remote = self.state.get("RemoteEnable")
        if not isinstance(remote, list) or remote[:1] != [STATE_REMOTE_ENABLED]:
            raise CommandRefused("Remote control not enabled")
        for key, value in body.items():
            if key == "ProcessAction" and self.takes_process_actions:
                self.process_action(value)
            elif key == "Light" and self.takes_light:
                self.light(value)
            elif key == "StartTime" and self.takes_delayed_start:
                self.delayed_start(value)
            else:
                raise CommandRefused("Command %s not supported" % key)

    def process_action(self, action):
        status = self.state.get("Status")
        if action == 1:
            if status not in (STATUS_READY, STATUS_WAITING, STATUS_PAUSED):
                raise CommandRefused("Start not possible in state %s" % status)
            self.start_program()
        elif action == 2:
            if status not in (STATUS_RUNNING, STATUS_WAITING, STATUS_PAUSED):
                raise CommandRefused("Stop not possible in state %s" % status)
            self.stop_program()
        else:
            raise CommandRefused("Unknown process action %s" % action)

    def light(self, value):
        if value not in (1, 2):
            raise CommandRefused("Unknown light action %s" % value)
        self.state["Light"] = value

    def delayed_start(self, value):
        if (not isinstance(value, list) or len(value) != 2
                or not all(isinstance(v, int) and not isinstance(v, bool) for v in value)
                or not 0 <= value[0] <= 23 or not 0 <= value[1] <= 59):
            raise CommandRefused("Invalid start time")
        if self.state.get("Status") not in (STATUS_READY, STATUS_WAITING):
            raise CommandRefused("Delayed start not possible in state %s" % self.state.get("Status"))
        if value == [0, 0]:
            self.start_program()
            return
        self.state["StartTime"] = list(value)
        self.state["Status"] = STATUS_WAITING

    def start_program(self):
        self.state["Status"] = STATUS_RUNNING
        self.state["StartTime"] = [0, 0]
        self.state["ElapsedTime"] = [0, 0]
        self.state["RemainingTime"] = hours_minutes(self.program_minutes)
        self.update_phase()

    def stop_program(self):
        self.state["Status"] = STATUS_READY
        self.state["StartTime"] = [0, 0]
        self.state["RemainingTime"] = [0, 0]
        self.state["ElapsedTime"] = [0, 0]
        self.state.pop("ProgramPhase", None)

    # time

    def advance(self, minutes):
        for _ in range(int(minutes)):
            self.tick()

    def tick(self):
        if self.program_minutes <= 0:
            return   # no program that runs down (a fridge, a hood)
        status = self.state.get("Status")
        if status == STATUS_WAITING:
            left = minutes_of(self.state.get("StartTime")) - 1
            self.state["StartTime"] = hours_minutes(left)
            if left <= 0:
                self.start_program()
        elif status == STATUS_RUNNING:
            left = minutes_of(self.state.get("RemainingTime")) - 1
            self.state["RemainingTime"] = hours_minutes(left)
            self.state["ElapsedTime"] = hours_minutes(minutes_of(self.state.get("ElapsedTime")) + 1)
            if left <= 0:
                self.state["Status"] = STATUS_FINISHED
            self.update_phase()

    def update_phase(self):
        if not self.phases or self.program_minutes <= 0:
            return
        elapsed = minutes_of(self.state.get("ElapsedTime"))
        index = min(len(self.phases) - 1, elapsed * len(self.phases) // self.program_minutes)
        if self.state.get("Status") == STATUS_FINISHED:
            index = len(self.phases) - 1
        self.state["ProgramPhase"] = self.phases[index]


class Washer(Appliance):
    type_code = 1
    kind = "washer"
    default_tech_type = "WKH 130 WPS"
    takes_process_actions = True
    takes_delayed_start = True
    program_minutes = 90
    phases = [257, 260, 261, 266, 267]

    def initial_state(self):
        state = super().initial_state()
        state.update({"ProgramID": 1, "ProgramType": 0, "RemainingTime": [0, 0], "StartTime": [0, 0],
                      "ElapsedTime": [0, 0], "TargetTemperature": [4000], "SpinningSpeed": 1200,
                      "SignalDoor": False, "SignalInfo": False, "SignalFailure": False})
        return state


class DishWasher(Appliance):
    type_code = 7
    kind = "dishwasher"
    default_tech_type = "G 7560 SCVi"
    takes_process_actions = True
    takes_delayed_start = True
    program_minutes = 120
    phases = [1794, 1795, 1796, 1799, 1800]

    def initial_state(self):
        state = super().initial_state()
        state.update({"ProgramID": 3, "ProgramType": 0, "RemainingTime": [0, 0], "StartTime": [0, 0],
                      "ElapsedTime": [0, 0], "SignalDoor": False, "SignalInfo": False, "SignalFailure": False})
        return state


class WineFridge(Appliance):
    type_code = 33
    kind = "winefridge"
    default_tech_type = "KWT 6322 UG"
    takes_light = True

    def initial_state(self):
        state = super().initial_state()
        state.update({"Status": STATUS_RUNNING, "TargetTemperature": [1200, 1400, 1600],
                      "Temperature": [1150, 1390, 1610], "StatusTop": 1, "Light": 2, "SignalDoor": False,
                      "SignalFailure": False})
        return state


class Hood(Appliance):
    type_code = 18
    kind = "hood"
    default_tech_type = "DA 6698 W"
    takes_process_actions = True
    takes_light = True

    def initial_state(self):
        state = super().initial_state()
        state.update({"Status": STATUS_RUNNING, "ProgramID": 1, "RemainingTime": [0, 0], "Light": 2,
                      "HoodPower": 2, "SignalFailure": False})
        return state

    def process_action(self, action):
        # the hood's program is its fan: stopping switches it off, starting runs it at power 1
        if action == 2:
            self.state.update({"Status": STATUS_OFF, "HoodPower": 0})
        elif action == 1:
            self.state.update({"Status": STATUS_RUNNING, "HoodPower": max(1, self.state.get("HoodPower", 0))})
        else:
            raise CommandRefused("Unknown process action %s" % action)


APPLIANCE_KINDS = {cls.kind: cls for cls in (Washer, DishWasher, WineFridge, Hood)}


def make_appliance(settings):
    kind = settings.get("type", "washer")
    if kind not in APPLIANCE_KINDS:
        raise ValueError("unknown appliance type %r" % kind)
    return APPLIANCE_KINDS[kind](str(settings["uid"]), tech_type=settings.get("techType"),
                                 release_version=settings.get("releaseVersion", "1.0.0"),
                                 in_xml=settings.get("inXml", True), in_json=settings.get("inJson", True),
                                 state=settings.get("state"))


def default_appliances():
    return [Washer("000149411111"), DishWasher("000149422222"), WineFridge("000149433333"), Hood("000149444444")]


# ---- faults


def apply_to_members(document, members, change):
    """Calls change(container, key) for each named member ("A.B" reaches into objects) present."""
    for member in members:
        parts = member.split(".")
        container = document
        for part in parts[:-1]:
            container = container.get(part) if isinstance(container, dict) else None
        if isinstance(container, dict) and parts[-1] in container:
            change(container, parts[-1])


def shorten_arrays(value, length):
    if isinstance(value, list):
        return [shorten_arrays(v, length) for v in value[:length]]
    if isinstance(value, dict):
        return {k: shorten_arrays(v, length) for k, v in value.items()}
    return value


class Fault:
    def __init__(self, settings):
        self.settings = settings
        self.kind = settings.get("kind")
        if self.kind not in ("delay", "hang", "trickle", "status", "badjson", "badxml", "body", "drop", "missing", "nulls",
                             "short", "wide"):
            raise ValueError("unknown fault kind %r" % self.kind)
        self.path = re.compile(settings.get("path", ""))
        self.method = settings.get("method")
        self.remaining = settings.get("count", -1)

    def matches(self, method, path):
        if self.remaining == 0:
            return False
        if self.method and self.method != method:
            return False
        return self.path.search(path) is not None

    def change_document(self, document):
        members = self.settings.get("members")
        if self.kind == "missing":
            apply_to_members(document, members or [], lambda c, k: c.pop(k))
        elif self.kind == "nulls":
            if members is None and isinstance(document, dict):
                members = list(document.keys())
            apply_to_members(document, members or [], lambda c, k: c.__setitem__(k, None))
        elif self.kind == "short":
            length = self.settings.get("length", 0)
            if members is None:
                return shorten_arrays(document, length)
            apply_to_members(document, members, lambda c, k: c.__setitem__(k, shorten_arrays(c[k], length)))
        return document


# ---- the gateway


class FakeGateway:
    def __init__(self, api_path="/Rest/", appliances=None, info="XGW3000 fake gateway 1.0"):
        self.api_path = api_path
        self.lock = threading.Lock()
        self.appliances = {a.uid: a for a in (appliances if appliances is not None else default_appliances())}
        self.info = info
        self.faults = []
        self.requests = []
        self.in_flight = 0
        self.max_in_flight = 0
        self.stalled = 0
        self.connections = 0           # accepted on the gateway port since the last reset
        self.connections_total = 0     # since the start, also numbers them
        self.release_event = threading.Event()

    # documents, under the lock

    def root_document(self):
        root = {"Devices": {"href": "devices/"}}
        if self.info is not None:
            root["Info"] = self.info
        return root

    def xml_list(self):
        devices = "".join("<device><UID>%s</UID><name>%s</name></device>" % (xml_escape(a.uid), a.kind)
                          for a in self.appliances.values() if a.in_xml)
        return '<?xml version="1.0" encoding="UTF-8"?><DEVICES>%s</DEVICES>' % devices

    def json_list(self):
        return {a.uid: {"href": uid_href(a.uid)} for a in self.appliances.values() if a.in_json}

    def find(self, path):
        """(document kind, appliance) for a path of the interface; (None, None) when it names nothing."""
        if path == "/homebus/devices":
            return "xmllist", None
        if not path.startswith(self.api_path):
            return None, None
        rest = path[len(self.api_path):]
        if rest == "":
            return "root", None
        if rest == "devices/":
            return "jsonlist", None
        match = re.fullmatch(r"devices/([^/]+)/(ident/|state/)?", rest)
        if not match:
            return None, None
        appliance = self.appliances.get(urllib.parse.unquote(match.group(1)))
        if appliance is None:
            return None, None
        return {None: "path", "ident/": "ident", "state/": "state"}[match.group(2)], appliance

    def answer(self, method, path, body):
        """(status, content type, text) of a gateway request."""
        with self.lock:
            kind, appliance = self.find(path)
            if kind is None:
                return 404, "application/json", json.dumps({"Failure": "Not found"})
            if method == "PUT" and kind == "state":
                return self.command(appliance, body)
            if method != "GET":
                return 405, "application/json", json.dumps({"Failure": "Method not allowed"})
            if kind == "xmllist":
                return 200, "application/xml", self.xml_list()
            document = {
                "root": self.root_document,
                "jsonlist": self.json_list,
                "path": lambda: {"Ident": {"href": "ident/"}, "State": {"href": "state/"}},
                "ident": lambda: appliance.ident(),
                "state": lambda: appliance.state,
            }[kind]()
            return 200, "application/json", copy.deepcopy(document)

    def command(self, appliance, body):
        try:
            command = json.loads(body.decode("utf-8", "replace"))
        except ValueError:
            return 400, "application/json", json.dumps({"Failure": "Invalid body"})
        if not isinstance(command, dict):
            return 400, "application/json", json.dumps({"Failure": "Invalid body"})
        try:
            appliance.command(command)
        except CommandRefused as refusal:
            return 200, "application/json", json.dumps({"Failure": str(refusal)})
        return 200, "application/json", "{}"

    def take_fault(self, method, path):
        with self.lock:
            for fault in self.faults:
                if fault.matches(method, path):
                    if fault.remaining > 0:
                        fault.remaining -= 1
                    return fault
        return None

    def record(self, method, path, header_list, body, connection):
        with self.lock:
            self.requests.append({"method": method, "path": path, "headers": dict(header_list),
                                  "headerList": [list(h) for h in header_list],
                                  "body": body.decode("utf-8", "replace"), "connection": connection,
                                  "time": time.monotonic()})

    def count_connection(self):
        """The number of a newly accepted connection."""
        with self.lock:
            self.connections += 1
            self.connections_total += 1
            return self.connections_total

    def count_in_flight(self, change):
        with self.lock:
            self.in_flight += change
            self.max_in_flight = max(self.max_in_flight, self.in_flight)

    def count_stalled(self, change):
        with self.lock:
            self.stalled += change

    # control

    def control(self, method, path, body):
        """(status, answer) of a control request."""
        try:
            data = json.loads(body) if body else None
        except ValueError:
            return 400, {"error": "body is no JSON"}
        try:
            with self.lock:
                return self.control_locked(method, path, data)
        except (ValueError, KeyError, TypeError, re.error) as problem:
            return 400, {"error": str(problem)}

    def control_locked(self, method, path, data):
        if path == "/requests" and method == "GET":
            return 200, self.requests
        if path == "/reset" and method == "POST":
            self.requests = []
            self.max_in_flight = self.in_flight
            self.connections = 0
            return 200, {}
        if path == "/stats" and method == "GET":
            return 200, {"inFlight": self.in_flight, "maxInFlight": self.max_in_flight,
                         "connections": self.connections, "connectionsTotal": self.connections_total,
                         "stalled": self.stalled}
        if path == "/appliances" and method == "GET":
            return 200, {uid: a.describe() for uid, a in self.appliances.items()}
        if path == "/appliances" and method == "POST":
            appliance = make_appliance(data)
            self.appliances[appliance.uid] = appliance
            return 200, appliance.describe()
        match = re.fullmatch(r"/appliances/([^/]+)(/state|/remove)?", path)
        if match:
            appliance = self.appliances.get(urllib.parse.unquote(match.group(1)))
            if appliance is None:
                return 404, {"error": "no such appliance"}
            if match.group(2) is None and method == "DELETE":
                del self.appliances[appliance.uid]
                return 200, {}
            if match.group(2) is None and method == "GET":
                return 200, appliance.describe()
            if match.group(2) == "/state" and method == "POST":
                appliance.state.update(data)
                return 200, appliance.describe()
            if match.group(2) == "/remove" and method == "POST":
                for member in data.get("members", []):
                    appliance.state.pop(member, None)
                return 200, appliance.describe()
        if path == "/advance" and method == "POST":
            for appliance in self.appliances.values():
                appliance.advance(data.get("minutes", 1))
            return 200, {}
        if path == "/info" and method == "POST":
            self.info = data.get("info")
            return 200, {}
        if path == "/faults" and method == "GET":
            return 200, [dict(f.settings, remaining=f.remaining) for f in self.faults]
        if path == "/faults" and method == "POST":
            fault_settings = data if isinstance(data, list) else [data]
            self.faults.extend(Fault(settings) for settings in fault_settings)
            return 200, {}
        if path == "/faults" and method == "DELETE":
            self.faults = []
            self.release_hanging()
            return 200, {}
        if path == "/release" and method == "POST":
            self.release_hanging()
            return 200, {}
        return 404, {"error": "unknown control request"}

    def release_hanging(self):
        self.release_event.set()
        self.release_event = threading.Event()


def uid_href(uid):
    return urllib.parse.quote(uid, safe="-._~") + "/"


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


# ---- HTTP


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass   # a client that left early is no news


class GatewayHandler(BaseHTTPRequestHandler):
    gateway = None   # set per server class
    counted = False  # the request is in the gateway's in-flight count
    connection_number = 0

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        # the head and the body of an answer go out in two writes: without this, on a kept connection
        # the body waits for the client's delayed acknowledgement of the head (40 ms on Linux)
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_number = self.gateway.count_connection()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_text(self, status, content_type, text):
        self.answer_starts()
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_request("GET")

    def do_PUT(self):
        self.handle_request("PUT")

    def do_POST(self):
        self.handle_request("POST")

    def do_DELETE(self):
        self.handle_request("DELETE")

    def handle_request(self, method):
        # a request counts until its answer starts: a client that sends one request at a time can
        # only start the next once it has the answer
        self.gateway.count_in_flight(1)
        self.counted = True
        try:
            self.answer_request(method)
        finally:
            self.answer_starts()

    def answer_starts(self):
        if self.counted:
            self.counted = False
            self.gateway.count_in_flight(-1)

    def answer_request(self, method):
        body = self.read_body()
        gateway = self.gateway
        path = urllib.parse.urlsplit(self.path).path
        gateway.record(method, self.path, self.headers.items(), body, self.connection_number)
        fault = gateway.take_fault(method, path)
        if fault is not None and not self.apply_fault(fault):
            return
        status, content_type, document = gateway.answer(method, path, body)
        if fault is not None and not isinstance(document, str):
            document = fault.change_document(document)
        if not isinstance(document, str):
            document = json.dumps(document)
        if fault is not None and fault.kind == "trickle":
            self.send_trickled(status, content_type, document, float(fault.settings.get("seconds", 1)))
            return
        self.send_text(status, content_type, document)

    def send_trickled(self, status, content_type, text, interval):
        """The answer's head at once, its body byte by byte: every byte resets a client's idle limit."""
        self.answer_starts()
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        release = self.gateway.release_event
        sent = 0
        self.gateway.count_stalled(1)
        try:
            while sent < len(data):
                if release.is_set():
                    self.wfile.write(data[sent:])
                    return
                self.wfile.write(data[sent:sent + 1])
                sent += 1
                if self.client_left(interval):
                    return
        except OSError:
            return
        finally:
            self.gateway.count_stalled(-1)

    def apply_fault(self, fault):
        """Answers with the fault, or waits for it; True when the normal answer is to follow."""
        kind = fault.kind
        settings = fault.settings
        if kind == "delay":
            self.gateway.release_event.wait(float(settings.get("seconds", 1)))
            return True
        if kind == "hang":
            self.hang()
            return True
        if kind == "status":
            self.send_text(int(settings.get("status", 500)), "application/json", settings.get("body", ""))
        elif kind == "badjson":
            self.send_text(200, "application/json", '{"Status": 5, "RemoteEnable": [15, }')
        elif kind == "badxml":
            self.send_text(200, "application/xml", "<DEVICES><device><UID>1</UID></devic")
        elif kind == "body":
            self.send_text(200, settings.get("type", "application/json"), settings.get("body", ""))
        elif kind == "wide":
            elements = int(settings.get("elements", 1000))
            element = settings.get("element", "0").encode()
            self.send_text(200, "application/json", b"[" + b",".join([element] * elements) + b"]")
        elif kind == "drop":
            self.answer_starts()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            return True
        return False

    def hang(self):
        """Waits until released, the client leaves, or the hang limit passes."""
        release = self.gateway.release_event
        deadline = time.monotonic() + HANG_LIMIT
        self.gateway.count_stalled(1)
        try:
            while time.monotonic() < deadline and not release.is_set():
                if self.client_left(0.1):
                    break
        finally:
            self.gateway.count_stalled(-1)

    def client_left(self, seconds):
        """Waits up to seconds; True when the client closed its end meanwhile."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.1))
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        return True
                except OSError:
                    return True
                # a next request already sent: it waits until this answer is done
                time.sleep(max(0.0, min(end - time.monotonic(), 0.1)))


class ControlHandler(BaseHTTPRequestHandler):
    gateway = None
    switch = None

    def log_message(self, format, *args):
        pass

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = urllib.parse.urlsplit(self.path).path
        if method == "POST" and path in ("/offline", "/online"):
            self.switch(path == "/online")
            status, answer = 200, {}
        else:
            status, answer = self.gateway.control(method, path, body)
        data = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")


class FakeGatewayServer:
    """The fake gateway with its two listeners, for use in a Python test or from main()."""

    def __init__(self, gateway=None, port=0, control_port=0, keep_alive=False):
        self.gateway = gateway or FakeGateway()
        self.gateway_server = None
        self.switch_lock = threading.Lock()
        handler = type("BoundGatewayHandler", (GatewayHandler,),
                       {"gateway": self.gateway, "protocol_version": "HTTP/1.1" if keep_alive else "HTTP/1.0"})
        self.gateway_handler = handler
        self.port = port
        self.open_gateway_port()
        control = type("BoundControlHandler", (ControlHandler,),
                       {"gateway": self.gateway, "switch": staticmethod(self.set_online)})
        self.control_server = QuietServer(("127.0.0.1", control_port), control)
        self.control_port = self.control_server.server_address[1]
        threading.Thread(target=self.control_server.serve_forever, args=(SHUTDOWN_POLL,), daemon=True).start()

    def open_gateway_port(self):
        self.gateway_server = QuietServer(("127.0.0.1", self.port), self.gateway_handler)
        self.port = self.gateway_server.server_address[1]
        threading.Thread(target=self.gateway_server.serve_forever, args=(SHUTDOWN_POLL,), daemon=True).start()

    def set_online(self, online):
        with self.switch_lock:
            if online and self.gateway_server is None:
                self.open_gateway_port()
            elif not online and self.gateway_server is not None:
                server = self.gateway_server
                self.gateway_server = None
                server.shutdown()
                server.server_close()

    def close(self):
        self.set_online(False)
        self.gateway.release_hanging()
        self.control_server.shutdown()
        self.control_server.server_close()


def load_config(path):
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    appliances = [make_appliance(settings) for settings in config.get("appliances", [])]
    return appliances, config.get("info", "XGW3000 fake gateway 1.0")


def main():
    parser = argparse.ArgumentParser(description="fake appliance gateway")
    parser.add_argument("--listen", action="append", default=[],
                        help="accepted for the test harness: 'gateway' and 'control', in this order")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--api-path", default="/Rest/")
    parser.add_argument("--config")
    parser.add_argument("--tick", type=float, default=0.0)
    parser.add_argument("--publish")
    parser.add_argument("--keep-alive", action="store_true")
    args = parser.parse_args()
    if args.listen not in ([], ["gateway", "control"]):
        parser.error("--listen takes 'gateway' then 'control'")

    appliances, info = (load_config(args.config) if args.config else (None, "XGW3000 fake gateway 1.0"))
    gateway = FakeGateway(api_path=args.api_path, appliances=appliances, info=info)
    server = FakeGatewayServer(gateway, args.port, args.control_port, args.keep_alive)
    publisher = None
    if args.publish:
        publisher = subprocess.Popen(["avahi-publish", "-s", args.publish, "_mieleathome._tcp", str(server.port),
                                      "path=" + args.api_path], stdin=subprocess.DEVNULL)
    if args.tick > 0:
        def ticking():
            while True:
                time.sleep(args.tick)
                with gateway.lock:
                    for appliance in gateway.appliances.values():
                        try:
                            appliance.tick()
                        except (TypeError, ValueError, KeyError):
                            pass   # a state a test made up; the clock goes on for the others
        threading.Thread(target=ticking, daemon=True).start()

    print("PORTS %d %d" % (server.port, server.control_port), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def wait_for_stdin_end():
        # unbuffered: a daemon thread still inside sys.stdin's buffered reader when the gateway ends by a
        # signal makes the interpreter abort at its shutdown
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            return
        stop.set()

    # a test harness hands over a pipe and closes it to end the gateway (also when the harness dies)
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        threading.Thread(target=wait_for_stdin_end, daemon=True).start()
    stop.wait()
    if publisher:
        publisher.terminate()
        publisher.wait()
    server.close()


if __name__ == "__main__":
    main()
