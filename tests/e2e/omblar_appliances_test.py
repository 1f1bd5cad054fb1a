#!/usr/bin/python3
"""omblar with "--miele" end to end: the real daemon against the fake appliance gateway
(tests/support/fake_gateway.py), driven by the vkVM test client. Runs inside tests/support/avahi_env.sh:
a network and mount namespace of its own with a private avahi-daemon on loopback, where
/etc/default/locale can be varied by a bind mount.

    omblar_appliances_test.py GROUP    Appliances   configured gateway address: devices, properties, pushes,
                                                    actions, scene 76, the address check
                                       Language     program names as /etc/default/locale selects them
                                       Discovery    the gateway found by DNS-SD ("_mieleathome._tcp")
                                       Faults       gateway down, slow, hanging, 404, bad documents
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import vdcapi_pb2 as pb
from omblar_daemon import OmblarDaemon, wait_until
from vkvm_client import set_property
from omblar_gateway import (GTIN, LOCALE_FILE, ApplianceSession, FakeGatewayProcess, appliance_kvuid, model_of,
                            state_value, write_model_files)

WASHER = "000149411111"
DISH_WASHER = "000149422222"
WINE_FRIDGE = "000149433333"
HOOD = "000149444444"
# polls come every 2 s; a change shows within two of them, more on a slow machine
PUSH_TIMEOUT = 15.0
ANNOUNCE_TIMEOUT = 40.0
DISCOVERY_TIMEOUT = 100.0
# a poll that gets no answer, or a trickled one, ends at its deadline (4 s); the polls queued behind
# it then run
HANG_TIMEOUT = 20.0
# logged (at level 7) for every gateway request, with its error or "<none>"
ANSWER_LINE = "received JSON response (Error="


def in_private_namespace():
    return bool(os.environ.get("RUK_AVAHI_ENV"))


class GatewayTestCase(unittest.TestCase):
    gateway_args = ()

    def setUp(self):
        if not in_private_namespace():
            self.fail("run inside tests/support/avahi_env.sh (a private network and mount namespace)")
        self.gateway = FakeGatewayProcess(self.gateway_args)
        self.addCleanup(self.gateway.close)
        self.config_dir = tempfile.mkdtemp(prefix="omblar_models_")
        self.addCleanup(shutil.rmtree, self.config_dir, True)
        write_model_files(self.config_dir, self.gateway.tech_types())

    def start(self, address=None, args=(), discovery=False):
        """omblar with one gateway vDC and a vkVM session; with an address, "mieleHostIp" is set to it."""
        self.daemon = OmblarDaemon(["--miele", "auto", "--configdir", self.config_dir, "--loglevel", "7"] + list(args),
                                   discovery=discovery).start()
        self.addCleanup(self.daemon.close)
        self.daemon.wait_serving()
        self.session = ApplianceSession(self.daemon.connect())
        if address is not None:
            self.assertEqual(self.session.set_gateway_address(address), pb.ERR_OK)
        return self.session

    def wait_all_announced(self, uids=(WASHER, DISH_WASHER, WINE_FRIDGE, HOOD), timeout=ANNOUNCE_TIMEOUT):
        try:
            self.session.wait_announced([appliance_kvuid(uid) for uid in uids], timeout)
        except AssertionError as failure:
            raise AssertionError("%s\n%s" % (failure, self.daemon.output()))

    def state(self, uid, state):
        props = self.session.properties(appliance_kvuid(uid), {"deviceStates": {state: None}})
        return state_value(props["deviceStates"][state])

    def device_property(self, uid, name):
        return self.session.properties(appliance_kvuid(uid), {"deviceProperties": {name: None}})[
            "deviceProperties"][name]

    def wait_push(self, uid, state, value, timeout=PUSH_TIMEOUT):
        try:
            return self.session.wait_push(appliance_kvuid(uid), state, value, timeout)
        except AssertionError as failure:
            raise AssertionError("%s\n%s" % (failure, self.daemon.output()))


class Appliances(GatewayTestCase):
    def test_devices_are_announced_with_their_identity(self):
        self.start(self.gateway.address)
        self.wait_all_announced()
        for uid in (WASHER, DISH_WASHER, WINE_FRIDGE, HOOD):
            props = self.session.properties(appliance_kvuid(uid), {"model": None, "oemModelGuid": None,
                                                                   "hardwareGuid": None, "vendorName": None})
            tech_type = self.gateway.appliances()[uid]["ident"]["DeviceIdentLabel"]["TechType"]
            self.assertEqual(props["model"], model_of(tech_type))
            self.assertEqual(props["oemModelGuid"], "gs1:(01)" + GTIN)
            self.assertEqual(props["hardwareGuid"], "deviceId:" + uid)
            self.assertEqual(props["vendorName"], "Miele")
        # the address is stored and read back
        props = self.session.properties(self.session.wait_vdc(), {"mieleHostIp": None})
        self.assertEqual(props["mieleHostIp"], self.gateway.address)
        # a clean end with appliances and their polls under way (the sanitizer checks for leaks)
        self.assertEqual(self.daemon.terminate(), 1)

    def test_states_and_properties_follow_the_appliance(self):
        self.start(self.gateway.address)
        self.wait_all_announced()
        self.assertEqual(self.state(WASHER, "OperationMode"), "ModeReady")
        self.assertEqual(self.state(WASHER, "RemoteControlState"), "RemoteControlEnabled")
        self.assertEqual(self.state(WINE_FRIDGE, "WineFridgeStatusTop"), 1)
        self.assertEqual(self.device_property(WINE_FRIDGE, "WineFridgeTargetTemp"), 12)
        self.assertEqual(self.device_property(WASHER, "SpinSpeed"), 1200)
        self.session.take_pushes()
        self.gateway.set_state(DISH_WASHER, {"Status": 8})
        self.assertEqual(self.wait_push(DISH_WASHER, "OperationMode", "ModeFailure"), ["EvProgramFailure"])
        self.gateway.set_state(HOOD, {"Light": 1})
        self.assertEqual(self.wait_push(HOOD, "LightingStatus", "On"), [])
        self.gateway.set_state(WINE_FRIDGE, {"StatusTop": 3, "SignalDoor": True})
        self.wait_push(WINE_FRIDGE, "WineFridgeStatusTop", 3)
        self.wait_push(WINE_FRIDGE, "DoorState", "DoorStateOpen")

    def test_actions_reach_the_appliance(self):
        self.start(self.gateway.address)
        self.wait_all_announced()
        washer = appliance_kvuid(WASHER)
        self.session.take_pushes()
        self.assertEqual(self.session.invoke(washer, "std.ActionStart")[0], pb.ERR_OK)
        self.assertEqual(self.wait_push(WASHER, "OperationMode", "ModeRunning"), ["EvProgramStarted"])
        self.assertEqual(self.session.invoke(washer, "std.ActionStop")[0], pb.ERR_OK)
        self.wait_push(WASHER, "OperationMode", "ModeReady")
        self.gateway.reset()
        code, _ = self.session.invoke(washer, "std.ActionChangeDelayedStart", {"ParamDelayedStart": 90})
        self.assertEqual(code, pb.ERR_OK)
        self.wait_push(WASHER, "OperationMode", "ModeWaitingDelayedStart")
        puts = [r["body"] for r in self.gateway.requests() if r["method"] == "PUT"]
        self.assertEqual([json_of(body) for body in puts], [{"StartTime": [1, 30]}])
        # out of range: refused before anything is sent
        self.gateway.reset()
        code, _ = self.session.invoke(washer, "std.ActionChangeDelayedStart", {"ParamDelayedStart": 1440})
        self.assertNotEqual(code, pb.ERR_OK)
        # a command the appliance refuses reaches the caller as an error
        code, _ = self.session.invoke(appliance_kvuid(DISH_WASHER), "std.ActionStop")
        self.assertNotEqual(code, pb.ERR_OK)
        self.assertEqual([r for r in self.gateway.requests() if r["method"] == "PUT" and WASHER in r["path"]], [])

    def test_scene_76_stops_the_program(self):
        self.start(self.gateway.address)
        self.wait_all_announced()
        self.assertEqual(self.session.invoke(appliance_kvuid(DISH_WASHER), "std.ActionStart")[0], pb.ERR_OK)
        self.wait_push(DISH_WASHER, "OperationMode", "ModeRunning")
        self.gateway.reset()
        self.session.take_pushes()
        self.session.call_scene(appliance_kvuid(DISH_WASHER), 76)
        self.session.call_scene(appliance_kvuid(WINE_FRIDGE), 76)
        self.wait_push(DISH_WASHER, "OperationMode", "ModeReady")
        puts = [(r["path"], json_of(r["body"])) for r in self.gateway.requests() if r["method"] == "PUT"]
        self.assertEqual(puts, [("/Rest/devices/%s/state/" % DISH_WASHER, {"ProcessAction": 2})])

    def test_address_that_is_no_host_is_refused(self):
        self.start(self.gateway.address)
        self.wait_all_announced()
        for bad in ("127.0.0.1/x", "user@127.0.0.1", "127.0.0.1:0", "a b", "::1"):
            answer = self.session.call(set_property(self.session.wait_vdc(), {"mieleHostIp": bad}))
            # 400 travels as "not implemented", with its text
            self.assertEqual(answer.generic_response.code, pb.ERR_NOT_IMPLEMENTED, bad)
            self.assertIn("mieleHostIp", answer.generic_response.description)
        props = self.session.properties(self.session.wait_vdc(), {"mieleHostIp": None})
        self.assertEqual(props["mieleHostIp"], self.gateway.address)
        self.assertEqual(self.session.vanished, [])

    def host_row_saved(self):
        try:
            return self.daemon.query_store("SELECT vdcCount FROM VdcHostSettings")
        except sqlite3.Error:
            return False

    def test_one_gateway_vdc_per_listed_instance_up_to_the_count(self):
        self.start()
        self.session.wait_vdc()
        self.daemon.wait_for_log("done collecting")
        self.assertTrue(wait_until(self.host_row_saved, 20.0, 0.2), self.daemon.output())
        self.daemon.terminate()
        db = sqlite3.connect(self.daemon.store_path())
        db.execute("UPDATE VdcHostSettings SET vdcCount = 2, vdcConfiguration = '3;1;;2;2;'")
        db.commit()
        db.close()
        self.daemon.start()
        self.daemon.wait_serving()
        self.session = ApplianceSession(self.daemon.connect())
        self.session.wait_for(lambda: len(self.session.vdcs) >= 2, 20.0, "two vDCs not announced")
        self.session.pump(timeout=2.0)
        # 3 lies beyond the count, 2 is listed twice
        self.assertEqual(len(set(self.session.vdcs)), 2, self.session.vdcs)


def json_of(text):
    return json.loads(text)


def failed_requests(log):
    """The gateway requests that the log shows ended in an error."""
    return log.count(ANSWER_LINE) - log.count(ANSWER_LINE + "<none>)")


class Language(GatewayTestCase):
    def program_name_with_locale(self, content):
        locale = os.path.join(self.config_dir, "locale")
        with open(locale, "w") as f:
            f.write(content)
        subprocess.run(["mount", "--bind", locale, LOCALE_FILE], check=True)
        try:
            self.start(self.gateway.address)
            self.wait_all_announced((WASHER,))
            return wait_until(lambda: self.device_property(WASHER, "ProgramID"), PUSH_TIMEOUT, 0.2)
        finally:
            self.daemon.close()
            subprocess.run(["umount", LOCALE_FILE], check=True)

    def test_english(self):
        self.assertEqual(self.program_name_with_locale("LANG=C\nVARN7_LOCALE=en_US.UTF-8\n"), "Cottons")

    def test_german(self):
        self.assertEqual(self.program_name_with_locale("VARN7_LOCALE=de_DE.UTF-8\n"), "Baumwolle")

    def test_undecided_is_german(self):
        self.assertEqual(self.program_name_with_locale("LANG=en_US.UTF-8\n"), "Baumwolle")


class Discovery(GatewayTestCase):
    # the gateway is reached on the port of HTTP, whatever port its record names
    gateway_args = ("--publish", "XGW3000 Fake Gateway", "--port", "80")

    def test_gateway_is_found_by_dnssd(self):
        self.start()
        # the first browse comes before DNS-SD runs; the browse is retried every 15 s
        self.wait_all_announced(timeout=DISCOVERY_TIMEOUT)
        self.assertEqual(self.state(HOOD, "OperationMode"), "ModeRunning")


class Faults(GatewayTestCase):
    def test_failing_appliance_keeps_its_states_while_the_others_are_polled(self):
        self.start(self.gateway.address)
        self.wait_all_announced()
        for fault in ({"kind": "status", "status": 404}, {"kind": "status", "status": 500}, {"kind": "badjson"},
                      {"kind": "drop"}, {"kind": "nulls"}, {"kind": "short"},
                      {"kind": "missing", "members": ["Status", "RemoteEnable"]},
                      {"kind": "delay", "seconds": 3},
                      # an answer no gateway sends: more JSON values than any of its documents has
                      {"kind": "wide", "elements": 16384}):
            with self.subTest(fault=fault["kind"]):
                self.gateway.clear_faults()
                self.gateway.add_fault(dict(fault, path="%s/state/$" % WASHER))
                self.session.take_pushes()
                self.gateway.set_state(HOOD, {"Light": 1})
                self.wait_push(HOOD, "LightingStatus", "On")
                self.gateway.set_state(HOOD, {"Light": 2})
                self.wait_push(HOOD, "LightingStatus", "Off")
                self.assertEqual(self.state(WASHER, "OperationMode"), "ModeReady")
        self.gateway.clear_faults()
        self.gateway.set_state(WASHER, {"Status": 5})
        self.wait_push(WASHER, "OperationMode", "ModeRunning")
        self.daemon.check_running()

    def test_bad_enumeration_documents_do_not_stop_the_daemon(self):
        self.start()
        for fault in ({"kind": "badjson", "path": "^/Rest/$"}, {"kind": "badxml", "path": "homebus"},
                      {"kind": "nulls", "path": "ident"}, {"kind": "missing", "path": "ident",
                                                           "members": ["DeviceIdentLabel.TechType"]}):
            with self.subTest(fault=fault["kind"]):
                self.gateway.clear_faults()
                self.gateway.reset()
                self.gateway.add_fault(fault)
                self.assertEqual(self.session.set_gateway_address(self.gateway.address), pb.ERR_OK)
                self.assertTrue(wait_until(lambda: self.gateway.answered(fault["path"]), PUSH_TIMEOUT),
                                "%s not requested\n%s" % (fault["path"], self.daemon.output()))
                self.session.pump()
                self.session.properties(self.session.wait_vdc(), {"mieleHostIp": None})
                self.daemon.check_running()
        self.gateway.clear_faults()
        self.assertEqual(self.session.set_gateway_address(self.gateway.address), pb.ERR_OK)
        self.wait_all_announced()

    def test_polling_resumes_when_the_gateway_comes_back(self):
        self.start(self.gateway.address)
        self.wait_all_announced()
        logged = len(self.daemon.stdout())
        self.gateway.set_online(False)
        # a whole round of polls fails before the gateway returns
        self.assertTrue(wait_until(lambda: failed_requests(self.daemon.stdout()[logged:]) >= 4, PUSH_TIMEOUT, 0.1),
                        self.daemon.output())
        self.gateway.set_state(WASHER, {"Status": 5})
        self.gateway.set_online(True)
        self.wait_push(WASHER, "OperationMode", "ModeRunning")
        # a request that hangs, or whose answer trickles in, ends at its deadline; then every appliance
        # is polled again
        for fault, status, mode in ((dict(kind="hang"), 8, "ModeFailure"),
                                    (dict(kind="trickle", seconds=1.0), 3, "ModeReady")):
            with self.subTest(fault=fault["kind"]):
                self.gateway.clear_faults()
                self.gateway.add_fault(dict(fault, path="%s/state/$" % HOOD, count=1))
                # the stalled poll is under way: the polls behind it wait
                self.assertTrue(wait_until(lambda: self.gateway.control("GET", "/faults")[0]["remaining"] == 0,
                                           PUSH_TIMEOUT, 0.1), self.daemon.output())
                self.gateway.set_state(DISH_WASHER, {"Status": status})
                self.wait_push(DISH_WASHER, "OperationMode", mode, timeout=HANG_TIMEOUT)
        # stored settings are untouched
        props = self.session.properties(self.session.wait_vdc(), {"mieleHostIp": None})
        self.assertEqual(props["mieleHostIp"], self.gateway.address)
        self.daemon.check_running()


if __name__ == "__main__":
    unittest.main()
