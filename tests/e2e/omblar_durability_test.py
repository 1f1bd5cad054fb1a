#!/usr/bin/python3
"""omblar end to end under stress from outside: a stop right after a change, a store that cannot be
used, and hostile strings from the vkVM.

    omblar_durability_test.py GROUP      runs one TestCase class (ShutdownSave, StoreTrouble,
                                         HostileStrings)
"""
import os
import signal
import sqlite3
import sys
import unittest

import vdcapi_pb2 as pb
from omblar_daemon import VKVM_UID, OmblarDaemon, wait_until
from vkvm_client import ANSWER_TYPES, elements_to_dict, generic_request, get_property, hello, pack, set_property

# the periodic task retries the store every 5 s
STORE_TIMEOUT = 20.0


class DaemonTestCase(unittest.TestCase):
    def run_daemon(self, args=(), **options):
        daemon = OmblarDaemon(args, **options).start()
        self.addCleanup(daemon.close)
        daemon.wait_serving()
        return daemon

    def start_session(self, daemon):
        vkvm = daemon.connect()
        answer = vkvm.call(hello(VKVM_UID, 3))
        self.assertEqual(answer.type, pb.VDC_RESPONSE_HELLO, answer)
        return vkvm, answer.vdc_response_hello.kVUID

    def host_name(self, vkvm, host_uid):
        answer = vkvm.call(get_property(host_uid, {"name": None}))
        self.assertEqual(answer.type, pb.VDC_RESPONSE_GET_PROPERTY, answer)
        return elements_to_dict(answer.vdc_response_get_property.properties)["name"]

    def set_name(self, vkvm, host_uid, name):
        answer = vkvm.call(set_property(host_uid, {"name": name}))
        self.assertEqual((answer.type, answer.generic_response.code), (pb.GENERIC_RESPONSE, pb.ERR_OK), answer)


# name, signal
STOP_SIGNALS = [("sigterm", signal.SIGTERM), ("sigint", signal.SIGINT), ("sighup", signal.SIGHUP)]


