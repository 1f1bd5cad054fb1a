#!/usr/bin/python3
"""End-to-end cases for quillon: the shipped binary against its real fuse paths.

The fuse files live in /sys/fsl_otp, so every case runs in a private mount
namespace with a tmpfs on /sys, where each case builds its own fuse files; the
machine's /sys is never touched. This needs root and unshare(1): without them
the test fails loudly, it never skips.

Usage: quillon_test.py QUILLON_BINARY
"""
import ctypes
import errno
import fcntl
import os
import shutil
import subprocess
import sys

FUSE_DIR = "/sys/fsl_otp"
PATHS = {"MAC0": FUSE_DIR + "/HW_OCOTP_MAC0", "MAC1": FUSE_DIR + "/HW_OCOTP_MAC1"}
INSIDE = "--inside-private-namespace"

MS_RDONLY = 1
MS_REMOUNT = 32
MS_BIND = 4096
MNT_DETACH = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def mount(source, target, fstype, flags):
    enc = lambda s: s.encode() if s is not None else None
    if libc.mount(enc(source), enc(target), enc(fstype), flags, None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount %s on %s: %s" % (source, target, os.strerror(err)))


# --- kinds of fuse file a case can ask for (plain text content is a str) ---

class Directory:
    """A directory where the file should be: opens for reading, every read fails."""


class DevFull:
    """A symlink to /dev/full: reads give zero bytes, writes fail."""


class ReadOnly:
    """Readable text on a read-only bind mount: opening it for writing fails."""
    def __init__(self, text):
        self.text = text


class GrowSealed:
    """Readable text in a memfd sealed against growing: the kernel refuses the
    written text (EPERM) while opening and truncating still succeed."""
    def __init__(self, text):
        self.text = text


def initial_text(content):
    if isinstance(content, str):
        return content
    if isinstance(content, (ReadOnly, GrowSealed)):
        return content.text
    return None


def make_fuse_files(files, memfds):
    for key, content in files.items():
        path = PATHS[key]
        if isinstance(content, str):
            with open(path, "w") as f:
                f.write(content)
        elif content is Directory:
            os.mkdir(path)
        elif content is DevFull:
            os.symlink("/dev/full", path)
        elif isinstance(content, ReadOnly):
            with open(path, "w") as f:
                f.write(content.text)
            mount(path, path, None, MS_BIND)
            mount(None, path, None, MS_REMOUNT | MS_BIND | MS_RDONLY)
        elif isinstance(content, GrowSealed):
            fd = os.memfd_create("fuse", os.MFD_ALLOW_SEALING)
            memfds.append(fd)
            os.write(fd, content.text.encode())
            fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_GROW)
            os.symlink("/proc/%d/fd/%d" % (os.getpid(), fd), path)
        else:
            raise ValueError("unknown fuse file kind for %s" % key)


def check_fuse_files(files, after):
    """Every file holds what the case expects; untouched ones are as made."""
    problems = []
    for key, path in PATHS.items():
        content = files.get(key)
        if content is None:
            if os.path.lexists(path):
                problems.append("%s was created" % key)
            continue
        text = initial_text(content)
        if text is None:
            continue
        expected = after.get(key, text)
        with open(path) as f:
            actual = f.read()
        if actual != expected:
            problems.append("%s holds %r, expected %r" % (key, actual, expected))
    return problems


# --- the cases ---

USAGE = (
    "Usage: quillon [OPTION]... [section] [value]\n"
    "Read/write content of one-time-programmable area on Freescale SOC\n"
    "\n"
    " -h, --help         Print this help\n"
    " -n, --noheader     Suppress the area name in the output\n"
    " -q, --quiet        Suppress output\n"
    " -v, --verbose      Verbose output\n"
    "     --write        REALLY write the value into OTP\n"
    "     --version      Print the version of quillon\n"
    "\n"
    "Sections\n"
    "  mac               mac address\n"
    "\n"
    "Examples\n"
    "  quillon mac\n"
    "  quillon mac 00:11:22:33:44:55\n"
    "\n")

BLANK = {"MAC0": "0x00000000\n", "MAC1": "0x00000000\n"}
PROGRAMMED = {"MAC0": "0x22334455\n", "MAC1": "0x00000011\n"}
NEW = "00:11:22:33:44:55"
NEW_WORDS = {"MAC0": "0x22334455", "MAC1": "0x00000011"}
SHOWN = "mac:  00:11:22:33:44:55\n"
DRY = "write: skip write... dry-run\n"
VERBOSE = "write: HW_OCOTP_MAC1: 0x00000011 HW_OCOTP_MAC0: 0x22334455\n"
STORED = "write: stored mac address 00:11:22:33:44:55 in OTP area\n"
BAD_MAC = "Unrecognized mac format... aborting\n"
CONTRADICT = "ERROR: verbose/quiet contradict each other\n"


