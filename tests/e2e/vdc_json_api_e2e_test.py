#!/usr/bin/python3
"""End-to-end tests of the JSON forms of the vDC API: the test server (json_api_test_server, named by
JSON_API_TEST_SERVER) runs a configuration host with one test vDC and one test device, serving the vDC
API as JSON-RPC 2.0 and the configuration API on loopback ports; this script speaks to both as a vkVM
and as a configuration client would.

    vdc_json_api_e2e_test.py SUITE     runs one TestCase class (JsonRpc, Session, ConfigApi)
"""
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

from daemon_process import DaemonProcess, wait_until

SERVER = os.environ.get("JSON_API_TEST_SERVER", "")
VKVM = "AB" * 17
OTHER_VKVM = "CD" * 17
# for any answer, closing or log line: each comes at once, a sanitizer build on a busy machine may take seconds
PATIENCE = 20.0
LINE_BOUND = 256 * 1024


class LineClient:
    """One TCP connection exchanging newline-framed JSON texts."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.buffer = b""
        self.next_id = 0

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, message):
        self.send_raw(json.dumps(message).encode() + b"\n")

    def read_by_server(self):
        """Whether the server has read all that was sent: nothing left in its socket's receive queue."""
        own = "%08X:%04X" % (0x0100007F, self.sock.getsockname()[1])
        server = "%08X:%04X" % (0x0100007F, self.sock.getpeername()[1])
        with open("/proc/net/tcp") as table:
            for row in list(table)[1:]:
                fields = row.split()
                # local address, remote address, ..., "tx_queue:rx_queue" in hex
                if fields[1] == server and fields[2] == own:
                    return int(fields[4].split(":")[1], 16) == 0
        return False

    def receive(self, timeout=PATIENCE):
        """The next line as JSON; None when the connection ended first."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no answer within %.1f s (have %r)" % (timeout, self.buffer[:200]))
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def expect_nothing(self, wait=0.3):
        self.sock.settimeout(wait)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        self.buffer += data
        return False

    def wait_closed(self, timeout=PATIENCE):
        """True when the server closes the connection; what it sent before is kept."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not data:
                return True
            self.buffer += data
        return False

    # JSON-RPC

    def call(self, method, params=None, id_value=None):
        if id_value is None:
            self.next_id += 1
            id_value = self.next_id
        message = {"jsonrpc": "2.0", "method": method, "id": id_value}
        if params is not None:
            message["params"] = params
        self.send(message)
        return id_value

    def notify(self, method, params=None):
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)

    def answer_calls(self, count):
        """Answers the next `count` calls of the vDC with a null result; returns them."""
        calls = []
        while len(calls) < count:
            message = self.receive()
            if message is None:
                raise AssertionError("connection ended while waiting for calls")
            if "method" in message and "id" in message:
                self.send({"jsonrpc": "2.0", "result": None, "id": message["id"]})
                calls.append(message)
        return calls


class ServerTestCase(unittest.TestCase):
    """Starts a fresh test server for each test, with a temporary directory of its own ($TMPDIR); its
    log is its standard output."""

    def setUp(self):
        self.clients = []
        self.tmpdir = tempfile.mkdtemp(prefix="json_api_e2e_tmp_")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        self.server = DaemonProcess(SERVER, name="json_api_test_server", stdin_pipe=True)
        saved = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.tmpdir
        try:
            self.server.start()
        finally:
            if saved is None:
                del os.environ["TMPDIR"]
            else:
                os.environ["TMPDIR"] = saved
        self.addCleanup(self.server.close)
        _, api, config = self.server.wait_for_line("LISTENING ", timeout=30).split()
        self.api_port, self.config_port = int(api), int(config)

    def tearDown(self):
        for client in self.clients:
            client.close()
        code = self.server.end_input()
        self.assertEqual(code, 0, "test server failed:\n" + self.server.output())
        self.assertEqual(os.listdir(self.tmpdir), [], "the test server left its temporary files")

    def log(self):
        return self.server.stdout() + self.server.stderr()

    def wait_for_log(self, text, timeout=PATIENCE):
        if not wait_until(lambda: text in self.log(), timeout):
            self.fail("log line %r did not appear:\n%s" % (text, self.log()[-4000:]))

    def connect_vkvm(self):
        client = LineClient(self.api_port)
        self.clients.append(client)
        return client

    def connect_config(self):
        client = LineClient(self.config_port)
        self.clients.append(client)
        return client

    def start_session(self, vkvm):
        """hello, then the announcements of the vDC and its device, each answered."""
        call_id = vkvm.call("hello", {"api_version": 3, "kVUID": VKVM})
        answer = vkvm.receive()
        self.assertEqual(answer["id"], str(call_id))
        host_uid = answer["result"]["kVUID"]
        announcements = vkvm.answer_calls(2)
        return host_uid, announcements

    def assert_error(self, answer, code, message=None, id_value=None):
        self.assertEqual(answer["jsonrpc"], "2.0")
        self.assertEqual(answer["error"]["code"], code, answer)
        if message is not None:
            self.assertEqual(answer["error"]["message"], message)
        self.assertEqual(answer["id"], id_value)


