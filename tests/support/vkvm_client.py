"""A minimal vkVM for tests: speaks the vDC API's protobuf framing over TCP.

Frames are a 2-byte big-endian length followed by one packed vdcapi.Message.
Needs vdcapi_pb2 (generated from vdcapi.proto; the build puts it in the
directory named by the CMake variable RUKVDC_PBUF_PYTHON_DIR) on PYTHONPATH.

    from vkvm_client import VkvmClient, hello, get_property, elements_to_dict

    with VkvmClient(port) as vkvm:
        vkvm.send(hello(VKVM_UID, message_id=1))
        answer = vkvm.receive()                  # a vdcapi_pb2.Message
        reply = vkvm.call(get_property(HOST_UID, {"name": None}))
        props = elements_to_dict(reply.vdc_response_get_property.properties)

Builders (hello, get_property, set_property, ping, bye, generic_request,
remove, notification, generic_response) return a Message; a message_id makes
it a method call, none a notification. Property trees are plain dicts: None is
an element without value, bool/int/float/str/bytes become v_bool/v_int64/
v_double/v_string/v_bytes, UInt(n) becomes v_uint64, a dict nests elements.

call() sends a method call and waits for its answer; the vDC's own calls and
notifications that arrive meanwhile are kept for the next receive() calls.

Raw mode for malformed input: send_raw (any bytes), send_frame (any payload
behind a correct length), frame (build the bytes without sending). Receiving:
receive (decoded Message), receive_frame (the payload bytes as sent),
wait_closed (what arrived before the peer closed). Every receive has a time
limit and raises ReceiveTimeout, or ConnectionClosed when the peer hung up.
"""

import collections
import select
import socket
import struct
import time

import vdcapi_pb2

MAX_FRAME = 16384
DEFAULT_TIMEOUT = 20.0  # generous: sanitizer builds on a loaded 2-core machine are slow

# Envelope field carrying the sub-message of each message type.
SUBMESSAGE_FIELD = {
    vdcapi_pb2.GENERIC_RESPONSE: "generic_response",
    vdcapi_pb2.VKVM_REQUEST_HELLO: "vkvm_request_hello",
    vdcapi_pb2.VDC_RESPONSE_HELLO: "vdc_response_hello",
    vdcapi_pb2.VKVM_REQUEST_GET_PROPERTY: "vkvm_request_get_property",
    vdcapi_pb2.VDC_RESPONSE_GET_PROPERTY: "vdc_response_get_property",
    vdcapi_pb2.VKVM_REQUEST_SET_PROPERTY: "vkvm_request_set_property",
    vdcapi_pb2.VKVM_SEND_PING: "vkvm_send_ping",
    vdcapi_pb2.VDC_SEND_PONG: "vdc_send_pong",
    vdcapi_pb2.VDC_SEND_ANNOUNCE_DEVICE: "vdc_send_announce_device",
    vdcapi_pb2.VDC_SEND_VANISH: "vdc_send_vanish",
    vdcapi_pb2.VDC_SEND_PUSH_NOTIFICATION: "vdc_send_push_notification",
    vdcapi_pb2.VKVM_SEND_REMOVE: "vkvm_send_remove",
    vdcapi_pb2.VKVM_SEND_BYE: "vkvm_send_bye",
    vdcapi_pb2.VKVM_NOTIFICATION_CALL_SCENE: "vkvm_send_call_scene",
    vdcapi_pb2.VKVM_NOTIFICATION_SAVE_SCENE: "vkvm_send_save_scene",
    vdcapi_pb2.VKVM_NOTIFICATION_UNDO_SCENE: "vkvm_send_undo_scene",
    vdcapi_pb2.VKVM_NOTIFICATION_SET_LOCAL_PRIO: "vkvm_send_set_local_prio",
    vdcapi_pb2.VKVM_NOTIFICATION_CALL_MIN_SCENE: "vkvm_send_call_min_scene",
    vdcapi_pb2.VKVM_NOTIFICATION_IDENTIFY: "vkvm_send_identify",
    vdcapi_pb2.VKVM_NOTIFICATION_SET_CONTROL_VALUE: "vkvm_send_set_control_value",
    vdcapi_pb2.VDC_SEND_IDENTIFY: "vdc_send_identify",
    vdcapi_pb2.VDC_SEND_ANNOUNCE_VDC: "vdc_send_announce_vdc",
    vdcapi_pb2.VKVM_NOTIFICATION_DIM_CHANNEL: "vkvm_send_dim_channel",
    vdcapi_pb2.VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE: "vkvm_send_output_channel_value",
    vdcapi_pb2.VKVM_REQUEST_GENERIC_REQUEST: "vkvm_request_generic_request",
}


