#!/usr/bin/python3
"""End-to-end tests of the protobuf vDC API transport: the test server (pbuf_api_test_server, named by
PBUF_API_TEST_SERVER) serves a test entity, the Python vkVM client speaks to it over loopback TCP.

    vdc_pbuf_api_e2e_test.py SUITE     runs one TestCase class (Framing, Answers, ...)
"""
import os
import sys
import unittest

import vdcapi_pb2 as pb
from daemon_process import DaemonProcess
from vkvm_client import (UInt, VkvmClient, elements_to_dict, frame, generic_request, generic_response,
                         get_property, hello, message, notification, pack, ping, remove, set_property, bye)

SERVER = os.environ.get("PBUF_API_TEST_SERVER", "")
VKVM = "AB" * 17
ENTITY_UID = "5A112233445566778899AABBCCDDEEFF01"

ENTITY_PROPERTIES = {
    "active": True,
    "count": UInt(42),
    "name": "test entity",
    "offset": -7,
    "output": {"channel": UInt(1), "label": "main"},
    "serial": b"\x01\x02\xfe",
    "temperature": 21.5,
}


class ServerTestCase(unittest.TestCase):
    """Starts a fresh test server for each test; its log is its standard output."""

    def setUp(self):
        self.clients = []
        self.server = DaemonProcess(SERVER, name="pbuf_api_test_server", stdin_pipe=True).start()
        self.addCleanup(self.server.close)
        self.port = int(self.server.wait_for_line("LISTENING ", timeout=30).split()[1])

    def tearDown(self):
        for client in self.clients:
            client.close()
        code = self.server.end_input()
        self.assertEqual(code, 0, "test server failed:\n" + self.server.output())

    def log(self):
        return self.server.stdout() + self.server.stderr()

    def connect(self):
        client = VkvmClient(self.port)
        self.clients.append(client)
        return client

    def sync(self, client):
        """A round trip: everything sent before has been handled (and logged) once it returns."""
        answer = client.call(ping(VKVM))
        self.assertEqual(answer.type, pb.GENERIC_RESPONSE)

    def assert_generic(self, answer, message_id, code=pb.ERR_OK, description=None):
        self.assertEqual(answer.type, pb.GENERIC_RESPONSE)
        self.assertEqual(answer.message_id, message_id)
        self.assertTrue(answer.HasField("generic_response"))
        self.assertEqual(answer.generic_response.code, code)
        if description is not None:
            self.assertEqual(answer.generic_response.description, description)

    def assert_closed_silently(self, client):
        self.assertEqual(client.wait_closed(), b"")


def padded_echo(size, message_id):
    """A genericRequest "echo" whose packed envelope is exactly `size` bytes."""
    def build(padding):
        return generic_request(VKVM, "echo", {"pad": "p" * padding}, message_id=message_id)

    padding = size - len(pack(build(0)))
    while len(pack(build(padding))) > size:
        padding -= 1
    request = build(padding)
    if len(pack(request)) != size:
        raise AssertionError("cannot pad to %d bytes" % size)
    return request