class JsonRpc(ServerTestCase):
    def test_request_split_over_writes_is_answered_once_with_its_id_as_text(self):
        vkvm = self.connect_vkvm()
        data = json.dumps({"jsonrpc": "2.0", "method": "hello", "params": {"api_version": 3, "kVUID": VKVM},
                           "id": 7}).encode() + b"\n"
        for chunk in (data[:5], data[5:30], data[30:]):
            vkvm.send_raw(chunk)
            self.assertTrue(wait_until(vkvm.read_by_server, PATIENCE), "the server did not read the chunk")
        answer = vkvm.receive()
        self.assertEqual(answer["id"], "7")
        self.assertEqual(len(answer["result"]["kVUID"]), 34)

    def test_two_requests_in_one_write_are_both_answered_in_order(self):
        vkvm = self.connect_vkvm()
        first = {"jsonrpc": "2.0", "method": "getProperty", "params": {"kVUID": VKVM}, "id": "a"}
        second = {"jsonrpc": "2.0", "method": "getProperty", "params": {"kVUID": VKVM}, "id": "b"}
        vkvm.send_raw((json.dumps(first) + "\r\n\n" + json.dumps(second) + "\n").encode())
        # no session yet: both are refused, each under its own id
        self.assert_error(vkvm.receive(), 401, "no vDC session - cannot call method", "a")
        self.assert_error(vkvm.receive(), 401, "no vDC session - cannot call method", "b")

    def test_protocol_errors_are_answered_only_when_they_can_be(self):
        vkvm = self.connect_vkvm()
        vkvm.send_raw(b'{"jsonrpc":"2.0","method":"","id":3}\n')
        self.assert_error(vkvm.receive(), -32600, "Invalid Request - empty 'method'", "3")
        vkvm.send_raw(b'[{"jsonrpc":"2.0","method":"hello","id":4}]\n')
        vkvm.send_raw(b'{"jsonrpc":"1.0","method":"hello","id":5}\n')
        vkvm.send_raw(b'{"jsonrpc" oops}\n')
        vkvm.send_raw(b'{"jsonrpc":"2.0","method":"x","params":3,"id":6}\n')
        self.assert_error(vkvm.receive(), -32600, "Invalid Request - 'params' must be object or array", "6")
        self.assertTrue(vkvm.expect_nothing())
        log = self.log()
        self.assertIn("Code=-32600, Message='Invalid Request - batch mode not supported", log)
        self.assertIn("wrong version in 'jsonrpc'", log)
        self.assertIn("Code=-32700", log)

    def test_endless_line_ends_the_connection_and_others_go_on(self):
        vkvm = self.connect_vkvm()
        try:
            vkvm.send_raw(b'{"x":"' + b"y" * (LINE_BOUND + 1024))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(vkvm.wait_closed())
        self.wait_for_log("bytes - closing")
        other = self.connect_vkvm()
        other.call("hello", {"api_version": 3, "kVUID": VKVM})
        self.assertIn("result", other.receive())