# Types that answer a vkVM's method call (all others are the vDC's own calls and notifications).
ANSWER_TYPES = (vdcapi_pb2.GENERIC_RESPONSE, vdcapi_pb2.VDC_RESPONSE_HELLO, vdcapi_pb2.VDC_RESPONSE_GET_PROPERTY)


class ReceiveTimeout(Exception):
    """Nothing (or no complete frame) arrived within the time limit."""


class ConnectionClosed(Exception):
    """The peer closed the connection; `data` holds unframed bytes left over."""

    def __init__(self, data=b""):
        super().__init__("connection closed by peer (%d stray bytes)" % len(data))
        self.data = data


class UInt(int):
    """An integer that goes out as v_uint64 instead of v_int64."""


# ---- property trees

def property_elements(tree):
    """A dict as a list of PropertyElement (dict order kept)."""
    elements = []
    for name, value in tree.items():
        element = vdcapi_pb2.PropertyElement(name=name)
        if isinstance(value, dict):
            element.elements.extend(property_elements(value))
        elif value is not None:
            _set_property_value(element.value, value)
        elements.append(element)
    return elements


def _set_property_value(target, value):
    if isinstance(value, bool):
        target.v_bool = value
    elif isinstance(value, UInt):
        target.v_uint64 = int(value)
    elif isinstance(value, int):
        target.v_int64 = value
    elif isinstance(value, float):
        target.v_double = value
    elif isinstance(value, str):
        target.v_string = value
    elif isinstance(value, (bytes, bytearray)):
        target.v_bytes = bytes(value)
    else:
        raise TypeError("no property value for %r" % (value,))


def elements_to_dict(elements):
    """A list of PropertyElement as a dict (the reverse of property_elements).

    An element with a value gives that scalar (v_uint64 as UInt), one with
    elements a nested dict, one with neither None.
    """
    tree = {}
    for element in elements:
        if element.HasField("value"):
            tree[element.name] = property_value(element.value)
        elif len(element.elements) > 0:
            tree[element.name] = elements_to_dict(element.elements)
        else:
            tree[element.name] = None
    return tree


def property_value(value):
    """The scalar of a PropertyValue, None when none is set."""
    for field in ("v_bool", "v_int64", "v_double", "v_string", "v_bytes"):
        if value.HasField(field):
            return getattr(value, field)
    if value.HasField("v_uint64"):
        return UInt(value.v_uint64)
    return None


# ---- message builders

def message(msg_type, message_id=None, **fields):
    """An envelope of the given type (number or enum name) with its sub-message.

    Keyword fields go into the sub-message: a dict becomes PropertyElements,
    a list or tuple fills a repeated field, anything else is assigned. The
    sub-message is present (possibly empty) whenever the type has one.
    """
    if isinstance(msg_type, str):
        msg_type = vdcapi_pb2.Type.Value(msg_type)
    envelope = vdcapi_pb2.Message(type=msg_type)
    if message_id is not None:
        envelope.message_id = message_id
    field_name = SUBMESSAGE_FIELD.get(msg_type)
    if field_name is None:
        if fields:
            raise ValueError("type %d has no sub-message for %r" % (msg_type, fields))
        return envelope
    sub = getattr(envelope, field_name)
    sub.SetInParent()
    for name, value in fields.items():
        if value is None:
            continue
        if isinstance(value, dict):
            getattr(sub, name).extend(property_elements(value))
        elif isinstance(value, (list, tuple)):
            getattr(sub, name).extend(value)
        else:
            setattr(sub, name, value)
    return envelope


def _uid_text(uid):
    return uid.hex().upper() if isinstance(uid, (bytes, bytearray)) else uid


def hello(kvuid, api_version=3, message_id=None):
    return message(vdcapi_pb2.VKVM_REQUEST_HELLO, message_id, kVUID=_uid_text(kvuid), api_version=api_version)


def get_property(kvuid, query, message_id=None):
    return message(vdcapi_pb2.VKVM_REQUEST_GET_PROPERTY, message_id, kVUID=_uid_text(kvuid), query=query)


def set_property(kvuid, properties, message_id=None):
    return message(vdcapi_pb2.VKVM_REQUEST_SET_PROPERTY, message_id, kVUID=_uid_text(kvuid),
                   properties=properties)


def ping(kvuid, message_id=None):
    return message(vdcapi_pb2.VKVM_SEND_PING, message_id, kVUID=_uid_text(kvuid))