class Framing(ServerTestCase):
    def test_zero_length_frame_does_not_hold_up_the_frames_behind_it(self):
        vkvm = self.connect()
        vkvm.send_raw(frame(b"") + frame(pack(hello(VKVM, message_id=1))))
        answer = vkvm.receive()
        self.assertEqual((answer.type, answer.message_id), (pb.VDC_RESPONSE_HELLO, 1))

    def test_frame_sent_in_pieces_is_answered_once(self):
        vkvm = self.connect()
        data = frame(pack(hello(VKVM, message_id=3)))
        for piece in (data[:1], data[1:5], data[5:]):
            vkvm.send_raw(piece)
        self.assertEqual(vkvm.receive().message_id, 3)
        self.assertTrue(vkvm.expect_nothing())

    def test_truncated_frame_waits_for_its_rest(self):
        vkvm = self.connect()
        data = frame(pack(get_property(VKVM, {"name": None}, message_id=4)))
        vkvm.send_raw(data[:-3])
        self.assertTrue(vkvm.expect_nothing())
        vkvm.send_raw(data[-3:])
        self.assertEqual(vkvm.receive().type, pb.VDC_RESPONSE_GET_PROPERTY)

    def test_frame_of_16384_bytes_is_accepted(self):
        vkvm = self.connect()
        request = padded_echo(16384, 9)
        vkvm.send(request)
        self.assert_generic(vkvm.receive(), 9)

    def test_frame_announcing_16385_bytes_closes_before_its_bytes_arrive(self):
        vkvm = self.connect()
        vkvm.send_raw(b"\x40\x01")
        self.assert_closed_silently(vkvm)
        self.assertIn("message exceeds maximum length of 16kB", self.log())

    def test_bytes_that_do_not_unpack_close_without_answer(self):
        vkvm = self.connect()
        vkvm.send_frame(b"\xff\xff\xff\xff")
        self.assert_closed_silently(vkvm)
        self.assertIn("cannot be re-synced, closing: error unpacking incoming message", self.log())

    def test_bad_frame_is_not_outweighed_by_a_good_frame_behind_it(self):
        vkvm = self.connect()
        vkvm.send_raw(frame(b"\x10\x01") + frame(pack(hello(VKVM, message_id=1))))
        self.assert_closed_silently(vkvm)
        self.assertNotIn("method='hello'", self.log())

    def test_envelope_without_type_does_not_unpack(self):
        vkvm = self.connect()
        vkvm.send_frame(b"\x10\x07")   # message_id 7 only
        self.assert_closed_silently(vkvm)

    def test_response_without_content_is_dropped(self):
        vkvm = self.connect()
        vkvm.send(pb.Message(type=pb.GENERIC_RESPONSE, message_id=1))
        self.sync(vkvm)
        self.assertIn("Received response without content, 'id'=1 -> ignored", self.log())

    def test_answer_too_long_for_a_frame_is_an_error_answer(self):
        vkvm = self.connect()
        self.assert_generic(vkvm.call(generic_request(VKVM, "makeBig", {"size": UInt(70000)})), 1)
        answer = vkvm.call(get_property(VKVM, {"big": None}, message_id=2))
        self.assert_generic(answer, 2, pb.ERR_NOT_IMPLEMENTED)
        self.assertIn("exceeds maximum length of 64kB", answer.generic_response.description)
        self.sync(vkvm)

    def test_answer_just_below_the_frame_limit_goes_out(self):
        vkvm = self.connect()
        vkvm.call(generic_request(VKVM, "makeBig", {"size": UInt(65000)}))
        answer = vkvm.call(get_property(VKVM, {"big": None}, message_id=2))
        self.assertEqual(answer.type, pb.VDC_RESPONSE_GET_PROPERTY)
        self.assertEqual(len(elements_to_dict(answer.vdc_response_get_property.properties)["big"]), 65000)