class Session(ServerTestCase):
    def test_hello_starts_a_session_and_announces_vdc_then_device(self):
        vkvm = self.connect_vkvm()
        host_uid, announcements = self.start_session(vkvm)
        self.assertEqual([call["method"] for call in announcements], ["announcevdc", "announcedevice"])
        for call in announcements:
            self.assertIsInstance(call["id"], int)
        vdc_uid = announcements[0]["params"]["kVUID"]
        self.assertEqual(announcements[1]["params"]["vdc_kVUID"], vdc_uid)
        self.assertNotEqual(vdc_uid, host_uid)
        self.wait_for_log("vkVM -> vDC (JSON) result received: id='%d'" % announcements[1]["id"])

    def test_get_property_reaches_the_host_and_answers_json(self):
        vkvm = self.connect_vkvm()
        host_uid, announcements = self.start_session(vkvm)
        call_id = vkvm.call("getProperty", {"kVUID": host_uid, "query": {"x-ruk-vdcs": {"0": {"kVUID": None}}}})
        answer = vkvm.receive()
        self.assertEqual(answer["id"], str(call_id))
        self.assertEqual(answer["result"], {"x-ruk-vdcs": {"0": {"kVUID": announcements[0]["params"]["kVUID"]}}})

    def test_set_property_changes_the_host_name(self):
        vkvm = self.connect_vkvm()
        host_uid, _ = self.start_session(vkvm)
        vkvm.call("setProperty", {"kVUID": host_uid, "properties": {"name": "cellar"}})
        self.assertIsNone(vkvm.receive()["result"])
        vkvm.call("getProperty", {"kVUID": host_uid, "query": {"name": None}})
        self.assertEqual(vkvm.receive()["result"], {"name": "cellar"})
        # the host keeps its store in the server's directory in $TMPDIR, which tearDown finds removed
        stores = [name for name in os.listdir(self.tmpdir) if name.startswith("json-api-test-server-")]
        self.assertEqual(len(stores), 1, os.listdir(self.tmpdir))
        self.assertNotEqual(os.listdir(os.path.join(self.tmpdir, stores[0])), [])

    def test_notifications_reach_the_device(self):
        vkvm = self.connect_vkvm()
        _, announcements = self.start_session(vkvm)
        device_uid = announcements[1]["params"]["kVUID"]
        vkvm.notify("callScene", {"kVUID": [device_uid], "scene": 5, "force": False})
        self.wait_for_log("vkVM -> vDC (JSON) notification 'callScene' received")
        self.wait_for_log("=== Delivering notification 'callScene' to 1 devices in vDC")

    def test_ping_to_the_host_is_answered_by_pong(self):
        vkvm = self.connect_vkvm()
        host_uid, _ = self.start_session(vkvm)
        vkvm.notify("ping", {"kVUID": host_uid})
        pong = vkvm.receive()
        self.assertEqual(pong, {"jsonrpc": "2.0", "method": "pong", "params": {"kVUID": host_uid}})

    def test_unknown_target_is_an_error_answer(self):
        vkvm = self.connect_vkvm()
        self.start_session(vkvm)
        call_id = vkvm.call("getProperty", {"kVUID": "EE" * 17, "query": {"name": None}})
        self.assert_error(vkvm.receive(), 404, "unknown target (missing/invalid kVUID or itemSpec)", str(call_id))

    def test_second_vkvm_is_refused_and_closed(self):
        first = self.connect_vkvm()
        self.start_session(first)
        second = self.connect_vkvm()
        call_id = second.call("hello", {"api_version": 3, "kVUID": OTHER_VKVM})
        answer = second.receive()
        self.assertEqual(answer["error"]["code"], 503)
        self.assertEqual(answer["id"], str(call_id))
        self.assertTrue(second.wait_closed())

    def test_bye_answers_then_closes(self):
        vkvm = self.connect_vkvm()
        self.start_session(vkvm)
        call_id = vkvm.call("bye")
        self.assertEqual(vkvm.receive(), {"jsonrpc": "2.0", "result": None, "id": str(call_id)})
        self.assertTrue(vkvm.wait_closed())
        self.wait_for_log("vDC API session ends because connection closed")


