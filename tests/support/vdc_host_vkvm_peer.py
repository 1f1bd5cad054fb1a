#!/usr/bin/python3
"""A vkVM for the host's end-to-end tests: speaks to a host running inside the test program.

    vdc_host_vkvm_peer.py PORT SCENARIO HOST_UID VDC_UID DEVICE_UID [OTHER_DEVICE_UID]

Each scenario checks what the host answers and sends, prints one line per step it passed and ends
with exit code 0; a failed check prints what went wrong and ends with 1.
"""
import json
import sys
import traceback

import vdcapi_pb2 as pb
from vkvm_client import (ConnectionClosed, ReceiveTimeout, VkvmClient, bye, elements_to_dict, generic_request,
                         generic_response, get_property, hello, notification, ping, set_property)

VKVM = "AA000000000000000000000000000000BB"
OTHER_VKVM = "CC000000000000000000000000000000DD"


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def expect_result(answer, code, text):
    check(answer.type == pb.GENERIC_RESPONSE, "%s: no generic response but type %d" % (text, answer.type))
    check(answer.generic_response.code == code,
          "%s: result %d (%s), expected %d" % (text, answer.generic_response.code,
                                               answer.generic_response.description, code))


def receive_call(vkvm, msg_type, text):
    """The next message from the host, which must be a method call of the type."""
    message = vkvm.receive()
    check(message.type == msg_type, "%s: got type %d, expected %d" % (text, message.type, msg_type))
    check(message.HasField("message_id"), "%s: sent without message id" % text)
    return message