def cannot_open(key, err):
    return "Cannot open %s: %s\n" % (PATHS[key], os.strerror(err))


def cannot_write(key, err):
    return "Cannot write %s: %s\n" % (PATHS[key], os.strerror(err))


def refused(held):
    return "Refusing to write: OTP area already holds mac address %s\n" % held


class Case:
    def __init__(self, name, args, files, code, out="", err="", after=None):
        self.name, self.args, self.files = name, args, files
        self.code, self.out, self.err = code, out, err
        self.after = after or {}


CASES = [
    # showing
    Case("show_without_section", [], PROGRAMMED, 0, SHOWN),
    Case("show_without_section_keeps_header_with_n", ["-n"], PROGRAMMED, 0, SHOWN),
    Case("show_section", ["mac"], PROGRAMMED, 0, SHOWN),
    Case("show_section_noheader", ["-n", "mac"], PROGRAMMED, 0, "00:11:22:33:44:55\n"),
    Case("show_option_after_section", ["mac", "--noheader"], PROGRAMMED, 0, "00:11:22:33:44:55\n"),
    Case("show_ignores_quiet", ["-q", "mac"], PROGRAMMED, 0, SHOWN),
    Case("show_ignores_verbose", ["--verbose", "mac"], PROGRAMMED, 0, SHOWN),
    Case("show_word_with_upper_case_and_newline", ["mac"],
         {"MAC0": "0x0000ABCD\n", "MAC1": "0x00000000\n"}, 0, "mac:  00:00:00:00:ab:cd\n"),
    Case("show_byte_order_and_mac1_high_bits_ignored", ["mac"],
         {"MAC0": "0xfedcba98", "MAC1": "0xffff0a0b"}, 0, "mac:  0a:0b:fe:dc:ba:98\n"),
    Case("show_three_byte_word", ["mac"], {"MAC0": "0x5", "MAC1": "0x0"}, 0, "mac:  00:00:00:00:00:05\n"),

    # sections
    Case("section_in_capitals_does_nothing", ["MAC"], PROGRAMMED, 0),
    Case("unknown_section_does_nothing", ["eth"], PROGRAMMED, 0),
    Case("unknown_section_never_writes", ["--write", "MAC", NEW], BLANK, 0),

    # options and the exit-code table
    Case("help_short", ["-h"], PROGRAMMED, 0, USAGE),
    Case("help_long", ["--help"], PROGRAMMED, 0, USAGE),
    Case("help_before_contradiction", ["-h", "-v", "-q"], {}, 0, USAGE),
    Case("help_acts_at_once", ["-v", "-q", "-h"], {}, 0, USAGE),
    Case("help_ends_before_any_write", ["--write", "-h", "mac", NEW], BLANK, 0, USAGE),
    Case("version", ["--version"], {}, 0, "0.2.0\n"),
    Case("version_has_no_short_form", ["-V"], {}, 255, USAGE),
    Case("write_has_no_short_form", ["-w", "mac", NEW], BLANK, 255, USAGE),
    Case("unknown_long_option", ["--bogus", "mac"], PROGRAMMED, 255, USAGE),
    Case("option_takes_no_argument", ["--write=yes", "mac", NEW], BLANK, 255, USAGE),
    Case("verbose_quiet_contradict", ["-v", "-q", "mac"], PROGRAMMED, 255, err=CONTRADICT),
    Case("verbose_quiet_contradict_combined", ["-qv", "--write", "mac", NEW], BLANK, 255, err=CONTRADICT),
    Case("too_many_arguments", ["--write", "mac", NEW, "extra"], BLANK, 255, USAGE),

    # fuse files that cannot be read
    Case("mac0_missing", ["mac"], {"MAC1": "0x00000011\n"}, 255, err=cannot_open("MAC0", errno.ENOENT)),
    Case("mac1_missing", [], {"MAC0": "0x22334455\n"}, 255, err=cannot_open("MAC1", errno.ENOENT)),
    Case("both_missing_reports_mac0_only", ["mac"], {}, 255, err=cannot_open("MAC0", errno.ENOENT)),
    Case("short_read", ["mac"], {"MAC0": "0x", "MAC1": "0x0\n"}, 255, err="Short read %s\n" % PATHS["MAC0"]),
    Case("empty_file", ["mac"], {"MAC0": "0x0\n", "MAC1": ""}, 255, err="Short read %s\n" % PATHS["MAC1"]),
    Case("directory_in_place_of_file", ["mac"], {"MAC0": Directory, "MAC1": "0x0\n"}, 255,
         err="Short read %s\n" % PATHS["MAC0"]),
    Case("content_not_hex", ["mac"], {"MAC0": "0x0\n", "MAC1": "zzzz\n"}, 255,
         err="Cannot parse sysfs file content zzzz\n\n"),
    Case("content_without_prefix", ["mac"], {"MAC0": "22334455\n", "MAC1": "0x0\n"}, 255,
         err="Cannot parse sysfs file content 22334455\n\n"),
    Case("content_of_zero_bytes", ["mac"], {"MAC0": DevFull, "MAC1": "0x0\n"}, 255,
         err="Cannot parse sysfs file content \n"),

    # dry run
    Case("dry_run", ["mac", NEW], BLANK, 0, DRY),
    Case("dry_run_opens_no_file", ["mac", NEW], {}, 0, DRY),
    Case("dry_run_quiet", ["-q", "mac", NEW], BLANK, 0),
    Case("dry_run_verbose", ["-v", "mac", NEW], BLANK, 0, VERBOSE + DRY),
    Case("dry_run_options_after_arguments", ["mac", NEW, "-v"], BLANK, 0, VERBOSE + DRY),
    Case("dry_run_over_other_address", ["mac", NEW], {"MAC0": "0x12345678\n", "MAC1": "0x0\n"}, 0, DRY),

    # writing
    Case("write_into_blank_fuses", ["--write", "mac", NEW], BLANK, 0, STORED, after=NEW_WORDS),
    Case("write_options_after_arguments", ["mac", NEW, "--write"], BLANK, 0, STORED, after=NEW_WORDS),
    Case("write_quiet", ["-q", "--write", "mac", NEW], BLANK, 0, after=NEW_WORDS),
    Case("write_verbose", ["-v", "--write", "mac", NEW], BLANK, 0, VERBOSE + STORED, after=NEW_WORDS),
    Case("write_high_bytes", ["--write", "mac", "fe:dc:ba:98:76:54"], BLANK, 0,
         "write: stored mac address fe:dc:ba:98:76:54 in OTP area\n",
         after={"MAC0": "0xba987654", "MAC1": "0x0000fedc"}),
    Case("write_upper_case_and_single_digit_fields", ["-v", "--write", "mac", "A:b:C:1:2:F3"], BLANK, 0,
         "write: HW_OCOTP_MAC1: 0x00000a0b HW_OCOTP_MAC0: 0x0c0102f3\n"
         "write: stored mac address 0a:0b:0c:01:02:f3 in OTP area\n",
         after={"MAC0": "0x0c0102f3", "MAC1": "0x00000a0b"}),
    Case("write_value_already_held", ["--write", "mac", NEW], PROGRAMMED, 0, STORED, after=NEW_WORDS),
    Case("write_completes_interrupted_write", ["--write", "mac", NEW],
         {"MAC0": "0x22334455\n", "MAC1": "0x00000000\n"}, 0, STORED, after=NEW_WORDS),
    Case("write_ignores_mac1_high_bits", ["--write", "mac", NEW],
         {"MAC0": "0x00000000\n", "MAC1": "0xffff0000\n"}, 0, STORED, after=NEW_WORDS),

    # fuses holding another address are never written
    Case("refuse_other_address", ["--write", "mac", NEW], {"MAC0": "0x22334456\n", "MAC1": "0x00000011\n"},
         17, err=refused("00:11:22:33:44:56")),
    Case("refuse_other_address_in_mac1_only", ["-v", "--write", "mac", NEW],
         {"MAC0": "0x00000000\n", "MAC1": "0x000000ff\n"}, 17, VERBOSE, refused("00:ff:00:00:00:00")),
    Case("refuse_even_when_bits_would_only_be_added", ["-q", "--write", "mac", NEW],
         {"MAC0": "0x22334400\n", "MAC1": "0x00000000\n"}, 17, err=refused("00:00:22:33:44:00")),

    # writes that fail: the exit code is the error, nothing claims success
    Case("write_refused_when_mac0_unreadable", ["--write", "mac", NEW], {"MAC0": DevFull, "MAC1": "0x0\n"},
         22, err="Cannot parse sysfs file content \n"),
    Case("write_refused_when_mac1_missing", ["--write", "mac", NEW], {"MAC0": "0x00000000\n"},
         errno.ENOENT, err=cannot_open("MAC1", errno.ENOENT)),
    Case("write_mac0_cannot_open", ["--write", "mac", NEW],
         {"MAC0": ReadOnly("0x00000000\n"), "MAC1": "0x00000000\n"},
         errno.EROFS, err=cannot_open("MAC0", errno.EROFS)),
    Case("write_mac1_cannot_open", ["--write", "mac", NEW],
         {"MAC0": "0x00000000\n", "MAC1": ReadOnly("0x00000000\n")},
         errno.EROFS, err=cannot_open("MAC1", errno.EROFS), after={"MAC0": "0x22334455"}),
    Case("write_mac0_rejected_by_kernel", ["--write", "mac", NEW],
         {"MAC0": GrowSealed("0x00000000\n"), "MAC1": "0x00000000\n"},
         errno.EPERM, err=cannot_write("MAC0", errno.EPERM), after={"MAC0": ""}),
    Case("write_mac1_rejected_by_kernel", ["-v", "--write", "mac", NEW],
         {"MAC0": "0x00000000\n", "MAC1": GrowSealed("0x00000000\n")},
         errno.EPERM, VERBOSE, cannot_write("MAC1", errno.EPERM), after={"MAC0": "0x22334455", "MAC1": ""}),
]

