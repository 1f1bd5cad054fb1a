#!/usr/bin/python3
"""Writes the seed corpus of host_session_fuzz: a mode byte (bit 0: the target sends a valid hello
first) followed by byte streams as a vkVM sends them to the host of the target.

    make_host_session_corpus.py OUTPUT_DIR

Needs vdcapi_pb2 and tests/support/vkvm_client.py on PYTHONPATH.
"""
import hashlib
import os
import sys

import vdcapi_pb2 as pb
from vkvm_client import (UInt, bye, frame, generic_request, generic_response, get_property, hello, notification,
                         pack, ping, remove, set_property)

# as in host_session_fuzz.cpp
HOST = "4E57AA2D6C1B4B3A9F10C2D3E4F5A6B700"
VKVM = "AB" * 17
OTHER_VKVM = "CD" * 17

HELLO_FIRST = b"\x01"
AS_IS = b"\x00"


def derived(name, namespace):
    """A name-based kVUID in the namespace of another kVUID (hex texts), as the host derives them."""
    digest = bytearray(hashlib.sha1(bytes.fromhex(namespace)[:16] + name.encode()).digest()[:16])
    digest[6] = (digest[6] & 0x0F) | 0x50
    digest[8] = 0x80 | (digest[8] & 0x40)
    return (bytes(digest) + b"\x00").hex().upper()


VDC = derived("Test_Container.1", HOST)
OTHER_VDC = derived("Other_Container.2", HOST)
LAMP = derived("lamp", VDC)
DIMMER = derived("dimmer", VDC)
SENSOR = derived("sensor", OTHER_VDC)


def frames(*envelopes):
    return b"".join(frame(pack(envelope)) for envelope in envelopes)


SEEDS = {
    "hello_then_host_properties": AS_IS + frames(
        hello(VKVM, message_id=7),
        get_property(HOST, {"name": None, "model": None, "x-ruk-vdcs": None, "x-ruk-valueSources": None},
                     message_id=8)),
    "out_of_session_calls": AS_IS + frames(
        get_property(HOST, {"name": None}, message_id=2), ping(HOST), set_property(HOST, {"name": "x"}, message_id=3),
        bye(message_id=4)),
    "bad_hellos": AS_IS + frames(hello(VKVM, api_version=1, message_id=1), hello("", message_id=2),
                                 hello(VKVM, api_version=4, message_id=3)),
    "second_vkvm": HELLO_FIRST + frames(hello(OTHER_VKVM, message_id=5)),
    "hello_again": HELLO_FIRST + frames(hello(VKVM, api_version=2, message_id=5)),
    "announcements_answered": HELLO_FIRST + frames(generic_response(1), generic_response(2), generic_response(3),
                                                   generic_response(4, pb.ERR_NOT_FOUND, "no"),
                                                   generic_response(5)),
    "host_set_name": HELLO_FIRST + frames(set_property(HOST, {"name": "Utility room"}, message_id=9),
                                          get_property("", {"name": None}, message_id=10)),
    "vdc_properties": HELLO_FIRST + frames(
        get_property(VDC, {"name": None, "capabilities": None, "implementationId": None}, message_id=11),
        set_property(OTHER_VDC, {"name": "second"}, message_id=12),
        get_property(HOST, {"x-ruk-vdcs": {"0": {"name": None}}}, message_id=13)),
    "device_properties": HELLO_FIRST + frames(
        get_property(DIMMER, {"name": None, "zoneID": None, "outputDescription": None, "outputSettings": None,
                              "channelStates": None, "channelDescriptions": None, "scenes": {"5": None}},
                     message_id=14),
        set_property(DIMMER, {"zoneID": UInt(3), "outputSettings": {"mode": UInt(2)},
                              "scenes": {"5": {"channels": {"brightness": {"value": 40.0}}}}}, message_id=15),
        set_property(LAMP, {"name": "hall", "x-ruk-unknown": True}, message_id=16)),
    "generic_requests": HELLO_FIRST + frames(
        generic_request(HOST, "unknownMethod", {"a": 1}, message_id=17),
        generic_request(VDC, "scanDevices", {"incremental": True}, message_id=18),
        generic_request(DIMMER, "identify", message_id=19),
        generic_request(SENSOR, "x-ruk-something", {"nested": {"x": b"\x00\x01"}}, message_id=20)),
    "remove_devices": HELLO_FIRST + frames(remove(LAMP, message_id=21), remove(VDC, message_id=22),
                                           remove(HOST, message_id=23)),
    "scene_notifications": HELLO_FIRST + frames(
        notification(pb.VKVM_NOTIFICATION_CALL_SCENE, kVUID=[DIMMER, LAMP], scene=5, force=True),
        notification(pb.VKVM_NOTIFICATION_SAVE_SCENE, kVUID=[DIMMER], scene=6),
        notification(pb.VKVM_NOTIFICATION_UNDO_SCENE, kVUID=[DIMMER], scene=6),
        notification(pb.VKVM_NOTIFICATION_CALL_MIN_SCENE, kVUID=[DIMMER], scene=5),
        notification(pb.VKVM_NOTIFICATION_SET_LOCAL_PRIO, kVUID=[DIMMER], scene=5)),
    "zone_and_group_notifications": HELLO_FIRST + frames(
        notification(pb.VKVM_NOTIFICATION_CALL_SCENE, zone_id=0, group=0, scene=14),
        notification(pb.VKVM_NOTIFICATION_CALL_SCENE, zone_id=3, group=1, scene=0),
        notification(pb.VKVM_NOTIFICATION_IDENTIFY, zone_id=0, group=1),
        notification(pb.VKVM_NOTIFICATION_CALL_SCENE, zone_id=2, scene=5)),
    "channel_notifications": HELLO_FIRST + frames(
        notification(pb.VKVM_NOTIFICATION_DIM_CHANNEL, kVUID=[DIMMER], channel=1, mode=1, area=0,
                     channelId="brightness"),
        notification(pb.VKVM_NOTIFICATION_DIM_CHANNEL, kVUID=[DIMMER], channel=1, mode=0, area=0),
        notification(pb.VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE, kVUID=[DIMMER], channel=2, value=120.0,
                     apply_now=True),
        notification(pb.VKVM_NOTIFICATION_SET_CONTROL_VALUE, kVUID=[DIMMER, SENSOR], name="heatingLevel",
                     value=50.0)),
    "notifications_as_calls": HELLO_FIRST + frames(
        notification(pb.VKVM_NOTIFICATION_CALL_SCENE, message_id=24, kVUID=[DIMMER], scene=5),
        ping(DIMMER, message_id=25), ping(HOST), ping(SENSOR)),
    "unknown_targets": HELLO_FIRST + frames(
        get_property("EE" * 17, {"name": None}, message_id=26),
        notification(pb.VKVM_NOTIFICATION_CALL_SCENE, kVUID=[DIMMER, "EE" * 17, "12"], scene=5),
        ping("EE" * 17)),
    "bye_in_session": HELLO_FIRST + frames(bye(message_id=27), get_property(HOST, {"name": None}, message_id=28)),
}


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(argv[1], name), "wb") as seed:
            seed.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
