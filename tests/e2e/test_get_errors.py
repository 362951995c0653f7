"""kp_host get refuses bad input and gives up on an unreachable source, each
with one clear line on stderr and a non-zero exit: a broken link, a missing
folder, a file larger than the free space, no LINK, and a source at which
nothing listens."""

import os
import socket
import sys
import tempfile

import kp_e2e

HASH = "0123456789ABCDEF0123456789ABCDEF"


def closed_port(address):
    """A port on `address` at which nothing listens (bound, then closed)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind((address, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("get_errors")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_get_") as work:
        home = os.path.join(work, "home")
        out = os.path.join(work, "out")
        os.mkdir(out)
        base = ["--home", home, "--plugin", args.plugin, "--address", kp_e2e.loopback_address()]
        cases = [
            ("a broken link", base + ["--out", out, "get", "ed2k://|file|x|12|nothex|/"], 2, "not an ed2k file link"),
            ("no link", base + ["--out", out, "get"], 2, "takes one LINK"),
            ("a missing folder",
             base + ["--out", os.path.join(work, "missing"), "get", "ed2k://|file|x|12|%s|/" % HASH], 2,
             "does not exist"),
            ("a file larger than the disk",
             base + ["--out", out, "get", "ed2k://|file|x|%d|%s|/" % (2 ** 38, HASH)], 1, "not enough room"),
        ]
        for name, arguments, expected_code, words in cases:
            code, stdout, stderr = kp_e2e.run_once(args.host, arguments)
            check.equal(code, expected_code, "exit code for " + name)
            check.equal(len(stderr.splitlines()), 1, "one line on stderr for %s: %r" % (name, stderr))
            check.that(words in stderr, "the line for %s says %r: %r" % (name, words, stderr))

        address = kp_e2e.loopback_address()
        port = closed_port(address)
        link = "ed2k://|file|x.bin|1000|%s|/|sources,%s:%d|/" % (HASH, address, port)
        code, stdout, stderr = kp_e2e.run_once(args.host, base + ["--out", out, "--give-up", "3", "get", link])
        check.equal(code, 1, "exit code for an unreachable source")
        check.equal(len(stderr.splitlines()), 1, "one line on stderr for an unreachable source: %r" % stderr)
        check.that("no source could be reached" in stderr and "%s:%d" % (address, port) in stderr,
                   "the line names the unreachable source: %r" % stderr)
        check.that(not os.path.exists(os.path.join(out, "x.bin")), "no final file after giving up")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