MALFORMED_MACS = [
    ("five_fields", "00:11:22:33:44"),
    ("seven_fields", "00:11:22:33:44:55:66"),
    ("trailing_blank", "00:11:22:33:44:55 "),
    ("trailing_newline", "00:11:22:33:44:55\n"),
    ("three_digit_field", "00:11:22:33:44:555"),
    ("leading_blank", " 0:11:22:33:44:55"),
    ("sign", "+0:11:22:33:44:55"),
    ("hex_prefix", "0x:11:22:33:44:55"),
    ("dashes", "00-11-22-33-44-55"),
    ("not_hex", "00:11:22:33:44:5g"),
    ("empty_field", "00::22:33:44:55"),
    ("no_separators", "001122334455"),
    ("empty", ""),
]
CASES += [Case("malformed_mac_" + name, ["--write", "mac", text], BLANK, 255, err=BAD_MAC)
          for name, text in MALFORMED_MACS]


# --- running ---

def run_case(binary, case):
    memfds = []
    mount("quillon-fuses", FUSE_DIR, "tmpfs", 0)
    try:
        make_fuse_files(case.files, memfds)
        result = subprocess.run([binary] + case.args, capture_output=True, text=True, timeout=20)
        problems = []
        if result.returncode != case.code:
            problems.append("exit code %d, expected %d" % (result.returncode, case.code))
        if result.stdout != case.out:
            problems.append("stdout %r, expected %r" % (result.stdout, case.out))
        if result.stderr != case.err:
            problems.append("stderr %r, expected %r" % (result.stderr, case.err))
        return problems + check_fuse_files(case.files, case.after)
    finally:
        if libc.umount2(FUSE_DIR.encode(), MNT_DETACH) != 0:
            raise OSError(ctypes.get_errno(), "cannot unmount " + FUSE_DIR)
        for fd in memfds:
            os.close(fd)