class Answers(ServerTestCase):
    CASES = [
        ("hello", lambda i: hello(VKVM, message_id=i), pb.VDC_RESPONSE_HELLO),
        ("getProperty", lambda i: get_property(VKVM, {"name": None}, message_id=i), pb.VDC_RESPONSE_GET_PROPERTY),
        ("setProperty", lambda i: set_property(VKVM, {"name": "x"}, message_id=i), pb.GENERIC_RESPONSE),
        ("ping", lambda i: ping(VKVM, message_id=i), pb.GENERIC_RESPONSE),
        ("remove", lambda i: remove(VKVM, message_id=i), pb.GENERIC_RESPONSE),
        ("genericRequest with data", lambda i: generic_request(VKVM, "echo", {"a": 1}, message_id=i),
         pb.GENERIC_RESPONSE),
        ("bye", lambda i: bye(message_id=i), pb.GENERIC_RESPONSE),
    ]

    def test_each_method_is_answered_with_its_type_and_id(self):
        for name, build, answer_type in self.CASES:
            with self.subTest(name):
                vkvm = self.connect()
                answer = vkvm.call(build(4711))
                self.assertEqual((answer.type, answer.message_id), (answer_type, 4711))
                if answer_type == pb.GENERIC_RESPONSE:
                    self.assertEqual(answer.generic_response.code, pb.ERR_OK)

    def test_hello_answer_carries_the_entity_identifier(self):
        answer = self.connect().call(hello(VKVM))
        self.assertEqual(answer.vdc_response_hello.kVUID, ENTITY_UID)

    def test_get_property_answers_the_queried_tree(self):
        answer = self.connect().call(get_property(VKVM, {"name": None, "output": {"label": None}}, message_id=7))
        self.assertEqual((answer.type, answer.message_id), (pb.VDC_RESPONSE_GET_PROPERTY, 7))
        self.assertEqual(elements_to_dict(answer.vdc_response_get_property.properties),
                         {"name": "test entity", "output": {"label": "main"}})

    def test_set_property_is_written(self):
        vkvm = self.connect()
        vkvm.call(set_property(VKVM, {"name": "renamed", "output": {"channel": UInt(3)}}))
        answer = vkvm.call(get_property(VKVM, {"name": None, "output": None}))
        self.assertEqual(elements_to_dict(answer.vdc_response_get_property.properties),
                         {"name": "renamed", "output": {"channel": 3, "label": "main"}})

    def test_bye_is_answered_then_the_connection_closes(self):
        vkvm = self.connect()
        self.assert_generic(vkvm.call(bye(message_id=2)), 2)
        self.assertEqual(vkvm.wait_closed(), b"")
        self.assertIn("vDC API request demands ending connection now", self.log())

    def test_call_without_its_sub_message_is_refused_with_400(self):
        vkvm = self.connect()
        answer = vkvm.call(pb.Message(type=pb.VKVM_REQUEST_GET_PROPERTY, message_id=5))
        self.assert_generic(answer, 5, pb.ERR_NOT_IMPLEMENTED, "message type and contents do not match")
        self.sync(vkvm)

    def test_type_the_vdc_sends_is_an_unknown_method(self):
        vkvm = self.connect()
        answer = vkvm.call(message(pb.VDC_SEND_PONG, message_id=6, kVUID=VKVM))
        self.assert_generic(answer, 6, pb.ERR_MESSAGE_UNKNOWN, "unknown method 'unknownMethod_9'")

    def test_parameters_nested_too_deep_are_refused_with_an_answer(self):
        vkvm = self.connect()
        query = None
        for _ in range(100):
            query = {"x": query}
        answer = vkvm.call(get_property(VKVM, query, message_id=3))
        self.assert_generic(answer, 3, pb.ERR_NOT_IMPLEMENTED)
        self.assertIn("nests deeper than", answer.generic_response.description)
        self.sync(vkvm)

    def test_type_number_outside_the_schema_is_an_unknown_method(self):
        vkvm = self.connect()
        for number, varint in ((1000, b"\xe8\x07"), (-5, b"\xfb" + b"\xff" * 8 + b"\x01")):
            with self.subTest(number):
                vkvm.send_frame(b"\x08" + varint + b"\x10\x05")   # type, message_id 5
                self.assert_generic(vkvm.receive(), 5, pb.ERR_MESSAGE_UNKNOWN,
                                    "unknown method 'unknownMethod_%d'" % number)

    def test_secrets_stay_out_of_the_log(self):
        vkvm = self.connect()
        vkvm.call(set_property(VKVM, {"authData": "hunter2-secret", "name": "visible-name"}))
        self.sync(vkvm)
        log = self.log()
        self.assertIn("visible-name", log)
        self.assertIn("authData:***", log)
        self.assertNotIn("hunter2-secret", log)