class ConfigApi(ServerTestCase):
    def ask(self, client, request):
        client.send(request)
        answer = client.receive()
        self.assertIsNotNone(answer, "connection ended instead of an answer")
        return answer

    def test_property_short_form_reads_an_element(self):
        config = self.connect_config()
        # an empty kVUID addresses the host itself
        answer = self.ask(config, {"uri": "vdc", "data": {"method": "getProperty", "kVUID": "",
                                                          "name": " x-ruk-vdcs ", "index": 0}})
        self.assertEqual(len(answer["result"]["x-ruk-vdcs"]["0"]["kVUID"]), 34)

    def test_notification_is_answered_at_once_and_delivered(self):
        config = self.connect_config()
        vkvm = self.connect_vkvm()
        _, announcements = self.start_session(vkvm)
        device_uid = announcements[1]["params"]["kVUID"]
        answer = self.ask(config, {"uri": "vdc", "data": {"notification": "callScene", "kVUID": device_uid,
                                                          "scene": 5}})
        self.assertEqual(answer, {"result": None})
        self.wait_for_log("=== Delivering notification 'callScene' to 1 devices in vDC")

    def test_refusals_carry_code_message_and_domain(self):
        config = self.connect_config()
        self.assertEqual(self.ask(config, {"uri": "vdc"}),
                         {"error": 415, "errormessage": "empty request", "errordomain": "rukvdc"})
        self.assertEqual(self.ask(config, {"uri": "nope", "data": {}}),
                         {"error": 400, "errormessage": "invalid URI, unknown API", "errordomain": "rukvdc"})
        answer = self.ask(config, {"uri": "vdc", "data": {"method": "getProperty", "kVUID": "EE" * 17}})
        self.assertEqual(answer["error"], 404)
        self.assertEqual((answer["errordomain"], answer["errortype"], answer["userfacingmessage"]), ("VdcApi", 0, ""))

    def test_log_level_is_read_changed_and_bounded(self):
        config = self.connect_config()
        self.assertEqual(self.ask(config, {"uri": "ruk", "data": {"method": "logLevel"}}), {"result": 7})
        self.assertEqual(self.ask(config, {"uri": "ruk", "data": {"method": "logLevel", "value": 9}})["error"], 400)
        self.assertEqual(self.ask(config, {"uri": "ruk", "data": {"method": "logLevel", "value": 6}}), {"result": 6})
        self.assertEqual(self.ask(config, {"uri": "ruk", "data": {"method": "logLevel", "value": 7}}), {"result": 7})
        self.assertIn("changed log level from 6 to 7", self.log())

    def test_identify_times_out(self):
        config = self.connect_config()
        started = time.monotonic()
        answer = self.ask(config, {"uri": "ruk", "data": {"method": "identify", "seconds": 1}})
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertEqual((answer["error"], answer["errormessage"]), (408, "identify timeout"))

    def test_learn_stop_closes_the_waiting_client(self):
        waiting = self.connect_config()
        waiting.send({"uri": "ruk", "data": {"method": "learn", "seconds": 30}})
        self.wait_for_log("=== start learning")
        stopper = self.connect_config()
        self.assertEqual(self.ask(stopper, {"uri": "ruk", "data": {"method": "learn", "seconds": 0}}),
                         {"result": None})
        self.assertTrue(waiting.wait_closed())

    def test_logged_requests_do_not_show_secrets(self):
        config = self.connect_config()
        self.ask(config, {"uri": "vdc", "data": {"method": "genericRequest", "kVUID": "", "methodname": "x",
                                                 "params": {"password": "hunter2", "authData": "tok-9"}}})
        log = self.log()
        self.assertIn("cfg -> kelpd (JSON) request received", log)
        self.assertNotIn("hunter2", log)
        self.assertNotIn("tok-9", log)
        self.assertIn('"password":"***"', log)


# Lines that a peer may send by mistake: each is refused, and at worst the line after it goes with it
# (a value left open goes on into the next line); every later request is answered.
MALFORMED_LINES = [
    ("missing colon", b'{"a" 1', 0),
    ("request one brace short", b'{"jsonrpc":"2.0","method":"x","params":{"a":1},"id":"s"', 1),
    ("array left open", b"[[1]", 1),
    ("string left open", b'{"a":"b}', 1),
    ("string in single quotes", b"['it", 0),
    ("bad member name", b"{bad}", 0),
    ("too heavy once parsed", b"[" + b"{}," * 70000 + b"{}]", 0),
]