def scenario_session(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as vkvm:
        answer = vkvm.call(hello(VKVM, api_version=3))
        check(answer.type == pb.VDC_RESPONSE_HELLO, "hello answered with type %d" % answer.type)
        check(answer.vdc_response_hello.kVUID == host_uid, "hello names %s" % answer.vdc_response_hello.kVUID)
        print("hello")

        announce = receive_call(vkvm, pb.VDC_SEND_ANNOUNCE_VDC, "vDC announcement")
        check(announce.vdc_send_announce_vdc.kVUID == vdc_uid, "announced vDC %s" % announce.vdc_send_announce_vdc.kVUID)
        vkvm.send(generic_response(announce.message_id))
        announce = receive_call(vkvm, pb.VDC_SEND_ANNOUNCE_DEVICE, "device announcement")
        check(announce.vdc_send_announce_device.kVUID == device_uid, "announced device")
        check(announce.vdc_send_announce_device.vdc_kVUID == vdc_uid, "device announced in vDC")
        vkvm.send(generic_response(announce.message_id))
        print("announced")

        answer = vkvm.call(get_property(host_uid, {"type": None, "x-ruk-vdcs": {"0": {"x-ruk-devices": None}}}))
        check(answer.type == pb.VDC_RESPONSE_GET_PROPERTY, "getProperty answered with type %d" % answer.type)
        props = elements_to_dict(answer.vdc_response_get_property.properties)
        check(props.get("type") == "vDChost", "host type %r" % props.get("type"))
        check(props["x-ruk-vdcs"]["0"]["x-ruk-devices"]["0"]["type"] == "vkVD", "device below its vDC: %r" % props)
        answer = vkvm.call(get_property(vdc_uid, {"implementationId": None}))
        props = elements_to_dict(answer.vdc_response_get_property.properties)
        check(props.get("implementationId") == "Test_Container", "vDC properties %r" % props)
        print("getProperty")

        expect_result(vkvm.call(set_property(host_uid, {"name": "Set by vkVM"})), pb.ERR_OK, "setProperty")
        expect_result(vkvm.call(get_property("0102030405060708095A0B0C0D0E0F1011", {"name": None})), pb.ERR_NOT_FOUND,
                      "unknown target")
        print("setProperty")

        vkvm.send(ping(device_uid))
        pong = vkvm.receive()
        check(pong.type == pb.VDC_SEND_PONG, "ping answered with type %d" % pong.type)
        check(pong.vdc_send_pong.kVUID == device_uid, "pong names %s" % pong.vdc_send_pong.kVUID)
        print("pong")

        expect_result(vkvm.call(bye()), pb.ERR_OK, "bye")
        vkvm.wait_closed()
        print("bye")


def scenario_intruders(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as first, VkvmClient(port) as second, VkvmClient(port) as early:
        expect_result(early.call(get_property(host_uid, {"name": None})), pb.ERR_NOT_AUTHORIZED, "before hello")
        check(early.expect_nothing(0.1), "connection without session closed or sent something")
        print("unauthorized")

        check(first.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "first vkVM refused")
        announce = receive_call(first, pb.VDC_SEND_ANNOUNCE_VDC, "vDC announcement")
        answer = second.call(hello(OTHER_VKVM))
        expect_result(answer, pb.ERR_SERVICE_NOT_AVAILABLE, "second vkVM")
        check(VKVM in answer.generic_response.description, "refusal names %r" % answer.generic_response.description)
        second.wait_closed()
        print("refused")

        first.send(generic_response(announce.message_id))
        receive_call(first, pb.VDC_SEND_ANNOUNCE_DEVICE, "device announcement after the refusal")
        answer = first.call(get_property(host_uid, {"type": None}))
        check(answer.type == pb.VDC_RESPONSE_GET_PROPERTY, "first session disturbed")
        answer = first.call(hello(VKVM, api_version=1))
        expect_result(answer, pb.ERR_INCOMPATIBLE_API, "hello with version 1")
        print("undisturbed")


def scenario_recollect(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as vkvm:
        check(vkvm.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "hello refused")
        vkvm.wait_closed()   # the host re-collects its devices and ends the session
        print("closed")


def acknowledge_announcements(vkvm):
    """Answers every announcement until the host has none left; returns how many there were."""
    count = 0
    while True:
        try:
            message = vkvm.receive(timeout=1.0)
        except ReceiveTimeout:
            return count
        check(message.type in (pb.VDC_SEND_ANNOUNCE_VDC, pb.VDC_SEND_ANNOUNCE_DEVICE),
              "expected an announcement, got type %d" % message.type)
        vkvm.send(generic_response(message.message_id))
        count += 1


def scenario_groups(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as vkvm:
        check(vkvm.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "hello refused")
        check(acknowledge_announcements(vkvm) >= 2, "too few announcements")
        print("announced")
        vkvm.send(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, scene=5, force=False, group=5, zone_id=0))
        vkvm.send(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, scene=17, force=False, group=0, zone_id=0))
        vkvm.send(ping(device_uid))   # answered after the notifications were handled
        pong = vkvm.receive()
        check(pong.type == pb.VDC_SEND_PONG, "ping answered with type %d" % pong.type)
        print("delivered")
        expect_result(vkvm.call(bye()), pb.ERR_OK, "bye")
        vkvm.wait_closed()


def scenario_valuesources(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as vkvm:
        check(vkvm.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "hello refused")
        acknowledge_announcements(vkvm)
        answer = vkvm.call(get_property(host_uid, {"x-ruk-valueSources": None}))
        check(answer.type == pb.VDC_RESPONSE_GET_PROPERTY, "getProperty answered with type %d" % answer.type)
        sources = elements_to_dict(answer.vdc_response_get_property.properties).get("x-ruk-valueSources")
        print("SOURCES " + json.dumps(sources))
        expect_result(vkvm.call(bye()), pb.ERR_OK, "bye")
        vkvm.wait_closed()


def invoke(vkvm, device_uid, params):
    return vkvm.call(generic_request(device_uid, "invokeDeviceAction", params))


def scenario_singledevice(port, host_uid, vdc_uid, device_uid, washer_uid):
    with VkvmClient(port) as vkvm:
        check(vkvm.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "hello refused")
        check(acknowledge_announcements(vkvm) >= 3, "too few announcements")
        print("announced")

        expect_result(invoke(vkvm, washer_uid, {"id": "start", "params": {"level": 20}}), pb.ERR_OK, "start")
        push = vkvm.receive()
        check(push.type == pb.VDC_SEND_PUSH_NOTIFICATION, "expected the state push, got type %d" % push.type)
        check(push.vdc_send_push_notification.kVUID == washer_uid, "push names %s" % push.vdc_send_push_notification.kVUID)
        changed = elements_to_dict(push.vdc_send_push_notification.changedproperties)
        check(changed["deviceStates"]["operation"]["value"] == "running", "pushed state %r" % changed)
        events = elements_to_dict(push.vdc_send_push_notification.deviceevents)
        check(events == {"doorOpened": None}, "pushed events %r" % events)
        print("state pushed with its event")

        answer = invoke(vkvm, washer_uid, {"id": "start", "params": {}})
        expect_result(answer, pb.ERR_INVALID_VALUE_TYPE, "empty params")
        check("parameter 'level': missing value for non-optional parameter" in answer.generic_response.description,
              "refusal %r" % answer.generic_response.description)
        answer = invoke(vkvm, washer_uid, {"id": "start", "params": {"level": 101}})
        expect_result(answer, pb.ERR_INVALID_VALUE_TYPE, "level out of range")
        answer = invoke(vkvm, washer_uid, {"id": "start", "params": "level=20"})
        check(answer.generic_response.code != pb.ERR_OK, "params that are no object accepted")
        check("'params' must be an object" in answer.generic_response.description,
              "refusal %r" % answer.generic_response.description)
        answer = invoke(vkvm, washer_uid, {"params": {"level": 20}})
        check("missing 'id'" in answer.generic_response.description, "refusal %r" % answer.generic_response.description)
        answer = invoke(vkvm, washer_uid, {"id": "spin"})
        expect_result(answer, pb.ERR_NOT_IMPLEMENTED, "unknown action")
        check("action 'spin' does not exist" in answer.generic_response.description,
              "refusal %r" % answer.generic_response.description)
        print("parameters checked")

        answer = vkvm.call(get_property(washer_uid, {"deviceStates": {"operation": None}, "deviceProperties": None}))
        props = elements_to_dict(answer.vdc_response_get_property.properties)
        check(props["deviceStates"]["operation"]["value"] == "running", "states %r" % props)
        check(props["deviceProperties"]["spin"] == 1200 and props["deviceProperties"]["eco"] is False,
              "properties %r" % props)
        print("states and properties read")

        expect_result(vkvm.call(bye()), pb.ERR_OK, "bye")
        vkvm.wait_closed()


SCENARIOS = {"session": scenario_session, "intruders": scenario_intruders, "recollect": scenario_recollect,
             "groups": scenario_groups, "valuesources": scenario_valuesources, "singledevice": scenario_singledevice}


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    uids = sys.argv[3:]
    try:
        SCENARIOS[scenario](port, *uids)
    except (AssertionError, ConnectionClosed, Exception):
        traceback.print_exc(file=sys.stdout)
        print("FAILED")
        return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
