#!/usr/bin/python3
"""Writes the seed corpus of pbuf_api_connection_fuzz: byte streams as a vkVM sends them.

    make_pbuf_corpus.py OUTPUT_DIR

Needs vdcapi_pb2 and tests/support/vkvm_client.py on PYTHONPATH.
"""
import os
import sys

import vdcapi_pb2 as pb
from vkvm_client import (UInt, frame, generic_request, generic_response, get_property, hello, notification,
                         pack, ping, remove, set_property, bye)

VKVM = "AB" * 17
DEVICE = "5A112233445566778899AABBCCDDEEFF01"


def frames(*envelopes):
    return b"".join(frame(pack(envelope)) for envelope in envelopes)


SEEDS = {
    "hello": frames(hello(VKVM, message_id=1)),
    "get_property": frames(get_property(DEVICE, {"name": None, "output": {"label": None}}, message_id=2)),
    "set_property": frames(set_property(DEVICE, {"name": "n", "count": UInt(5), "offset": -1, "temperature": 1.5,
                                                 "active": False, "serial": b"\x00\x01",
                                                 "output": {"label": "l"}}, message_id=3)),
    "generic_request_echo": frames(generic_request(DEVICE, "echo", {"a": {"b": 1}}, message_id=4)),
    "calls_answered_out_of_order": frames(generic_request(DEVICE, "callVkvm", {"count": 2}, message_id=5),
                                          generic_response(2), generic_response(1, pb.ERR_NOT_FOUND, "x")),
    "ping_notification": frames(ping(DEVICE)),
    "call_scene_notification": frames(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, kVUID=[DEVICE, DEVICE],
                                                   scene=5, force=True, group=1, zone_id=0)),
    "dim_channel_call": frames(notification(pb.VKVM_NOTIFICATION_DIM_CHANNEL, message_id=6, kVUID=[DEVICE],
                                            channel=1, mode=1, area=0, channelId="brightness")),
    "remove_then_bye": frames(remove(DEVICE, message_id=7), bye(message_id=8)),
    "zero_length_then_ping": frame(b"") + frames(ping(DEVICE, message_id=9)),
    "fail_with_user_text": frames(generic_request(DEVICE, "fail", {"code": 403, "message": "m", "type": 1,
                                                                   "user": "u"}, message_id=10)),
    "big_answer": frames(generic_request(DEVICE, "makeBig", {"size": UInt(70000)}, message_id=11),
                         get_property(DEVICE, {"big": None}, message_id=12)),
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
