#!/usr/bin/python3
"""What the line-based JSON servers' connections hold together: many connections, each holding an
unfinished value just under the weight one connection may parse, and the server's memory before,
while they are open and after they have closed.

    bench/json_connection_memory.py [--build-dir build] [--old-build-dir DIR] [--api config|vdc]
                                    [--connections 60] [--allocator]

Starts json_api_test_server of the build directory (tests/support/vdc; a configuration host serving
the vDC API as JSON-RPC and its configuration API on loopback ports) and opens the connections to the
API chosen (default: the configuration API). Each connection sends a line that begins an array of empty
objects and does not end it (so that the server parses what it has and waits for the next line), of the
most elements the server parses without refusing the value (found first on a server
of its own, on its configuration API, which answers a refused value). The connections are opened
one after another, each once the server has taken the one before; when the server does not take one
within a second, the rest are opened without waiting, and what a connection cannot send within a few
seconds stays unsent. Then it reads VmRSS and Private_Dirty (/proc/PID/status, smaps_rollup) of
the server until they stop growing, closes every connection, and reads them again once the server has
seen every close. With --allocator it then asks the server's allocator, through gdb, how much of its
heap is in use (malloc_stats), and what it gives back when asked (malloc_trim). With --old-build-dir
the same probe runs on the second build afterwards, with the same value.

Prints the figures; ends with 0 (it only reports).
"""
import argparse
import errno
import os
import re
import select
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support")]

from daemon_process import DaemonProcess, wait_until   # noqa: E402

ACCEPT_PATIENCE = 1.0    # for the server to take a connection before the next one is opened
SEND_PATIENCE = 5.0      # for all connections together to send their values
SETTLE = 1.0             # memory unchanged this long counts as settled
SETTLE_LIMIT = 30.0
REFUSAL_WAIT = 0.5       # an unfinished value the server refuses is answered within this


def server_path(build_dir):
    return os.path.join(build_dir, "tests", "support", "vdc", "json_api_test_server")


def start_server(build_dir):
    server = DaemonProcess(server_path(build_dir), name="json_api_test_server", stdin_pipe=True).start()
    _, api, config = server.wait_for_line("LISTENING ", timeout=30).split()
    return server, {"vdc": int(api), "config": int(config)}


def unfinished_value(elements):
    # the line ends and the array goes on: what the server holds is the value parsed so far
    return b"[" + b"{}," * elements + b"\n"


def refused(port, elements):
    """Whether the configuration API refuses the unfinished value (it answers the refusal at once)."""
    with socket.create_connection(("127.0.0.1", port), timeout=REFUSAL_WAIT) as peer:
        peer.sendall(unfinished_value(elements))
        try:
            answer = peer.recv(65536)
        except socket.timeout:
            return False
        return b"error" in answer


def heaviest_accepted(build_dir):
    """The most empty objects of an unfinished array that one connection holds without a refusal."""
    server, ports = start_server(build_dir)
    try:
        low, high = 1, 1
        while not refused(ports["config"], high):
            low, high = high, high * 2
        while high - low > 1:
            middle = (low + high) // 2
            if refused(ports["config"], middle):
                high = middle
            else:
                low = middle
        return low
    finally:
        server.end_input()
        server.close()


def memory_kib(pid):
    rss = dirty = -1
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Private_Dirty:"):
                dirty = int(line.split()[1])
    return rss, dirty


