"""kp_host get refuses bad input and reports each failure with one line on
stderr that names its cause, and the exit code of its kind: 2 for a bad
command line (no LINK, a broken link, a link of 0 bytes), 1 for a failure
while running (a missing folder, a file larger than the free space, a file
name the kernel cannot use, a source at which nothing listens, a live
source that does not have the file, a listen
port that another instance holds, a full disk in the home). A link whose
file is already complete in --out is not downloaded again (exit 0)."""

import os
import shutil
import subprocess
import sys
import tempfile

import kp_e2e

HASH = "0123456789ABCDEF0123456789ABCDEF"
MAX_SIZE = 2 ** 38


def check_one_line(check, name, result, expected_code, words, absent=()):
    code, stdout, stderr = result
    check.equal(code, expected_code, "exit code for " + name)
    check.equal(len(stderr.splitlines()), 1, "one line on stderr for %s: %r" % (name, stderr))
    for word in words:
        check.that(word in stderr, "the line for %s says %r: %r" % (name, word, stderr))
    for word in absent:
        check.that(word not in stderr, "the line for %s does not say %r: %r" % (name, word, stderr))


def small_disk(path, size):
    """Mounts a tmpfs of `size` at `path`; False when this machine does not
    let the test mount one."""
    os.makedirs(path, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path], capture_output=True)
    return done.returncode == 0


def fill(folder):
    """Writes a file into `folder` until its disk is full."""
    block = b"\0" * 4096
    try:
        with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
            while True:
                filler.write(block)
    except OSError:
        pass


