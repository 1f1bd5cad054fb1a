#!/usr/bin/python3
"""omblar's identity and DNS-SD publication, each case in a network namespace of its own.

    omblar_network_test.py Identity     the host kVUID derived from the MAC of a veth interface of known
                                        address, or given explicitly (one namespace per case)
    omblar_network_test.py Discovery    the "_kv-vdc._tcp" publication, seen with avahi-browse next to a
                                        private avahi-daemon (tests/support/avahi_env.sh)

Needs root; the namespaces and everything in them vanish with the test's processes.
"""
import os
import re
import subprocess
import sys
import time
import unittest

import vdcapi_pb2 as pb
from omblar_daemon import VKVM_UID, OmblarDaemon, mac_kvuid, wait_until
from vkvm_client import hello

HERE = os.path.dirname(os.path.abspath(__file__))
AVAHI_ENV = os.path.join(HERE, "..", "support", "avahi_env.sh")
CASE_TIMEOUT = 60
# DNS-SD publication starts 8 s after the host is up; allow for a slow machine beyond that
PUBLISH_DELAY = 8.0
PUBLISH_TIMEOUT = 40.0

MAC_A = "02:12:34:56:78:9a"
MAC_B = "02:aa:bb:cc:dd:0e"
EXPLICIT_UID = "1B4E28BA2FA111D2883F0016D3CCA42701"


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


def add_interface(name, index, mac, cidr=None):
    """An Ethernet-like interface with a fixed index and MAC: one end of a veth pair (this kernel has no
    dummy interfaces); the peer's index lies far above, out of reach of the daemon's index walk."""
    peer = "peer%d" % index
    ip("link", "add", name, "index", str(index), "address", mac, "type", "veth",
       "peer", "name", peer, "index", str(index + 200))
    ip("link", "set", peer, "up")
    ip("link", "set", name, "up")
    if cidr:
        ip("addr", "add", cidr, "dev", name)


def hello_kvuid(daemon):
    daemon.wait_serving()
    vkvm = daemon.connect()
    answer = vkvm.call(hello(VKVM_UID))
    if answer.type != pb.VDC_RESPONSE_HELLO:
        raise AssertionError("hello refused: %s" % answer)
    vkvm.close()
    return answer.vdc_response_hello.kVUID


def check(condition, text, daemon=None):
    if not condition:
        raise AssertionError(text + ("\n" + daemon.output() if daemon else ""))


# ---- Identity: each case runs inside `unshare --net`

def identity_case(interfaces, args, expected):
    for interface in interfaces:
        add_interface(*interface)
    with OmblarDaemon(args) as daemon:
        uid = hello_kvuid(daemon)
        check(uid == expected, "hello names the host %s, expected %s" % (uid, expected), daemon)


def stored_kvuid_outlives_a_new_mac():
    """A store carried over to a unit with another MAC keeps its kVUID and warns with the native one."""
    add_interface("eth0", 2, MAC_A, "10.77.0.2/24")
    with OmblarDaemon() as daemon:
        check(hello_kvuid(daemon) == mac_kvuid(MAC_A), "first start", daemon)
        check(daemon.terminate() == 1, "SIGTERM ends with 1", daemon)
        ip("link", "set", "eth0", "address", MAC_B)
        daemon.start()
        check(hello_kvuid(daemon) == mac_kvuid(MAC_A), "the stored kVUID wins", daemon)
        for line in ("Running a migrated configuration: kVUID collisions with original unit possible",
                     "- native vDC host kVUID of this instance would be %s" % mac_kvuid(MAC_B)):
            check(line in daemon.stdout(), "warning %r" % line, daemon)


ETH0 = ("eth0", 2, MAC_A, "10.77.0.2/24")
ETH1 = ("eth1", 3, MAC_B, None)
IDENTITY_CASES = {
    "first_interface_mac": lambda: identity_case([ETH0, ETH1], [], mac_kvuid(MAC_A)),
    "named_interface_mac": lambda: identity_case([ETH0, ETH1], ["--ifnameformac", "eth1"], mac_kvuid(MAC_B)),
    "unknown_interface_has_no_mac": lambda: identity_case([ETH0], ["--ifnameformac", "wlan9"], mac_kvuid(None)),
    "loopback_only_has_no_mac": lambda: identity_case([], [], mac_kvuid(None)),
    "explicit_kvuid": lambda: identity_case([ETH0], ["--kvuid", EXPLICIT_UID], EXPLICIT_UID),
    "stored_kvuid_outlives_a_new_mac": stored_kvuid_outlives_a_new_mac,
}