def settled_memory(pid):
    """VmRSS and Private_Dirty once they have not changed for SETTLE seconds."""
    last = memory_kib(pid)
    since = time.monotonic()
    deadline = since + SETTLE_LIMIT
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = memory_kib(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= SETTLE:
            break
    return last


def open_connections(port, count, value, server):
    """Opens the connections one after another, each once the server has taken the one before (until
    one is not taken within ACCEPT_PATIENCE: the rest are opened without waiting), then sends each the
    value as far as it goes. The sockets, and how many sent all of it."""
    peers = []
    waiting = True
    for n in range(count):
        peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        peer.setblocking(False)
        peer.connect_ex(("127.0.0.1", port))
        peers.append([peer, 0])
        if waiting:
            waiting = wait_until(lambda: accepted_count(server.stdout()) > n, ACCEPT_PATIENCE, 0.002)
    deadline = time.monotonic() + SEND_PATIENCE
    while time.monotonic() < deadline:
        unsent = [p for p in peers if p[1] < len(value)]
        if not unsent:
            break
        select.select([], [p[0] for p in unsent], [], 0.05)
        for entry in unsent:
            try:
                entry[1] += entry[0].send(value[entry[1]:])
            except OSError as error:
                if error.errno not in (errno.EAGAIN, errno.ENOTCONN, errno.EINPROGRESS):
                    entry[1] = len(value) + 1   # broken: counted as not sent
    return [p[0] for p in peers], sum(1 for p in peers if p[1] == len(value))


def accepted_count(log):
    return log.count("New client connection accepted from")


def allocator_report(pid, server):
    """In-use and system bytes of the allocator's main arena, before and after malloc_trim, and VmRSS
    after it."""
    before = len(server.stderr())
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (void)malloc_stats()",
                    "-ex", "call (int)malloc_trim(0)", "-ex", "call (void)malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    text = server.stderr()[before:]
    # each report gives the main arena, then the total with the mmapped chunks: the totals count
    in_use = [int(v) // 1024 for v in re.findall(r"in use bytes\s*=\s*(\d+)", text)][1::2]
    system = [int(v) // 1024 for v in re.findall(r"system bytes\s*=\s*(\d+)", text)][1::2]
    return in_use, system, memory_kib(pid)[0]


def probe(label, build_dir, api, count, value, allocator):
    server, ports = start_server(build_dir)
    try:
        pid = server.process.pid
        time.sleep(SETTLE)
        base_rss, base_dirty = settled_memory(pid)
        peers, sent = open_connections(ports[api], count, value, server)
        held_rss, held_dirty = settled_memory(pid)
        accepted_while_open = accepted_count(server.stdout())
        for peer in peers:
            peer.close()
        wait_until(lambda: server.stdout().count("Client connection terminated") >=
                   accepted_count(server.stdout()), SETTLE_LIMIT, 0.1)
        after_rss, after_dirty = settled_memory(pid)
        print("%s: %s API, %d connections with %d bytes each (%d sent it all), %d accepted while open"
              % (label, api, count, len(value), sent, accepted_while_open))
        print("  before:        VmRSS %7d KiB  Private_Dirty %7d KiB" % (base_rss, base_dirty))
        print("  while open:    VmRSS %7d KiB  Private_Dirty %7d KiB  (+%d / +%d KiB)"
              % (held_rss, held_dirty, held_rss - base_rss, held_dirty - base_dirty))
        print("  after closing: VmRSS %7d KiB  Private_Dirty %7d KiB  (+%d / +%d KiB), %d accepted in all"
              % (after_rss, after_dirty, after_rss - base_rss, after_dirty - base_dirty,
                 accepted_count(server.stdout())))
        if allocator:
            in_use, system, trimmed_rss = allocator_report(pid, server)
            if len(in_use) == 2 and len(system) == 2:
                print("  allocator after closing: %d KiB in use of %d KiB taken from the system;"
                      " after malloc_trim %d KiB of %d KiB, VmRSS %d KiB (+%d KiB)"
                      % (in_use[0], system[0], in_use[1], system[1], trimmed_rss, trimmed_rss - base_rss))
            else:
                print("  allocator: no report (gdb missing or not allowed to attach)")
    finally:
        server.end_input()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--old-build-dir")
    parser.add_argument("--api", choices=("config", "vdc"), default="config")
    parser.add_argument("--connections", type=int, default=60)
    parser.add_argument("--allocator", action="store_true")
    args = parser.parse_args()
    builds = [("new", os.path.abspath(args.build_dir))]
    if args.old_build_dir:
        builds.append(("old", os.path.abspath(args.old_build_dir)))
    for _, build_dir in builds:
        if not os.path.exists(server_path(build_dir)):
            sys.exit("no %s: build the target json_api_test_server" % server_path(build_dir))
    elements = heaviest_accepted(builds[0][1])
    print("value: an unfinished array of %d empty objects, the most the server takes" % elements)
    for label, build_dir in builds:
        probe(label, build_dir, args.api, args.connections, unfinished_value(elements), args.allocator)
    return 0


if __name__ == "__main__":
    sys.exit(main())