class Notifications(ServerTestCase):
    NAMES = {
        pb.VKVM_NOTIFICATION_CALL_SCENE: "callScene",
        pb.VKVM_NOTIFICATION_SAVE_SCENE: "saveScene",
        pb.VKVM_NOTIFICATION_UNDO_SCENE: "undoScene",
        pb.VKVM_NOTIFICATION_SET_LOCAL_PRIO: "setLocalPriority",
        pb.VKVM_NOTIFICATION_CALL_MIN_SCENE: "callSceneMin",
        pb.VKVM_NOTIFICATION_IDENTIFY: "identify",
        pb.VKVM_NOTIFICATION_SET_CONTROL_VALUE: "setControlValue",
        pb.VKVM_NOTIFICATION_DIM_CHANNEL: "dimChannel",
        pb.VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE: "setOutputChannelValue",
    }

    def received(self, vkvm):
        pushed = vkvm.receive()
        self.assertEqual(pushed.type, pb.VDC_SEND_PUSH_NOTIFICATION)
        self.assertFalse(pushed.HasField("message_id"))
        return elements_to_dict(pushed.vdc_send_push_notification.changedproperties)

    def test_each_notification_reaches_the_handler_by_name(self):
        vkvm = self.connect()
        for msg_type, name in self.NAMES.items():
            with self.subTest(name):
                vkvm.send(notification(msg_type, kVUID=[VKVM, VKVM]))
                self.assertEqual(self.received(vkvm), {"received": name, "targets": 2})

    def test_method_without_message_id_is_a_notification(self):
        vkvm = self.connect()
        vkvm.send(get_property(VKVM, {"name": None}))
        self.assertEqual(self.received(vkvm), {"received": "getProperty"})
        self.assertTrue(vkvm.expect_nothing())

    def test_messages_arriving_before_an_answer_are_kept_for_receive(self):
        vkvm = self.connect()
        vkvm.send(get_property(VKVM, {"name": None}))
        self.assert_generic(vkvm.call(ping(VKVM, message_id=1)), 1)
        self.assertEqual(self.received(vkvm), {"received": "getProperty"})
        self.assertTrue(vkvm.expect_nothing())

    def test_notification_type_with_message_id_is_a_method_call(self):
        vkvm = self.connect()
        answer = vkvm.call(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, message_id=8, kVUID=[VKVM], scene=5))
        self.assert_generic(answer, 8, pb.ERR_MESSAGE_UNKNOWN, "unknown method 'callScene'")

    def test_ping_is_answered_by_pong(self):
        vkvm = self.connect()
        vkvm.send(ping(VKVM))
        pong = vkvm.receive()
        self.assertEqual(pong.type, pb.VDC_SEND_PONG)
        self.assertFalse(pong.HasField("message_id"))
        self.assertEqual(pong.vdc_send_pong.kVUID, ENTITY_UID)

    def test_ill_formed_notification_is_logged_and_ignored(self):
        vkvm = self.connect()
        vkvm.send(pb.Message(type=pb.VKVM_NOTIFICATION_CALL_SCENE))
        self.sync(vkvm)
        self.assertIn("Ill-formed notification: message type and contents do not match (VdcApi:400) -> ignored",
                      self.log())