class RefusedLines(ServerTestCase):
    GOOD_REQUESTS = 5

    def check_each_shape(self, connect, good_request, is_good_answer, refusal_answered):
        for name, line, next_lines_lost in MALFORMED_LINES:
            with self.subTest(name):
                client = connect()
                client.send_raw(line + b"\n")
                for i in range(self.GOOD_REQUESTS):
                    client.send(good_request(i))
                answers = []
                if refusal_answered:
                    answers.append(client.receive())
                    self.assertIn("error", answers[0])
                expected = list(range(next_lines_lost, self.GOOD_REQUESTS))
                got = []
                for _ in expected:
                    answer = client.receive()
                    self.assertIsNotNone(answer, "connection ended")
                    got.append(is_good_answer(answer))
                self.assertEqual(got, expected)
                self.assertTrue(client.expect_nothing(0.2))
                client.close()
                self.clients.remove(client)

    def test_json_rpc(self):
        self.check_each_shape(
            self.connect_vkvm,
            lambda i: {"jsonrpc": "2.0", "method": "getProperty", "params": {"kVUID": VKVM}, "id": "g%d" % i},
            lambda answer: int(answer["id"][1:]) if answer["error"]["code"] == 401 else None,
            refusal_answered=False)

    def test_config_api(self):
        # the configuration API tells the client of every refused line
        self.check_each_shape(
            self.connect_config,
            lambda i: {"uri": "ruk", "data": {"method": "logLevel", "value": i + 1}},
            lambda answer: None if "error" in answer else answer["result"] - 1,
            refusal_answered=True)


class SharedBudget(ServerTestCase):
    """The values a server's connections are receiving share one budget: four values just under the weight
    one connection parses fill it, a fifth is refused as too heavy, and room comes back as they end."""

    HEAVY_OPEN = b"[" + b"{}," * 5000   # some 4 MB once parsed, under the 4 MiB a value may take

    def check_budget(self, connect, good_request, refusal_seen):
        holders = [connect() for _ in range(4)]
        for holder in holders:
            holder.send_raw(self.HEAVY_OPEN + b"\n")
            self.assertTrue(wait_until(holder.read_by_server, PATIENCE))
        fifth = connect()
        fifth.send_raw(self.HEAVY_OPEN + b"{}]\n")
        fifth.send(good_request)
        refusal_seen(fifth, "more than the connections may hold together")
        # one holder ends its value: the same value now passes on the fifth connection
        holders[0].send_raw(b"{}]\n")
        self.assertTrue(wait_until(holders[0].read_by_server, PATIENCE))
        return holders, fifth

    def test_json_rpc(self):
        def refusal_seen(client, text):
            self.assertEqual(client.receive()["error"]["code"], 401)   # the request behind it is served
            self.wait_for_log(text)
        _, fifth = self.check_budget(
            self.connect_vkvm,
            {"jsonrpc": "2.0", "method": "getProperty", "params": {"kVUID": VKVM}, "id": "after"}, refusal_seen)
        fifth.send_raw(self.HEAVY_OPEN + b"{}]\n")
        # parsed whole this time: an array is no request
        self.wait_for_log("batch mode not supported")

    def test_config_api(self):
        def refusal_seen(client, text):
            answer = client.receive()
            self.assertEqual((answer["error"], answer["errordomain"]), (15, "JsonObject"), answer)
            self.assertIn(text, answer["errormessage"])
            self.assertEqual(client.receive(), {"result": 7})
        _, fifth = self.check_budget(
            self.connect_config, {"uri": "ruk", "data": {"method": "logLevel"}}, refusal_seen)
        fifth.send_raw(self.HEAVY_OPEN + b"{}]\n")
        self.assertEqual(fifth.receive()["errormessage"], "empty request")


if __name__ == "__main__":
    if not SERVER:
        sys.exit("JSON_API_TEST_SERVER is not set")
    suite = sys.argv[1] if len(sys.argv) > 1 else None
    argv = [sys.argv[0]] + ([suite] if suite else [])
    unittest.main(argv=argv, verbosity=2)