def check_full_home(check, args, work, out):
    """A home whose disk is full: get says which disk is full."""
    home = os.path.join(work, "small_home")
    if not small_disk(home, "1m"):
        print("full home: skipped, no tmpfs can be mounted here")
        return
    try:
        base = ["--home", home, "--plugin", args.plugin, "--address", kp_e2e.loopback_address()]
        # A first run makes the home; then its disk fills up.
        kp_e2e.run_once(args.host, base + ["--out", out, "--give-up", "1", "get", "ed2k://|file|x|12|%s|/" % HASH])
        fill(home)
        check_one_line(check, "a full home",
                       kp_e2e.run_once(args.host, base + ["--out", out, "get", "ed2k://|file|x|12|%s|/" % HASH]), 1,
                       ["the disk of %s is full" % home, "free some room"])
    finally:
        subprocess.run(["umount", home], capture_output=True)


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("get_errors")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_get_") as work:
        home = os.path.join(work, "home")
        out = os.path.join(work, "out")
        os.mkdir(out)
        address = kp_e2e.loopback_address()
        base = ["--home", home, "--plugin", args.plugin, "--address", address]
        cases = [
            ("a broken link", ["get", "ed2k://|file|x|12|nothex|/"], 2, ["not an ed2k file link"]),
            ("no link", ["get"], 2, ["takes one LINK"]),
            ("a link of 0 bytes", ["get", "ed2k://|file|x|0|%s|/" % HASH], 2,
             ["names a file of 0 bytes", "1 to %d bytes" % MAX_SIZE]),
            ("a link beyond 2^38 bytes", ["get", "ed2k://|file|x|%d|%s|/" % (MAX_SIZE + 1, HASH)], 2,
             ["1 to %d bytes" % MAX_SIZE]),
            ("a file larger than the disk", ["get", "ed2k://|file|x|%d|%s|/" % (MAX_SIZE, HASH)], 1,
             ["not enough room"]),
            ("a name with '..'", ["--give-up", "5", "get", "ed2k://|file|..%%2Fescape.bin|12|%s|/" % HASH], 1,
             ["file name '../escape.bin'", "'/' or '..'"]),
            ("a name with '/'", ["--give-up", "5", "get", "ed2k://|file|a%%2Fb.bin|12|%s|/" % HASH], 1,
             ["file name 'a/b.bin'", "'/' or '..'"]),
        ]
        for name, arguments, expected_code, words in cases:
            result = kp_e2e.run_once(args.host, base + ["--out", out] + arguments)
            check_one_line(check, name, result, expected_code, words, absent=["already being downloaded"])

        check_one_line(check, "a missing folder",
                       kp_e2e.run_once(args.host, base + ["--out", os.path.join(work, "missing"), "get",
                                                          "ed2k://|file|x|12|%s|/" % HASH]), 1, ["does not exist"])
        check.that(not os.path.exists(os.path.join(work, "escape.bin")), "no file outside --out")

        port = kp_e2e.unused_port(address)
        link = "ed2k://|file|x.bin|1000|%s|/|sources,%s:%d|/" % (HASH, address, port)
        check_one_line(check, "an unreachable source",
                       kp_e2e.run_once(args.host, base + ["--out", out, "--give-up", "3", "get", link]), 1,
                       ["no source could be reached", "%s:%d" % (address, port)])
        check.that(not os.path.exists(os.path.join(out, "x.bin")), "no final file after giving up")

        # A live source that does not have the file (a wrong hash in the
        # link) beside one at which nothing listens: the line says what each
        # did, although the source answered at once.
        served = kp_e2e.random_file(os.path.join(work, "served.bin"), 300000, 5)
        with kp_e2e.source_peer(served) as peer:
            dead = kp_e2e.loopback_address()
            dead_port = kp_e2e.unused_port(dead)
            link = "ed2k://|file|served.bin|300000|%s|/|sources,%s,%s:%d|/" % (HASH, peer.source(), dead, dead_port)
            check_one_line(check, "a source without the file",
                           kp_e2e.run_once(args.host, base + ["--out", out, "--give-up", "6", "get", link]), 1,
                           ["%s answered that it does not have this file (check the link's hash)" % peer.source(),
                            "%s:%d never accepted a connection" % (dead, dead_port)],
                           absent=["could be reached"])

        # A port that a running instance holds: the line gives the reason in
        # words; the Winsock number shows only with -v.
        with kp_e2e.instance(args.host, args.plugin) as holder:
            holder.start()
            held = int(holder.output_lines()[-1].split()[3].rstrip(",").rsplit(":", 1)[1])
            busy = ["--home", os.path.join(work, "busy_home"), "--plugin", args.plugin, "--address", holder.address,
                    "--set", "host.listen_port=%d" % held, "--out", out]
            check_one_line(check, "a listen port in use",
                           kp_e2e.run_once(args.host, busy + ["get", "ed2k://|file|x|12|%s|/" % HASH]), 1,
                           ["cannot listen for peer connections on %s:%d" % (holder.address, held),
                            "in use", "host.listen_port"], absent=["10048"])
            code, _, stderr = kp_e2e.run_once(args.host, busy + ["-v", "get", "ed2k://|file|x|12|%s|/" % HASH])
            check.equal(code, 1, "exit code for a listen port in use with -v")
            check.that("10048" in stderr, "-v logs the Winsock number: %r" % stderr[-500:])
            holder.stop()

        # A file already complete in --out (same name, size and hash): get
        # says so and leaves it alone; a file of the name that differs is
        # not taken for it.
        served = kp_e2e.random_file(os.path.join(work, "done.bin"), 1500000, 7)
        name, size, digest = kp_e2e.rhash_link(served)
        shutil.copy(served, os.path.join(out, "done.bin"))
        done_link = "ed2k://|file|done.bin|%d|%s|/" % (size, digest)
        code, stdout, stderr = kp_e2e.run_once(args.host, base + ["--out", out, "get", done_link])
        check.equal(code, 0, "exit code of get of a file already complete (stderr %r)" % stderr)
        check.that("already complete" in stdout and digest in stdout, "get says the file is complete: %r" % stdout)
        check.equal(sorted(os.listdir(out)), ["done.bin"], "nothing new in --out")
        with open(os.path.join(out, "done.bin"), "r+b") as damaged:
            damaged.seek(1000)
            damaged.write(b"\xff")
        code, stdout, stderr = kp_e2e.run_once(args.host, base + ["--out", out, "--give-up", "2", "get", done_link])
        check.equal(code, 1, "exit code of get beside a damaged file of the name")
        check.that("already complete" not in stdout, "a damaged file is not complete: %r" % stdout)

        check_full_home(check, args, work, out)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