class ErrorCodes(ServerTestCase):
    # status of the vDC -> result code sent
    INTERNAL_TO_PBUF = [
        (200, pb.ERR_OK), (204, pb.ERR_NO_CONTENT_FOR_ARRAY), (401, pb.ERR_NOT_AUTHORIZED),
        (403, pb.ERR_FORBIDDEN), (404, pb.ERR_NOT_FOUND), (405, pb.ERR_MESSAGE_UNKNOWN),
        (410, pb.ERR_MISSING_DATA), (415, pb.ERR_INVALID_VALUE_TYPE), (501, pb.ERR_NOT_IMPLEMENTED),
        (503, pb.ERR_SERVICE_NOT_AVAILABLE), (505, pb.ERR_INCOMPATIBLE_API), (507, pb.ERR_INSUFFICIENT_STORAGE),
        (400, pb.ERR_NOT_IMPLEMENTED), (500, pb.ERR_NOT_IMPLEMENTED), (413, pb.ERR_NOT_IMPLEMENTED),
        (1, pb.ERR_NOT_IMPLEMENTED),
    ]
    # result code received -> status handed to the response handler
    PBUF_TO_INTERNAL = [
        (pb.ERR_OK, 0), (pb.ERR_MESSAGE_UNKNOWN, 405), (pb.ERR_INCOMPATIBLE_API, 505),
        (pb.ERR_SERVICE_NOT_AVAILABLE, 503), (pb.ERR_INSUFFICIENT_STORAGE, 507), (pb.ERR_FORBIDDEN, 403),
        (pb.ERR_NOT_IMPLEMENTED, 501), (pb.ERR_NO_CONTENT_FOR_ARRAY, 204), (pb.ERR_INVALID_VALUE_TYPE, 415),
        (pb.ERR_MISSING_SUBMESSAGE, 500), (pb.ERR_MISSING_DATA, 410), (pb.ERR_NOT_FOUND, 404),
        (pb.ERR_NOT_AUTHORIZED, 401),
    ]

    def test_status_goes_out_as_result_code(self):
        vkvm = self.connect()
        for status, code in self.INTERNAL_TO_PBUF:
            with self.subTest(status=status):
                answer = vkvm.call(generic_request(VKVM, "fail", {"code": status, "message": "because %d" % status}))
                self.assertEqual(answer.generic_response.code, code)
                self.assertEqual(answer.generic_response.description, "because %d" % status)

    def test_error_type_and_user_text_travel_along(self):
        answer = self.connect().call(generic_request(VKVM, "fail", {"code": 403, "message": "m", "type": 2,
                                                                    "user": "please retry"}))
        response = answer.generic_response
        self.assertEqual((response.code, response.errorType, response.userMessageToBeTranslated),
                         (pb.ERR_FORBIDDEN, pb.DISCONNECTED, "please retry"))

    def test_error_without_texts_leaves_them_out(self):
        response = self.connect().call(generic_request(VKVM, "fail", {"code": 404})).generic_response
        self.assertFalse(response.HasField("description"))
        self.assertFalse(response.HasField("userMessageToBeTranslated"))
        self.assertTrue(response.HasField("errorType"))

    def test_result_code_received_becomes_status(self):
        vkvm = self.connect()
        for code, status in self.PBUF_TO_INTERNAL:
            with self.subTest(code=pb.ResultCode.Name(code)):
                vkvm.call(generic_request(VKVM, "callVkvm", {"count": 1}))
                call = vkvm.receive()
                vkvm.send(generic_response(call.message_id, code, "text %d" % code))
                report = elements_to_dict(vkvm.receive().vdc_send_push_notification.changedproperties)
                self.assertEqual(report["code"], status)
                self.assertEqual(report["message"], "" if code == pb.ERR_OK else "text %d" % code)


