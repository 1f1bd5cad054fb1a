#!/usr/bin/python3
"""omblar end to end: the real daemon on a loopback port, driven by the Python vkVM client.

    omblar_api_test.py GROUP      runs one TestCase class (Session, Properties, Lifecycle, Persistence,
                                  FatalStart)
"""
import os
import signal
import socket
import stat
import sys
import time
import unittest

import vdcapi_pb2 as pb
from omblar_daemon import OTHER_VKVM_UID, VKVM_UID, OmblarDaemon, wait_until
from vkvm_client import bye, elements_to_dict, generic_request, get_property, hello, message, ping, set_property

VENDOR = "Ruksal Installations GmbH"
HOST_MODEL_UID = "4E2E874A-11E1-4A6D-BDBD-D2556CAE3CE5"
PRODUCT_VERSION = "1.10.0+gitr1467+d56423c"
# the host's periodic task saves within 5 s once the API has been quiet for 1 s
SAVE_TIMEOUT = 20.0
# a failed host initialisation keeps the daemon alive this long before it ends
FATAL_EXIT_DELAY = 15.0


class OmblarTestCase(unittest.TestCase):
    def run_daemon(self, args=(), **options):
        """A started daemon that serves its port, killed and removed when the test ends."""
        daemon = OmblarDaemon(args, **options).start()
        self.addCleanup(daemon.close)
        daemon.wait_serving()
        return daemon

    def start_session(self, daemon, vkvm_uid=VKVM_UID, api_version=3):
        """A connection that holds the session; returns it and the host's kVUID."""
        vkvm = daemon.connect()
        answer = vkvm.call(hello(vkvm_uid, api_version))
        self.assertEqual(answer.type, pb.VDC_RESPONSE_HELLO, answer)
        return vkvm, answer.vdc_response_hello.kVUID

    def assert_status(self, answer, code, description=None):
        self.assertEqual(answer.type, pb.GENERIC_RESPONSE, answer)
        self.assertEqual(answer.generic_response.code, code, answer)
        if description is not None:
            self.assertEqual(answer.generic_response.description, description)

    def properties(self, vkvm, uid, names):
        answer = vkvm.call(get_property(uid, {name: None for name in names}))
        self.assertEqual(answer.type, pb.VDC_RESPONSE_GET_PROPERTY, answer)
        return elements_to_dict(answer.vdc_response_get_property.properties)

    def assert_pong(self, vkvm, host_uid):
        """A ping in the session is answered by the host's pong, and nothing arrives before it."""
        vkvm.send(ping(host_uid))
        pong = vkvm.receive()
        self.assertEqual((pong.type, pong.vdc_send_pong.kVUID), (pb.VDC_SEND_PONG, host_uid))


# name, api_version (None: left out), answer type, result code, description
HELLO_CASES = [
    ("version_2_accepted", 2, pb.VDC_RESPONSE_HELLO, None, None),
    ("version_3_accepted", 3, pb.VDC_RESPONSE_HELLO, None, None),
    ("version_1_refused", 1, pb.GENERIC_RESPONSE, pb.ERR_INCOMPATIBLE_API,
     "Incompatible vDC API version - found 1, expected 2..3"),
    ("version_4_refused", 4, pb.GENERIC_RESPONSE, pb.ERR_INCOMPATIBLE_API,
     "Incompatible vDC API version - found 4, expected 2..3"),
    ("version_missing", None, pb.GENERIC_RESPONSE, pb.ERR_NOT_IMPLEMENTED,
     "Invalid Parameters - missing 'api_version'"),
]


