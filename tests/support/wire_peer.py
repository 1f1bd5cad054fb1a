#!/usr/bin/python3
"""Encodes and decodes vDC API envelopes with Python's protobuf, for checking
the C side against an independent implementation of the same schema.

  wire_peer.py decode HEX    prints the envelope in one-line text format
  wire_peer.py encode TEXT   prints the packed envelope as hexadecimal
  wire_peer.py default       prints apply_now of an empty set-output-channel-value

Needs vdcapi_pb2 (generated from vdcapi.proto) on PYTHONPATH.
"""
import sys

from google.protobuf import text_format

import vdcapi_pb2


def decode(hex_text):
    message = vdcapi_pb2.Message()
    message.ParseFromString(bytes.fromhex(hex_text))
    return text_format.MessageToString(message, as_one_line=True, as_utf8=False)


def encode(text):
    message = text_format.Parse(text, vdcapi_pb2.Message())
    return message.SerializeToString().hex().upper()


def default_apply_now():
    value = vdcapi_pb2.vkvm_NotificationSetOutputChannelValue()
    value.ParseFromString(b"")
    return "%s %s" % (value.HasField("apply_now"), value.apply_now)


def main(argv):
    if len(argv) == 3 and argv[1] == "decode":
        print(decode(argv[2]))
    elif len(argv) == 3 and argv[1] == "encode":
        print(encode(argv[2]))
    elif len(argv) == 2 and argv[1] == "default":
        print(default_apply_now())
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as exc:  # reported to the caller as one line, not a traceback
        print("error: %s: %s" % (type(exc).__name__, exc))
        sys.exit(1)
