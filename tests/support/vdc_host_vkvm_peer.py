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
from vkvm_client import (ConnectionClosed, UInt, VkvmClient, bye, elements_to_dict, generic_request,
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


def acknowledge_announcements(vkvm, count):
    """Answers the host's announcements, of its vDC and then of each of its devices: `count` of them. The
    host announces one at a time, the next once the last is answered; an announcement beyond the count
    is what the scenario receives next."""
    for number in range(1, count + 1):
        message = vkvm.receive()
        check(message.type in (pb.VDC_SEND_ANNOUNCE_VDC, pb.VDC_SEND_ANNOUNCE_DEVICE),
              "announcement %d of %d: got type %d" % (number, count, message.type))
        vkvm.send(generic_response(message.message_id))


def scenario_groups(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as vkvm:
        check(vkvm.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "hello refused")
        # the vDC, the fixture's device and the three the case adds
        acknowledge_announcements(vkvm, 5)
        print("announced")
        vkvm.send(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, scene=5, force=False, group=5, zone_id=0))
        vkvm.send(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, scene=17, force=False, group=0, zone_id=0))
        vkvm.send(ping(device_uid))   # answered after the notifications were handled
        pong = vkvm.receive()
        check(pong.type == pb.VDC_SEND_PONG, "ping answered with type %d" % pong.type)
        print("delivered")
        expect_result(vkvm.call(bye()), pb.ERR_OK, "bye")
        vkvm.wait_closed()


def sync(vkvm, device_uid):
    """Waits until the host has handled everything sent before: it answers a ping after them."""
    vkvm.send(ping(device_uid))
    pong = vkvm.receive()
    check(pong.type == pb.VDC_SEND_PONG, "ping answered with type %d" % pong.type)


def read_device(vkvm, device_uid, query):
    answer = vkvm.call(get_property(device_uid, query))
    check(answer.type == pb.VDC_RESPONSE_GET_PROPERTY, "getProperty answered with type %d" % answer.type)
    return elements_to_dict(answer.vdc_response_get_property.properties)


def brightness(vkvm, device_uid):
    states = read_device(vkvm, device_uid, {"channelStates": None})["channelStates"]
    return states["brightness"]["value"], states["channel1"]["value"]