class Session(OmblarTestCase):
    def setUp(self):
        self.daemon = self.run_daemon()

    def test_hello(self):
        stored = self.daemon.query_store("SELECT vdcHostKVUID FROM VdcHostSettings")
        for name, version, answer_type, code, description in HELLO_CASES:
            with self.subTest(name):
                vkvm = self.daemon.connect()
                fields = {"kVUID": VKVM_UID}
                if version is not None:
                    fields["api_version"] = version
                answer = vkvm.call(message(pb.VKVM_REQUEST_HELLO, **fields))
                self.assertEqual(answer.type, answer_type, answer)
                if code is None:
                    # the host names itself by the identifier it stored at its first start
                    self.assertEqual([(answer.vdc_response_hello.kVUID,)], stored)
                else:
                    self.assert_status(answer, code, description)
                vkvm.close()

    def test_second_vkvm_is_refused_and_the_first_keeps_its_session(self):
        first, host_uid = self.start_session(self.daemon)
        second = self.daemon.connect()
        answer = second.call(hello(OTHER_VKVM_UID))
        self.assert_status(answer, pb.ERR_SERVICE_NOT_AVAILABLE,
                           "this vDC already has an active session with vkVM %s" % VKVM_UID)
        self.assertEqual(second.wait_closed(), b"")
        self.assert_pong(first, host_uid)
        self.assertEqual(self.properties(first, host_uid, ["type"]), {"type": "vDChost"})

    def test_methods_outside_the_session_are_refused(self):
        lonely = self.daemon.connect()
        answer = lonely.call(get_property(VKVM_UID, {"name": None}))
        self.assert_status(answer, pb.ERR_NOT_AUTHORIZED, "no vDC session - cannot call method")
        # the connection stays usable: a hello on it opens the session
        self.assertEqual(lonely.call(hello(VKVM_UID)).type, pb.VDC_RESPONSE_HELLO)
        bystander = self.daemon.connect()
        answer = bystander.call(set_property(VKVM_UID, {"name": "intruder"}))
        self.assert_status(answer, pb.ERR_NOT_AUTHORIZED, "no vDC session - cannot call method")

    def test_bye_answers_and_ends_the_session(self):
        vkvm, host_uid = self.start_session(self.daemon)
        self.assert_status(vkvm.call(bye(host_uid)), pb.ERR_OK)
        self.assertEqual(vkvm.wait_closed(), b"")
        self.daemon.wait_for_log("vDC API session ends because connection closed")
        # the session is free again, also for another vkVM
        other, _ = self.start_session(self.daemon, OTHER_VKVM_UID)
        self.assert_pong(other, host_uid)

    def test_nothing_is_announced_without_gateway_vdcs(self):
        # an announcement would be sent right behind the hello answer, before the pong
        vkvm, host_uid = self.start_session(self.daemon)
        self.assert_pong(vkvm, host_uid)
        self.assertEqual(self.properties(vkvm, host_uid, ["x-ruk-vdcs"]), {"x-ruk-vdcs": None})

    def test_credentials_are_not_logged(self):
        daemon = self.run_daemon(["--loglevel", "7"])
        vkvm, host_uid = self.start_session(daemon)
        secrets = {"authData": "s3cret-auth", "access_token": "acc-tok-77", "client_secret": "csec-99"}
        answer = vkvm.call(generic_request(host_uid, "authenticate", secrets))
        self.assert_status(answer, pb.ERR_MESSAGE_UNKNOWN)
        answer = vkvm.call(set_property(host_uid, {"refresh_token": "ref-tok-55"}))
        self.assertEqual(answer.type, pb.GENERIC_RESPONSE, answer)
        daemon.wait_for_log("vkVM <- vDC (pbuf)")
        self.assertEqual(daemon.terminate(), 1)
        logged = daemon.stdout() + daemon.stderr()
        # the calls are logged with their parameters, the credentials masked
        self.assertIn("authData", logged)
        self.assertIn("refresh_token", logged)
        for secret in list(secrets.values()) + ["ref-tok-55"]:
            self.assertNotIn(secret, logged)

    def test_unknown_target_is_not_found(self):
        vkvm, _ = self.start_session(self.daemon)
        answer = vkvm.call(get_property("EE" * 17, {"name": None}))
        self.assert_status(answer, pb.ERR_NOT_FOUND, "unknown target (missing/invalid kVUID or itemSpec)")


# name, daemon arguments, expected host properties
PROPERTY_CASES = [
    ("defaults", [], {
        "type": "vDChost", "model": "kv-vdc", "modelVersion": PRODUCT_VERSION, "modelUID": HOST_MODEL_UID,
        "vendorName": VENDOR, "vendorId": "vendorname:" + VENDOR, "x-ruk-description": "VdcHost with 0 vDCs:"}),
    ("product_options", ["--productname", "Appliance bridge", "--productversion", "2.0-test"], {
        "model": "Appliance bridge", "modelVersion": "2.0-test"}),
    ("gateway_options_accepted", ["--miele", "auto", "--defaultvdcname", "Kitchen"], {"type": "vDChost"}),
]


class Properties(OmblarTestCase):
    def test_host_properties(self):
        for name, args, expected in PROPERTY_CASES:
            with self.subTest(name):
                daemon = self.run_daemon(args)
                vkvm, host_uid = self.start_session(daemon)
                self.assertEqual(self.properties(vkvm, host_uid, expected.keys()), expected)
                daemon.close()

    def test_name_is_written_and_read_back(self):
        daemon = self.run_daemon()
        vkvm, host_uid = self.start_session(daemon)
        self.assert_status(vkvm.call(set_property(host_uid, {"name": "Utility room"})), pb.ERR_OK)
        self.assertEqual(self.properties(vkvm, host_uid, ["name"]), {"name": "Utility room"})

    def test_other_properties_are_read_only(self):
        daemon = self.run_daemon()
        vkvm, host_uid = self.start_session(daemon)
        answer = vkvm.call(set_property(host_uid, {"model": "forged"}))
        self.assert_status(answer, pb.ERR_FORBIDDEN)
        self.assertEqual(self.properties(vkvm, host_uid, ["model"]), {"model": "kv-vdc"})


# name, signal, whether the daemon ends (with exit code 1)
SIGNAL_CASES = [
    ("sigterm", signal.SIGTERM, True),
    ("sigint", signal.SIGINT, True),
    ("sighup", signal.SIGHUP, True),
    ("sigusr1_logs_statistics", signal.SIGUSR1, False),
]


