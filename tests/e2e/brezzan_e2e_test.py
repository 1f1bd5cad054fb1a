#!/usr/bin/python3
"""brezzan end to end: the real daemon with "--netatmo-v2" inside weather_cloud_env.sh, where the fake
weather cloud answers as api.netatmo.com on port 443, driven by the Python vkVM client.

    brezzan_e2e_test.py GROUP     runs one TestCase class (Account, Polling, CommandLine) inside a fresh cloud
                                  environment whose documents carry current measurement times
"""
import os
import shutil
import signal
import stat
import sys
import time
import unittest

import vdcapi_pb2 as pb
from brezzan_daemon import (ACCESS_TOKEN, CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN, BrezzanDaemon, FakeCloud,
                            fresh_fixture_dir, run_in_cloud_env)
from omblar_daemon import VKVM_UID, DaemonFailure, wait_until
from vkvm_client import ReceiveTimeout, elements_to_dict, generic_request, generic_response, get_property, hello

# one station with an outdoor and two additional indoor modules (wind and rain gauges are not
# presented), three coaches
DEVICE_COUNT = 7
USER_EMAIL = "john@doe.com"
STATION_TEMPERATURE = 24.6
# the poll cycle starts 30 s after a scan
POLL_TIMEOUT = 75.0
# what parsing one answer of the cloud may take of the heap (connectors/weather-cloud/netatmo_answer_limits.hpp)
MAX_ANSWER_WEIGHT = 4 * 1024 * 1024
# what a number takes parsed
NUMBER_WEIGHT = 64
WAIT_FOR_TOKEN_ANSWER = "Stopping once the token renewal under way has its answer (at most 5 seconds)"


def auth_data(**members):
    import json
    data = {"access_token": ACCESS_TOKEN, "refresh_token": REFRESH_TOKEN, "client_id": CLIENT_ID,
            "client_secret": CLIENT_SECRET}
    data.update(members)
    return json.dumps({k: v for k, v in data.items() if v is not None})