def run_inside(outer_namespace, binary):
    # Never mount over the machine's /sys: only go on in a namespace of our own.
    if os.readlink("/proc/self/ns/mnt") == outer_namespace:
        print("FAIL: still in the caller's mount namespace; refusing to mount on /sys")
        return 1
    mount("quillon-sys", "/sys", "tmpfs", 0)
    os.mkdir(FUSE_DIR)
    names = [case.name for case in CASES]
    if len(names) != len(set(names)):
        print("FAIL: duplicate case names")
        return 1
    failed = 0
    for case in CASES:
        problems = run_case(binary, case)
        if problems:
            failed += 1
            print("FAIL %s: %s" % (case.name, "; ".join(problems)))
        else:
            print("ok   %s" % case.name)
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == INSIDE:
        return run_inside(sys.argv[2], sys.argv[3])
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("FAIL: the quillon test must run as root (it mounts a tmpfs on /sys in a private namespace)")
        return 1
    unshare = shutil.which("unshare")
    if unshare is None:
        print("FAIL: unshare(1) is not installed; the quillon test cannot run")
        return 1
    outer_namespace = os.readlink("/proc/self/ns/mnt")
    command = [unshare, "--mount", "--propagation", "private",
               sys.executable, os.path.abspath(__file__), INSIDE, outer_namespace, binary]
    result = subprocess.run(command)
    if result.returncode != 0:
        print("FAIL: quillon cases failed or the private namespace could not be set up (exit %d)"
              % result.returncode)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