def run_inside_netns(case):
    ip("link", "set", "lo", "up")
    IDENTITY_CASES[case]()


# ---- Discovery: runs inside avahi_env.sh

def unescape(text):
    """avahi-browse -p writes special characters of names as \\DDD (decimal)."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


def browse():
    """Resolved "_kv-vdc._tcp" services as {instance name: (port, sorted text records)}; avahi-browse
    does not keep the order in which the records were given."""
    done = subprocess.run(["avahi-browse", "--parsable", "--resolve", "--terminate", "--no-db-lookup",
                           "_kv-vdc._tcp"], capture_output=True, timeout=20)
    services = {}
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split(";")
        if fields[0] != "=" or len(fields) < 10:
            continue
        records = re.findall(r'"((?:[^"\\]|\\.)*)"', ";".join(fields[9:]))
        services[unescape(fields[3])] = (int(fields[8]), sorted(records))
    return services


def run_inside_avahi_env():
    ip("link", "set", "lo", "up")
    # a usable IPv4 address: without one the daemon waits for the network before it publishes
    add_interface(*ETH0)
    plain = OmblarDaemon(discovery=True)
    noauto = OmblarDaemon(["--noauto", "--kvuid", EXPLICIT_UID], discovery=True)
    silent = OmblarDaemon(["--nodiscovery", "--deviceid", "SN-0043"], discovery=True)
    daemons = (plain, noauto, silent)
    try:
        for daemon in daemons:
            daemon.start()
        for daemon in daemons:
            daemon.wait_serving()
        plain_uid = mac_kvuid(MAC_A)
        plain_name, noauto_name = "kv-vdc @ " + plain_uid, "kv-vdc @ " + EXPLICIT_UID
        services = wait_until(lambda: (lambda s: s if plain_name in s and noauto_name in s else None)(browse()),
                              PUBLISH_TIMEOUT, 0.5)
        check(services, "not published within %.0f s: %r\n%s" % (PUBLISH_TIMEOUT, browse(), plain.output()))
        # publishing begins 8 s after the start, for all three the same time has passed
        check(time.monotonic() - plain.started_at >= PUBLISH_DELAY - 0.2, "published before the 8 s delay")
        check(services[plain_name] == (plain.port, ["kVUID=" + plain_uid]), "plain: %r" % (services[plain_name],))
        check(services[noauto_name] == (noauto.port, sorted(["kVUID=" + EXPLICIT_UID, "noauto"])),
              "noauto: %r" % (services[noauto_name],))
        check(not any("SN-0043" in name for name in services), "--nodiscovery published: %r" % services)
        check("discovery: successfully published services as '%s'." % plain_name in plain.stdout(),
              "publication logged", plain)
    finally:
        for daemon in daemons:
            daemon.close()


# ---- the ctest side

def run_case(command):
    done = subprocess.run(command, capture_output=True, timeout=CASE_TIMEOUT)
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")


class NamespaceTestCase(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.fail("these tests make network namespaces and must run as root")


class Identity(NamespaceTestCase):
    def test_cases(self):
        for case in IDENTITY_CASES:
            with self.subTest(case):
                code, output = run_case(["unshare", "--net", "--kill-child", sys.executable, __file__,
                                         "--inside-netns", case])
                self.assertEqual(code, 0, output)


class Discovery(NamespaceTestCase):
    def test_publication(self):
        code, output = run_case([AVAHI_ENV, "--", sys.executable, __file__, "--inside-avahi-env"])
        self.assertEqual(code, 0, output)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside-netns":
        run_inside_netns(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "--inside-avahi-env":
        run_inside_avahi_env()
    else:
        unittest.main()