def bye(kvuid=None, message_id=None):
    return message(vdcapi_pb2.VKVM_SEND_BYE, message_id, kVUID=_uid_text(kvuid))


def remove(kvuid, message_id=None):
    return message(vdcapi_pb2.VKVM_SEND_REMOVE, message_id, kVUID=_uid_text(kvuid))


def generic_request(kvuid, methodname, params=None, message_id=None):
    return message(vdcapi_pb2.VKVM_REQUEST_GENERIC_REQUEST, message_id, kVUID=_uid_text(kvuid),
                   methodname=methodname, params=params)


def notification(msg_type, message_id=None, **fields):
    """A vkVM notification such as VKVM_NOTIFICATION_CALL_SCENE; kVUID is the
    list of addressed devices. With a message_id it becomes a method call."""
    if "kVUID" in fields and isinstance(fields["kVUID"], (list, tuple)):
        fields["kVUID"] = [_uid_text(uid) for uid in fields["kVUID"]]
    return message(msg_type, message_id, **fields)


def generic_response(message_id, code=vdcapi_pb2.ERR_OK, description=None, error_type=None,
                     user_message=None):
    """The vkVM's answer to a method call of the vDC."""
    envelope = vdcapi_pb2.Message(type=vdcapi_pb2.GENERIC_RESPONSE, message_id=message_id)
    response = envelope.generic_response
    response.code = code
    if description is not None:
        response.description = description
    if error_type is not None:
        response.errorType = error_type
    if user_message is not None:
        response.userMessageToBeTranslated = user_message
    return envelope


def frame(payload):
    """Length prefix and payload; the length is cut to 16 bits as on the wire."""
    return struct.pack(">H", len(payload) & 0xFFFF) + payload


def pack(envelope):
    return envelope.SerializeToString()


# ---- the connection

class VkvmClient:
    """One TCP connection to a vDC host's protobuf API."""

    def __init__(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        self.buffer = b""
        self.held = collections.deque()   # messages call() passed over, for receive()
        self._next_id = 0
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def next_message_id(self):
        self._next_id += 1
        return self._next_id

    # sending

    def send(self, envelope):
        self.send_frame(pack(envelope))

    def send_frame(self, payload):
        self.send_raw(frame(payload))

    def send_raw(self, data):
        self.sock.sendall(data)

    def call(self, envelope, timeout=None):
        """Sends a method call (a message_id is assigned when it has none) and
        returns the answer carrying its id. Messages that arrive before it are
        kept, and later receive() calls return them first, in order."""
        if not envelope.HasField("message_id"):
            envelope.message_id = self.next_message_id()
        self.send(envelope)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        passed_over = []
        try:
            while True:
                answer = self._receive_new(max(0.0, deadline - time.monotonic()))
                # the vDC numbers its own calls independently: only an answer type counts
                if answer.type in ANSWER_TYPES and answer.message_id == envelope.message_id:
                    return answer
                passed_over.append(answer)
        finally:
            self.held.extend(passed_over)

    # receiving

    def receive(self, timeout=None):
        """The next message, decoded (first those that call() passed over)."""
        if self.held:
            return self.held.popleft()
        return self._receive_new(timeout)

    def _receive_new(self, timeout):
        envelope = vdcapi_pb2.Message()
        envelope.ParseFromString(self.receive_frame(timeout))
        return envelope

    def receive_frame(self, timeout=None):
        """The payload of the next frame, as sent (bypasses what call() kept)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self.buffer) >= 2:
                (length,) = struct.unpack(">H", self.buffer[:2])
                if len(self.buffer) >= 2 + length:
                    payload = self.buffer[2:2 + length]
                    self.buffer = self.buffer[2 + length:]
                    return payload
            self._read_more(deadline)

    def expect_nothing(self, timeout=0.2):
        """True when no byte arrives within the timeout (connection still open)
        and no message is kept from call()."""
        if self.held:
            return False
        try:
            self._read_more(time.monotonic() + timeout)
        except ReceiveTimeout:
            return not self.buffer
        except ConnectionClosed:
            return False
        return False

    def wait_closed(self, timeout=None):
        """Reads until the peer closes; returns every byte that arrived meanwhile."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while True:
                self._read_more(deadline)
        except ConnectionClosed as closed:
            return closed.data

    def _read_more(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.sock], [], [], left)[0]:
            raise ReceiveTimeout("no complete frame within the time limit (%d bytes buffered)" % len(self.buffer))
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            leftover, self.buffer = self.buffer, b""
            raise ConnectionClosed(leftover)
        self.buffer += data