class Lifecycle(OmblarTestCase):
    def test_signals(self):
        for name, signum, ends in SIGNAL_CASES:
            with self.subTest(name):
                daemon = self.run_daemon(["--loglevel", "6"])
                daemon.signal(signum)
                if ends:
                    self.assertEqual(daemon.wait_exit(), 1)
                    line = "Terminating because pid %d sent signal %d" % (os.getpid(), signum)
                    self.assertIn(line, daemon.stderr())
                    self.assertIn(line, daemon.stdout())
                    self.assertIn("Terminated: ", daemon.stdout())
                else:
                    daemon.wait_for_log("SIGUSR1 requests ")
                    vkvm, host_uid = self.start_session(daemon)
                    self.assert_pong(vkvm, host_uid)
                daemon.close()

    def test_errors_go_to_stderr_only_with_dontlogerrors(self):
        daemon = self.run_daemon(["--dontlogerrors"])
        self.assertEqual(daemon.terminate(), 1)
        self.assertIn("Terminating because pid", daemon.stderr())
        self.assertNotIn("Terminating because pid", daemon.stdout())

    def test_out_of_range_loglevel_keeps_the_daemon_silent(self):
        daemon = self.run_daemon(["--loglevel", "9", "--errlevel", "9"])
        vkvm, host_uid = self.start_session(daemon)
        self.assert_pong(vkvm, host_uid)
        self.assertEqual(daemon.terminate(), 1)
        self.assertEqual((daemon.stdout(), daemon.stderr()), ("", ""))

    def test_default_loglevel_shows_notices_but_not_info(self):
        daemon = self.run_daemon()
        vkvm, _ = self.start_session(daemon)
        daemon.wait_for_log("starts new session with API Version 3")
        self.assertEqual(daemon.terminate(), 1)
        self.assertNotIn("Terminated: ", daemon.stdout())

    def test_startup_delay(self):
        # the delay under test is the daemon's own: the port opens no earlier than a second after start
        daemon = OmblarDaemon(["--startupdelay", "1"]).start()
        self.addCleanup(daemon.close)
        daemon.wait_serving()
        self.assertGreaterEqual(time.monotonic() - daemon.started_at, 0.95)
        self.assertIn("Delaying startup by 1 seconds (-w command line option)", daemon.stdout())


class Persistence(OmblarTestCase):
    def test_first_start_creates_a_private_store_with_the_host_row(self):
        daemon = self.run_daemon()
        self.assertEqual(stat.S_IMODE(os.stat(daemon.store_path()).st_mode), 0o600)
        self.assertEqual(daemon.query_store("SELECT schemaVersion FROM globs"), [(3,)])
        rows = daemon.query_store("SELECT parentID, vdcHostName, vdcCount, vdcConfiguration FROM VdcHostSettings")
        self.assertEqual(rows, [("vDChost", "", 1, "1;")])

    def test_host_name_survives_a_restart(self):
        daemon = self.run_daemon()
        vkvm, host_uid = self.start_session(daemon)
        self.assert_status(vkvm.call(set_property(host_uid, {"name": "Laundry gateway"})), pb.ERR_OK)
        saved = wait_until(lambda: daemon.query_store("SELECT vdcHostName FROM VdcHostSettings")
                           == [("Laundry gateway",)], SAVE_TIMEOUT, 0.1)
        self.assertTrue(saved, "the name was not saved by the periodic task\n" + daemon.output())
        self.assertEqual(daemon.restart(), 1)
        daemon.wait_serving()
        vkvm, restarted_uid = self.start_session(daemon)
        self.assertEqual(restarted_uid, host_uid)
        self.assertEqual(self.properties(vkvm, host_uid, ["name"]), {"name": "Laundry gateway"})
        rows = daemon.query_store("SELECT vdcCount, vdcConfiguration FROM VdcHostSettings")
        self.assertEqual(rows, [(1, "1;")])

    def test_explicit_kvuid_is_used_and_not_stored(self):
        daemon = self.run_daemon(["--kvuid", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"])
        vkvm, host_uid = self.start_session(daemon)
        self.assertEqual(host_uid, "1B4E28BA2FA111D2883F0016D3CCA42700")
        # a changed name makes the host write its row
        self.assert_status(vkvm.call(set_property(host_uid, {"name": "Cellar"})), pb.ERR_OK)
        saved = wait_until(lambda: daemon.query_store("SELECT vdcHostName, vdcHostKVUID FROM VdcHostSettings")
                           == [("Cellar", None)], SAVE_TIMEOUT, 0.1)
        self.assertTrue(saved, daemon.query_store("SELECT * FROM VdcHostSettings"))


class FatalStart(OmblarTestCase):
    def test_port_in_use_ends_the_daemon_after_15_seconds(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            daemon = OmblarDaemon(port=holder.getsockname()[1]).start()
            self.addCleanup(daemon.close)
            daemon.wait_for_log("****** Fatal error - vdc host initialisation failed: ", stream="stderr")
            code = daemon.wait_exit(timeout=FATAL_EXIT_DELAY + 20)
            lifetime = time.monotonic() - daemon.started_at
        self.assertEqual(code, 1)
        self.assertGreaterEqual(lifetime, FATAL_EXIT_DELAY - 0.1)
        self.assertIn("Terminating because of error: ", daemon.stderr())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