class Session:
    """A vkVM session that answers the daemon's announcements and keeps what it was sent."""

    def __init__(self, test, daemon):
        self.test = test
        self.vkvm = daemon.connect()
        answer = self.vkvm.call(hello(VKVM_UID, 3))
        test.assertEqual(answer.type, pb.VDC_RESPONSE_HELLO, answer)
        self.host_uid = answer.vdc_response_hello.kVUID
        self.vdc_uid = None
        self.devices = []
        self.vanished = []
        self.pushes = []       # (kVUID, changed properties as dict)
        self.wait_for(lambda: self.vdc_uid is not None, 20.0, "the cloud vDC's announcement")

    def pump(self, timeout):
        """Handles what arrives within the timeout."""
        try:
            message = self.vkvm.receive(timeout)
        except ReceiveTimeout:
            return
        if message.type == pb.VDC_SEND_ANNOUNCE_VDC:
            self.vdc_uid = message.vdc_send_announce_vdc.kVUID
            self.vkvm.send(generic_response(message.message_id))
        elif message.type == pb.VDC_SEND_ANNOUNCE_DEVICE:
            self.devices.append(message.vdc_send_announce_device.kVUID)
            self.vkvm.send(generic_response(message.message_id))
        elif message.type == pb.VDC_SEND_VANISH:
            self.vanished.append(message.vdc_send_vanish.kVUID)
        elif message.type == pb.VDC_SEND_PUSH_NOTIFICATION:
            push = message.vdc_send_push_notification
            self.pushes.append((push.kVUID, elements_to_dict(push.changedproperties)))

    def wait_for(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %.0f s" % (what, timeout))
            self.pump(min(left, 0.5))

    def call(self, envelope):
        answer = self.vkvm.call(envelope)
        # what call() passed over is handled like everything else
        while self.vkvm.held:
            self.pump(0)
        return answer

    def method(self, uid, name, params=None):
        answer = self.call(generic_request(uid, name, params))
        self.test.assertEqual(answer.type, pb.GENERIC_RESPONSE, answer)
        return answer.generic_response

    def properties(self, uid, names):
        answer = self.call(get_property(uid, {name: None for name in names}))
        self.test.assertEqual(answer.type, pb.VDC_RESPONSE_GET_PROPERTY, answer)
        return elements_to_dict(answer.vdc_response_get_property.properties)

    def sensor_values(self, name):
        """Every pushed value of the sensors with that behaviour id."""
        values = []
        for _, changed in self.pushes:
            states = changed.get("sensorStates") or {}
            state = states.get(name)
            if isinstance(state, dict) and state.get("value") is not None:
                values.append(state["value"])
        return values


class BrezzanTestCase(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.cloud.control("reset")
        # an earlier test may have rotated the account's tokens
        self.cloud.control("account", client_id=CLIENT_ID, client_secret=CLIENT_SECRET, access_token=ACCESS_TOKEN,
                           refresh_token=REFRESH_TOKEN)

    def run_daemon(self, args=("--netatmo-v2", "--loglevel", "7")):
        daemon = BrezzanDaemon(args).start()
        self.addCleanup(daemon.close)
        daemon.wait_serving()
        return daemon

    def stored_account(self, daemon):
        rows = daemon.query_store("SELECT accessToken, refreshToken, clientId, clientSecret FROM CommSettings")
        self.assertEqual(len(rows), 1, rows)
        return rows[0]

    def assert_no_secret_logged(self, daemon):
        output = daemon.all_output()
        self.assertIn("authenticate", output)     # the level-7 log did record the exchange
        for secret in self.cloud.secrets_seen():
            self.assertNotIn(secret, output, "a secret appears in the daemon's log")
            # nor in the encoded forms that URLs and form bodies carry
            for encoded in (secret.replace("|", "%7C"), "".join(c if c.isalnum() else "%%%02X" % ord(c) for c in secret)):
                self.assertNotIn(encoded, output, "a secret appears encoded in the daemon's log")

    def authenticate(self, session):
        status = session.method(session.vdc_uid, "authenticate", {"authData": auth_data()})
        self.assertEqual(status.code, pb.ERR_OK, status)
        session.wait_for(lambda: len(session.devices) >= DEVICE_COUNT, 60.0, "announcement of every device")


class Account(BrezzanTestCase):
    def test_unusable_auth_data_is_refused_and_nothing_stored(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        cases = [({"authData": "not json"}, "Cannot create from authData json"),
                 ({}, "Cannot create from authData json"),
                 ({"authData": auth_data(client_secret=None)}, "Cannot parse authData json")]
        for params, text in cases:
            status = session.method(session.vdc_uid, "authenticate", params)
            self.assertNotEqual(status.code, pb.ERR_OK, params)
            self.assertEqual(status.description, text)
        props = session.properties(session.vdc_uid, ["netatmoAccountStatus", "netatmoUserEmail"])
        self.assertEqual(props, {"netatmoAccountStatus": "disconnected", "netatmoUserEmail": ""})
        self.assertEqual(session.devices, [])
        self.assertFalse([r for r in self.cloud.requests() if r["endpoint"] != "other"])

    def test_authenticate_announces_the_devices_and_disconnect_removes_them(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        self.authenticate(session)
        self.assertEqual(len(set(session.devices)), DEVICE_COUNT)
        props = session.properties(session.vdc_uid, ["netatmoAccountStatus", "netatmoUserEmail"])
        self.assertEqual(props, {"netatmoAccountStatus": "connected", "netatmoUserEmail": USER_EMAIL})
        self.assertEqual(self.stored_account(daemon), (ACCESS_TOKEN, REFRESH_TOKEN, CLIENT_ID, CLIENT_SECRET))
        # the store holds the account's secrets: the daemon's user alone may read it
        mode = stat.S_IMODE(os.stat(daemon.store_path()).st_mode)
        self.assertEqual(mode & 0o077, 0, oct(mode))
        data_requests = [r for r in self.cloud.requests() if r["endpoint"] in ("stations", "coaches")]
        self.assertEqual({r["status"] for r in data_requests}, {200})

        status = session.method(session.vdc_uid, "disconnect")
        self.assertEqual(status.code, pb.ERR_OK, status)
        session.wait_for(lambda: set(session.vanished) >= set(session.devices), 20.0, "vanish of every device")
        props = session.properties(session.vdc_uid, ["netatmoAccountStatus"])
        self.assertEqual(props, {"netatmoAccountStatus": "disconnected"})
        self.assertEqual(self.stored_account(daemon), ("", "", "", ""))
        self.assert_no_secret_logged(daemon)


    def start_renewal(self, session, fault):
        """Expires the access token and lets a scan start the renewal, which the token endpoint meets with
        the fault; returns once the endpoint has the request."""
        self.cloud.expire()
        self.cloud.fault("token", fault)
        # a call whose answer comes when the scan ends, which is not waited for
        session.vkvm.send(generic_request(session.vdc_uid, "scanDevices", {"incremental": True},
                                          message_id=session.vkvm.next_message_id()))

        def token_request():
            tokens = [r for r in self.cloud.requests() if r["endpoint"] == "token"]
            return bool(tokens) and (fault == "stall" or tokens[-1]["status"] is not None)
        self.assertTrue(wait_until(token_request, 20.0), self.cloud.requests())

    def test_clean_stop_during_a_renewal_waits_for_the_rotated_token(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        self.authenticate(session)
        # the service renews at once, retiring the stored refresh token, and its answer is on its way
        self.start_renewal(session, "late")
        rotated = self.cloud.tokens()["refresh_token"]
        self.assertNotEqual(rotated, REFRESH_TOKEN)
        daemon.signal(signal.SIGTERM)
        daemon.wait_for_log(WAIT_FOR_TOKEN_ANSWER, 10.0)
        # how long it waits is for the unit tests, on the test clock
        daemon.check_running()
        self.cloud.control("release")
        self.assertEqual(daemon.wait_exit(15.0), 1)
        self.assertEqual(self.stored_account(daemon)[1], rotated)
        self.assertIn("Terminating because pid", daemon.stdout() + daemon.stderr())

    def test_second_stop_signal_during_the_wait_stops_at_once(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        self.authenticate(session)
        self.start_renewal(session, "stall")
        daemon.signal(signal.SIGINT)
        daemon.wait_for_log(WAIT_FOR_TOKEN_ANSWER, 10.0)
        daemon.signal(signal.SIGHUP)
        self.assertEqual(daemon.wait_exit(15.0), 1)
        # the second signal ended it, once, and the grace had no part in it
        stdout = daemon.stdout()
        self.assertEqual(stdout.count("Terminating because pid"), 1, stdout)
        self.assertIn("sent signal %d\n" % signal.SIGHUP, stdout)
        self.assertNotIn("No token answer in time", stdout)
        self.assertEqual(self.stored_account(daemon), (ACCESS_TOKEN, REFRESH_TOKEN, CLIENT_ID, CLIENT_SECRET))
        self.cloud.control("release")

    def test_clean_stop_waits_for_a_silent_token_endpoint_a_few_seconds_only(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        self.authenticate(session)
        self.start_renewal(session, "stall")
        stopped = time.monotonic()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(15.0), 1)
        self.assertLess(time.monotonic() - stopped, 10.0)
        self.assertIn("No token answer in time: stopping without it", daemon.stdout())
        # the account is as it was: the service carried nothing out
        self.assertEqual(self.stored_account(daemon), (ACCESS_TOKEN, REFRESH_TOKEN, CLIENT_ID, CLIENT_SECRET))
        self.cloud.control("release")

    def test_answers_past_the_limits_fail_the_scan_and_the_next_one_works(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        self.authenticate(session)
        # an answer no service sends: zeros that would take more parsed than any of its documents
        self.cloud.fault("stations", "wide", elements=MAX_ANSWER_WEIGHT // NUMBER_WEIGHT)
        status = session.method(session.vdc_uid, "scanDevices", {"incremental": True})
        self.assertNotEqual(status.code, pb.ERR_OK, status)
        self.assertIn("refused: at offset 0: more than %d bytes once parsed" % MAX_ANSWER_WEIGHT, daemon.all_output())
        self.assertEqual(session.properties(session.vdc_uid, ["netatmoUserEmail"]), {"netatmoUserEmail": USER_EMAIL})
        status = session.method(session.vdc_uid, "scanDevices", {"incremental": True})
        self.assertEqual(status.code, pb.ERR_OK, status)
        props = session.properties(session.vdc_uid, ["netatmoAccountStatus"])
        self.assertEqual(props, {"netatmoAccountStatus": "connected"})
        daemon.check_running()


class Polling(BrezzanTestCase):
    def test_polls_survive_token_expiry_and_restart_with_the_rotated_token(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        self.authenticate(session)

        # 30 s after the scan the poll cycle hands the measurements to the devices, which push them
        session.wait_for(lambda: STATION_TEMPERATURE in session.sensor_values("SensorTemperature"),
                         POLL_TIMEOUT, "pushed station temperature")
        self.assertIn(749, session.sensor_values("SensorCO2"))

        # the access token expires: the next query renews it and the rotated refresh token is stored
        self.cloud.expire()
        status = session.method(session.vdc_uid, "scanDevices", {"incremental": True})
        self.assertEqual(status.code, pb.ERR_OK, status)
        token_requests = [r for r in self.cloud.requests() if r["endpoint"] == "token"]
        self.assertEqual([(r["form"]["refresh_token"], r["status"]) for r in token_requests],
                         [(REFRESH_TOKEN, 200)])
        rotated = self.cloud.tokens()["refresh_token"]
        self.assertNotEqual(rotated, REFRESH_TOKEN)
        stored = self.stored_account(daemon)
        self.assertEqual(stored[1], rotated)
        self.assertIn(stored[0], self.cloud.tokens()["access_tokens"])
        props = session.properties(session.vdc_uid, ["netatmoAccountStatus"])
        self.assertEqual(props, {"netatmoAccountStatus": "connected"})

        # after a restart with an expired access token the stored, rotated refresh token renews it
        self.cloud.expire()
        self.cloud.control("reset")
        session.vkvm.close()
        self.assertEqual(daemon.restart(), 1)   # ended by a signal
        daemon.wait_serving()

        def renewed_and_asked():
            requests = self.cloud.requests()
            tokens = [r for r in requests if r["endpoint"] == "token"]
            stations = [r for r in requests if r["endpoint"] == "stations" and r["status"] == 200]
            return tokens and stations
        if not wait_until(renewed_and_asked, 30.0, 0.1):
            raise DaemonFailure("no renewed stations query after the restart\n%s\n%r" %
                                (daemon.output(), self.cloud.requests()))
        token_requests = [r for r in self.cloud.requests() if r["endpoint"] == "token"]
        self.assertEqual([(r["form"]["refresh_token"], r["status"]) for r in token_requests], [(rotated, 200)])
        self.assertEqual(self.stored_account(daemon)[1], self.cloud.tokens()["refresh_token"])

        # and the devices come back with their values for a new session
        session = Session(self, daemon)
        session.wait_for(lambda: len(session.devices) >= DEVICE_COUNT, 30.0, "announcement after the restart")
        self.assert_no_secret_logged(daemon)


    def test_scan_ended_by_a_usage_limit_is_made_good_by_the_next_poll(self):
        daemon = self.run_daemon()
        session = Session(self, daemon)
        # the coach answer of the scan says the usage limit is reached, two bytes at a time
        usage_limit = '{"error":{"code":26,"message":"User usage reached"}}'
        self.cloud.fault("coaches", "status", status=403, body=usage_limit, piece=2)
        status = session.method(session.vdc_uid, "authenticate", {"authData": auth_data()})
        self.assertEqual(status.code, pb.ERR_OK, status)

        def asked(endpoint):
            return [r for r in self.cloud.requests() if r["endpoint"] == endpoint]
        session.wait_for(lambda: [r["status"] for r in asked("coaches")] == [403], 20.0, "the usage-limited answer")
        session.pump(1.0)
        self.assertEqual(session.devices, [])
        props = session.properties(session.vdc_uid, ["netatmoAccountStatus"])
        self.assertEqual(props, {"netatmoAccountStatus": "offline"})

        # the poll 30 s after the scan gets the stations: the scan runs again with them and asks for the
        # coaches only, no token is renewed
        session.wait_for(lambda: len(session.devices) >= DEVICE_COUNT, POLL_TIMEOUT, "the devices after the poll")
        session.pump(2.0)
        self.assertEqual(len(asked("stations")), 2)
        self.assertEqual([r["status"] for r in asked("coaches")], [403, 200])
        self.assertEqual(asked("token"), [])
        props = session.properties(session.vdc_uid, ["netatmoAccountStatus"])
        self.assertEqual(props, {"netatmoAccountStatus": "connected"})
        # the answer in pieces is one log line, which says what it is (errors go to stderr as well)
        log = daemon.stdout()
        self.assertEqual(log.count("Usage limit of the service reached (HTTP 403)"), 1, daemon.output())
        self.assertNotIn("Authorization Error", log)
        daemon.check_running()


class CommandLine(BrezzanTestCase):
    def run_to_end(self, args):
        daemon = BrezzanDaemon(args).start()
        self.addCleanup(daemon.close)
        return daemon.wait_exit(), daemon.stdout() + daemon.stderr()

    def test_option_errors_and_usage(self):
        cases = [(["--deltatstamps"], 1), (["--miele", "auto"], 1), (["--netatmo-v2", "stray"], 0), (["--help"], 0)]
        for extra, code in cases:
            exit_code, output = self.run_to_end(extra)
            self.assertEqual(exit_code, code, (extra, output))
            self.assertIn("Usage: ", output, extra)
            self.assertIn("--netatmo-v2", output)
            self.assertNotIn("--deltatstamps", output)

    def test_identity_of_host_and_cloud_vdc(self):
        daemon = self.run_daemon(("--netatmo-v2",))
        session = Session(self, daemon)
        self.assertEqual(session.properties(session.host_uid, ["model", "modelVersion"]),
                         {"model": "pellix-vdc", "modelVersion": "1.3.9+gitr265+9e94b23"})
        self.assertEqual(session.properties(session.vdc_uid, ["name", "model", "netatmoUserEmail"]),
                         {"name": "Netatmo Controller", "model": "kV Netatmo", "netatmoUserEmail": ""})

    def test_without_the_option_there_is_no_vdc(self):
        daemon = self.run_daemon(("--productname", "weather-host"))
        vkvm = daemon.connect()
        answer = vkvm.call(hello(VKVM_UID, 3))
        host_uid = answer.vdc_response_hello.kVUID
        props = elements_to_dict(vkvm.call(get_property(host_uid, {"model": None, "x-ruk-vdcs": None}))
                                 .vdc_response_get_property.properties)
        self.assertEqual(props, {"model": "weather-host", "x-ruk-vdcs": None})
        self.assertTrue(vkvm.expect_nothing(1.0))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[sys.argv[2]])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    if len(sys.argv) != 2 or sys.argv[1] not in ("Account", "Polling", "CommandLine"):
        print(__doc__)
        return 2
    fixtures = fresh_fixture_dir()
    try:
        return run_in_cloud_env([sys.executable, os.path.abspath(__file__), "--inner", sys.argv[1]],
                                ["--data-dir", fixtures])
    finally:
        shutil.rmtree(fixtures, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