def scenario_device(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as vkvm:
        check(vkvm.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "hello refused")
        # the vDC, the fixture's device and the one under test
        acknowledge_announcements(vkvm, 3)
        print("announced")

        tree = read_device(vkvm, device_uid, {
            "primaryGroup": None, "zoneID": None, "x-ruk-softwareRemovable": None, "channelDescriptions": None,
            "channelSettings": None, "outputDescription": None, "outputSettings": None, "outputState": None,
            "buttonInputDescriptions": None, "modelFeatures": None, "scenes": {"5": None}, "undoState": None})
        check(tree["primaryGroup"] == 8 and tree["zoneID"] == 0, "device rows %r" % tree)
        check(tree["x-ruk-softwareRemovable"] is True, "removable %r" % tree)
        check(tree["channelDescriptions"]["channel1"]["name"] == "channel1", "channels %r" % tree["channelDescriptions"])
        check(tree["outputDescription"]["type"] == "output", "output %r" % tree["outputDescription"])
        check(tree["outputState"]["localPriority"] is False, "output state %r" % tree["outputState"])
        check(tree["modelFeatures"]["blink"] is True and "pushbutton" not in tree["modelFeatures"],
              "features %r" % tree["modelFeatures"])
        check(tree["buttonInputDescriptions"] is None, "no buttons %r" % tree["buttonInputDescriptions"])
        check(tree["scenes"]["5"]["channels"]["brightness"]["dontCare"] is False, "scene 5 %r" % tree["scenes"])
        check("undoState" not in tree, "undo state before any scene call %r" % tree.get("undoState"))
        print("getProperty")

        answer = vkvm.call(set_property(device_uid, {"zoneID": 70000}))
        check(answer.type == pb.GENERIC_RESPONSE and answer.generic_response.code != pb.ERR_OK, "zone 70000 taken")
        check("zoneID" in answer.generic_response.description, "refusal %r" % answer.generic_response.description)
        expect_result(vkvm.call(set_property(device_uid, {"zoneID": 4464, "progMode": True})), pb.ERR_OK, "zone")
        expect_result(vkvm.call(set_property(device_uid, {"channelStates": {"brightness": {"value": 30.0}}})),
                      pb.ERR_OK, "channel value")
        check(brightness(vkvm, device_uid) == (30.0, 0.0), "channel values %r" % (brightness(vkvm, device_uid),))
        expect_result(vkvm.call(set_property(device_uid, {"channelStates": {"brightness": {"value": float("nan")}}})),
                      pb.ERR_FORBIDDEN, "channel value that is no number")
        expect_result(vkvm.call(set_property(device_uid, {"scenes": {"17": {"channels": {"brightness": {"value": 20.0}}}}})),
                      pb.ERR_OK, "scene value")
        print("setProperty")

        vkvm.send(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, kVUID=[device_uid], scene=17, force=False))
        sync(vkvm, device_uid)
        check(brightness(vkvm, device_uid)[0] == 20.0, "scene 17 not called")
        vkvm.send(notification(pb.VKVM_NOTIFICATION_CALL_SCENE, kVUID=[device_uid], scene=261, force=False))
        sync(vkvm, device_uid)
        check(brightness(vkvm, device_uid)[0] == 20.0, "scene 261 called scene 5")
        undo = read_device(vkvm, device_uid, {"undoState": None})["undoState"]
        check(undo["channels"]["brightness"]["value"] == 30.0, "undo state %r" % undo)
        vkvm.send(notification(pb.VKVM_NOTIFICATION_UNDO_SCENE, kVUID=[device_uid], scene=17))
        sync(vkvm, device_uid)
        check(brightness(vkvm, device_uid)[0] == 30.0, "undo")
        print("scenes")

        vkvm.send(notification(pb.VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE, kVUID=[device_uid], channelId="channel1",
                               value=42.0, apply_now=False))
        vkvm.send(notification(pb.VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE, kVUID=[device_uid], channel=0, value=10.0))
        vkvm.send(notification(pb.VKVM_NOTIFICATION_DIM_CHANNEL, kVUID=[device_uid], channelId="channel1", mode=-1))
        vkvm.send(notification(pb.VKVM_NOTIFICATION_DIM_CHANNEL, kVUID=[device_uid], channelId="channel1", mode=0))
        vkvm.send(notification(pb.VKVM_NOTIFICATION_SET_CONTROL_VALUE, kVUID=[device_uid], name="heating", value=21.5))
        vkvm.send(notification(pb.VKVM_NOTIFICATION_IDENTIFY, kVUID=[device_uid]))
        sync(vkvm, device_uid)
        check(brightness(vkvm, device_uid)[0] == 10.0, "channel values %r" % (brightness(vkvm, device_uid),))
        print("notifications")

        expect_result(vkvm.call(generic_request(device_uid, "x-ruk-teachInSignal", {"variant": UInt(255)})), pb.ERR_OK,
                      "teach-in")
        answer = vkvm.call(generic_request(device_uid, "setConfiguration"))
        check(answer.generic_response.code != pb.ERR_OK, "configuration without id taken")
        check(answer.generic_response.description == "missing configurationId parameter",
              "refusal %r" % answer.generic_response.description)
        answer = vkvm.call(generic_request(device_uid, "x-ruk-removeDevice"))
        expect_result(answer, pb.ERR_OK, "removal")
        check(not vkvm.held, "something came before the answer to the removal")
        vanish = vkvm.receive()
        check(vanish.type == pb.VDC_SEND_VANISH and vanish.vdc_send_vanish.kVUID == device_uid,
              "expected the vanish, got type %d" % vanish.type)
        expect_result(vkvm.call(get_property(device_uid, {"name": None})), pb.ERR_NOT_FOUND, "removed device")
        print("methods")

        expect_result(vkvm.call(bye()), pb.ERR_OK, "bye")
        vkvm.wait_closed()


def scenario_valuesources(port, host_uid, vdc_uid, device_uid):
    with VkvmClient(port) as vkvm:
        check(vkvm.call(hello(VKVM)).type == pb.VDC_RESPONSE_HELLO, "hello refused")
        # the vDC, the fixture's device and the one with the sources
        acknowledge_announcements(vkvm, 3)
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
        # the vDC, the fixture's device and the one with the actions
        acknowledge_announcements(vkvm, 3)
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
             "groups": scenario_groups, "device": scenario_device, "valuesources": scenario_valuesources,
             "singledevice": scenario_singledevice}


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