class OutgoingCalls(ServerTestCase):
    def calls(self, vkvm, count):
        answer = vkvm.call(generic_request(VKVM, "callVkvm", {"count": count}))
        self.assertEqual(answer.generic_response.code, pb.ERR_OK)
        return [vkvm.receive() for _ in range(count)]

    def report(self, vkvm):
        return elements_to_dict(vkvm.receive().vdc_send_push_notification.changedproperties)

    def test_calls_get_ids_1_and_2_and_out_of_order_answers_reach_their_handlers_once(self):
        vkvm = self.connect()
        first, second = self.calls(vkvm, 2)
        self.assertEqual([(c.type, c.message_id) for c in (first, second)],
                         [(pb.VDC_SEND_IDENTIFY, 1), (pb.VDC_SEND_IDENTIFY, 2)])
        self.assertEqual(first.vdc_send_identify.kVUID, ENTITY_UID)
        vkvm.send(generic_response(2))
        self.assertEqual(self.report(vkvm), {"answeredId": "2", "code": 0, "message": ""})
        vkvm.send(generic_response(1, pb.ERR_NOT_FOUND, "gone"))
        self.assertEqual(self.report(vkvm), {"answeredId": "1", "code": 404, "message": "gone"})
        vkvm.send(generic_response(1))
        self.sync(vkvm)
        self.assertIn("Received response with unknown 'id'=1, error=<none>", self.log())

    def test_ids_go_on_counting_per_connection(self):
        vkvm = self.connect()
        self.assertEqual([c.message_id for c in self.calls(vkvm, 2)], [1, 2])
        self.assertEqual([c.message_id for c in self.calls(vkvm, 1)], [3])
        other = self.connect()
        self.assertEqual([c.message_id for c in self.calls(other, 1)], [1])

    def test_answer_to_unknown_id_is_logged_and_dropped(self):
        vkvm = self.connect()
        vkvm.send(generic_response(99, pb.ERR_FORBIDDEN, "who"))
        self.sync(vkvm)
        self.assertIn("Received response with unknown 'id'=99, error=who (VdcApi:403)", self.log())

    def test_notification_goes_out_without_id(self):
        vkvm = self.connect()
        vkvm.call(generic_request(VKVM, "notify", {"level": UInt(3)}))
        pushed = vkvm.receive()
        self.assertEqual(pushed.type, pb.VDC_SEND_PUSH_NOTIFICATION)
        self.assertFalse(pushed.HasField("message_id"))
        self.assertEqual(elements_to_dict(pushed.vdc_send_push_notification.changedproperties), {"level": 3})

    def test_method_without_wire_message_is_refused(self):
        answer = self.connect().call(generic_request(VKVM, "unsendable", {}))
        self.assert_generic(answer, 1, pb.ERR_NOT_IMPLEMENTED, "Error: Method is not implemented in the pbuf API")

    def test_close_after_send_closes_after_the_answer(self):
        vkvm = self.connect()
        self.assert_generic(vkvm.call(generic_request(VKVM, "closeAfterSend", {})), 1)
        self.assertEqual(vkvm.wait_closed(), b"")


class Interop(ServerTestCase):
    """protobuf-c and Python's protobuf produce and read the same bytes."""

    def test_get_property_answer_bytes_match_python_packing(self):
        vkvm = self.connect()
        vkvm.send(get_property(VKVM, {name: None for name in ENTITY_PROPERTIES}, message_id=7))
        expected = message(pb.VDC_RESPONSE_GET_PROPERTY, 7, properties=ENTITY_PROPERTIES)
        self.assertEqual(vkvm.receive_frame().hex(), pack(expected).hex())

    def test_hello_answer_bytes_match_python_packing(self):
        vkvm = self.connect()
        vkvm.send(hello(VKVM, message_id=1))
        expected = message(pb.VDC_RESPONSE_HELLO, 1, kVUID=ENTITY_UID)
        self.assertEqual(vkvm.receive_frame(), pack(expected))

    def test_error_answer_bytes_match_python_packing(self):
        vkvm = self.connect()
        vkvm.send(generic_request(VKVM, "fail", {"code": 404, "message": "m", "user": "u"}, message_id=3))
        self.assertEqual(vkvm.receive_frame(), pack(generic_response(3, pb.ERR_NOT_FOUND, "m", pb.FAILED, "u")))

    def test_values_packed_by_python_come_back_unchanged(self):
        vkvm = self.connect()
        written = {"big": UInt(2 ** 64 - 1), "neg": -(2 ** 63), "pi": 3.25, "no": False, "text": "äöü",
                   "raw": b"\x00\xff", "tree": {"deep": {"er": "x"}}}
        vkvm.call(set_property(VKVM, written))
        answer = vkvm.call(get_property(VKVM, {name: None for name in written}))
        read = elements_to_dict(answer.vdc_response_get_property.properties)
        self.assertEqual(read, written)
        self.assertIsInstance(read["big"], UInt)
        self.assertNotIsInstance(read["neg"], UInt)


if __name__ == "__main__":
    if not SERVER:
        sys.exit("PBUF_API_TEST_SERVER is not set")
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