class ShutdownSave(DaemonTestCase):
    def test_a_name_set_just_before_a_stop_survives_the_restart(self):
        for name, signum in STOP_SIGNALS:
            with self.subTest(name):
                daemon = self.run_daemon()
                vkvm, host_uid = self.start_session(daemon)
                self.set_name(vkvm, host_uid, "Set before " + name)
                # well within the second of quiet the periodic save waits for
                daemon.signal(signum)
                self.assertEqual(daemon.wait_exit(), 1)
                self.assertEqual(daemon.query_store("SELECT vdcHostName FROM VdcHostSettings"),
                                 [("Set before " + name,)])
                daemon.start()
                daemon.wait_serving()
                vkvm, restarted_uid = self.start_session(daemon)
                self.assertEqual(restarted_uid, host_uid)
                self.assertEqual(self.host_name(vkvm, host_uid), "Set before " + name)
                daemon.close()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def damage_pages_behind_header(path):
    """Keeps the first page (file header and schema) and overwrites every page behind it."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        page_size = int.from_bytes(data[16:18], "big")
        for i in range(page_size, len(data)):
            data[i] = 0xA5
        f.seek(0)
        f.write(data)


class StoreTrouble(DaemonTestCase):
    def test_damaged_store_is_reported_with_its_cause(self):
        daemon = OmblarDaemon()
        self.addCleanup(daemon.close)
        db = sqlite3.connect(daemon.store_path())
        db.executescript("CREATE TABLE globs ( ROWID INTEGER PRIMARY KEY AUTOINCREMENT, schemaVersion INTEGER);"
                         "INSERT INTO globs (schemaVersion) VALUES (3);"
                         "CREATE TABLE VdcHostSettings (parentID TEXT, vdcHostName TEXT);"
                         "INSERT INTO VdcHostSettings VALUES ('vDChost', 'Kept');")
        db.close()
        os.chmod(daemon.store_path(), 0o600)
        damage_pages_behind_header(daemon.store_path())
        damaged = read_file(daemon.store_path())
        daemon.start()
        daemon.wait_serving()
        daemon.wait_for_log("database disk image is malformed", stream="stderr")
        daemon.wait_for_log("Settings cannot be saved: parameter store ", stream="stderr")
        self.assertEqual(daemon.terminate(), 1)
        # saving is not even tried while the store stays closed
        self.assertNotIn("saveToStore", daemon.stderr())
        self.assertEqual(daemon.stderr().count("Settings cannot be saved"), 1, daemon.output())
        self.assertEqual(read_file(daemon.store_path()), damaged)

    def test_a_data_directory_that_appears_later_gets_the_settings(self):
        daemon = OmblarDaemon()
        self.addCleanup(daemon.close)
        os.rmdir(daemon.data_dir)
        daemon.start()
        daemon.wait_serving()
        vkvm, host_uid = self.start_session(daemon)
        self.set_name(vkvm, host_uid, "Mounted late")
        daemon.wait_for_log("Settings cannot be saved: parameter store ", stream="stderr")
        self.assertIn("No such file or directory", daemon.stderr())
        os.makedirs(daemon.data_dir)
        def name_stored():
            try:
                return daemon.query_store("SELECT vdcHostName FROM VdcHostSettings") == [("Mounted late",)]
            except sqlite3.OperationalError:   # not there yet, or being written
                return False
        saved = wait_until(name_stored, STORE_TIMEOUT, 0.2)
        self.assertTrue(saved, daemon.output())
        self.assertEqual(daemon.stderr().count("Settings cannot be saved"), 1, daemon.output())
        self.assertEqual(self.host_name(vkvm, host_uid), "Mounted late")


def call_with_bytes(vkvm, envelope, placeholder, raw):
    """Sends the call with the placeholder's bytes replaced in the packed message (Python's protobuf
    would refuse to pack them), and returns its answer."""
    assert len(placeholder) == len(raw)
    envelope.message_id = vkvm.next_message_id()
    payload = pack(envelope)
    assert placeholder in payload
    vkvm.send_frame(payload.replace(placeholder, raw))
    while True:
        answer = vkvm.receive()
        if answer.type in ANSWER_TYPES and answer.message_id == envelope.message_id:
            return answer


# name, placeholder in the packed message, bytes put in its place
BAD_STRINGS = [
    ("nul_byte", b"@@@@@", b"ab\0cd"),
    ("invalid_utf8", b"@@@@@", b"ab\xff\xfec"),
    ("cut_sequence", b"@@@@@", b"abcd\xe2"),
]


class HostileStrings(DaemonTestCase):
    def setUp(self):
        self.daemon = self.run_daemon(["--loglevel", "7"])
        self.vkvm, self.host_uid = self.start_session(self.daemon)
        self.set_name(self.vkvm, self.host_uid, "Clean")

    def assert_refused(self, answer):
        self.assertEqual(answer.type, pb.GENERIC_RESPONSE, answer)
        self.assertEqual(answer.generic_response.code, pb.ERR_INVALID_VALUE_TYPE, answer)

    def test_bad_strings_in_a_property_value_are_refused_and_not_stored(self):
        for name, placeholder, raw in BAD_STRINGS:
            with self.subTest(name):
                envelope = set_property(self.host_uid, {"name": placeholder.decode()})
                self.assert_refused(call_with_bytes(self.vkvm, envelope, placeholder, raw))
                self.assertEqual(self.host_name(self.vkvm, self.host_uid), "Clean")

    def test_bad_strings_in_names_are_refused_without_being_echoed(self):
        for name, placeholder, raw in BAD_STRINGS:
            with self.subTest(name):
                # an unknown method and an unknown property would be named in the error text
                envelope = generic_request(self.host_uid, placeholder.decode())
                self.assert_refused(call_with_bytes(self.vkvm, envelope, placeholder, raw))
                envelope = get_property(self.host_uid, {placeholder.decode(): None})
                self.assert_refused(call_with_bytes(self.vkvm, envelope, placeholder, raw))
        # the connection is still fine
        self.assertEqual(self.host_name(self.vkvm, self.host_uid), "Clean")

    def test_passwords_are_not_logged(self):
        answer = self.vkvm.call(generic_request(self.host_uid, "login", {
            "user": "me", "password": "pw-4711", "account": {"password": "pw-4712"}}))
        self.assertEqual(answer.type, pb.GENERIC_RESPONSE, answer)
        answer = self.vkvm.call(set_property(self.host_uid, {"password": "pw-0815"}))
        self.assertEqual(answer.type, pb.GENERIC_RESPONSE, answer)
        self.daemon.wait_for_log("vkVM <- vDC (pbuf)")
        self.assertEqual(self.daemon.terminate(), 1)
        logged = self.daemon.stdout() + self.daemon.stderr()
        self.assertIn("password", logged)
        self.assertIn("user:\"me\"", logged)
        for secret in ("pw-4711", "pw-4712", "pw-0815"):
            self.assertNotIn(secret, logged)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
