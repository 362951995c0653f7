"""A corrupt part is repaired: kp_host get downloads a 40 MB file from a
scripted source that flips bytes in one place (tests/fixtures/
emule_source_peer.py) and an honest one that starts serving only once the
corrupting source has delivered the whole file, so that the bad bytes are
on disk. With h= in the
link and both sources announcing the AICH root (their own SHA-1 tree), the
getter asks one of them for recovery data and fetches again only the bad
184320-byte blocks; with no root known, ICH repairs the part. In every row
the file comes out byte-identical, the corrupting source is blamed (the
getter's "repair:" lines) and never delivers the blamed bytes again. Rows:
one block, across a block boundary, in the last partial part and at a
4096-byte page edge."""

import os
import re
import subprocess
import sys
import tempfile
import time

import kp_e2e

PART = 9728000
BLOCK = 184320
SIZE = 40000000
GET_TIMEOUT = 240


def blocks_touched(first, end):
    """The AICH blocks (start, end) that the bytes [first, end) touch."""
    out = []
    part_start = first // PART * PART
    start = part_start + (first - part_start) // BLOCK * BLOCK
    while start < end:
        stop = min(start + BLOCK, part_start + PART, SIZE)
        out.append((start, stop))
        start = stop
    return out


def overlap(ranges, start, end):
    return sum(max(0, min(e, end) - max(s, start)) for s, e in ranges)


# name, options of the corrupting source, AICH (h= and announced roots), the
# bytes it corrupts (first, end): one byte in every 4096 from first.
ROWS = [
    ("one block by AICH", ["--corrupt-block", "1:3"], True, (PART + 3 * BLOCK, PART + 4 * BLOCK)),
    ("one block by ICH", ["--corrupt-block", "1:3"], False, (PART + 3 * BLOCK, PART + 4 * BLOCK)),
    ("across a block boundary by AICH", None, True, (2 * PART + 4 * BLOCK - 2048, 2 * PART + 4 * BLOCK + 2049)),
    ("in the last partial part by AICH", ["--corrupt-block", "4:5"], True, (4 * PART + 5 * BLOCK, SIZE)),
    ("in the last partial part by ICH", ["--corrupt-block", "4:5"], False, (4 * PART + 5 * BLOCK, SIZE)),
    ("at a page edge by ICH", None, False, (3 * PART + 40 * 4096 - 1, 3 * PART + 40 * 4096)),
]


def run_row(args, check, work, served, row):
    name, options, aich, (first, end) = row
    options = options or ["--corrupt-range", "%d:%d" % (first, end)]
    extra = ["--aich"] if aich else []
    signal_path = os.path.join(work, "honest_%d" % ROWS.index(row))
    with kp_e2e.source_peer(served, options + extra) as bad, \
            kp_e2e.source_peer(served, extra + ["--accept-when", signal_path]) as good:
        home = os.path.join(work, "home_%d" % ROWS.index(row))
        out = os.path.join(work, "out_%d" % ROWS.index(row))
        os.makedirs(out)
        link = kp_e2e.link_with_sources(good.link, [bad.source(), good.source()])
        check.that(("|h=" in link) == aich, "%s: the link %s an AICH root" % (name, "has" if aich else "lacks"))
        get = subprocess.Popen(kp_e2e.get_command(args.host, args.plugin, home, link, out, kp_e2e.loopback_address(),
                                                  ["--give-up", "60"]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
        try:
            # The honest source starts once the corrupting one has sent every
            # byte (a block sent twice does not make up for one not sent).
            deadline = time.monotonic() + GET_TIMEOUT
            while bad.covered_bytes() < SIZE and get.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            open(signal_path, "w").close()
            stdout, stderr = get.communicate(timeout=max(1, deadline - time.monotonic()))
        finally:
            if get.poll() is None:
                get.kill()
                get.wait()
        code = get.returncode
        repair = [line for line in stderr.splitlines() if "repair:" in line]
        check.equal(code, 0, "%s: get exits 0 (%s)" % (name, "\n".join(repair) or stderr[-2000:]))
        got = os.path.join(out, os.path.basename(served))
        check.that(os.path.isfile(got) and kp_e2e.files_equal(got, served), "%s: the file is byte-identical" % name)

        bad_id = "emule://%s" % bad.source()
        blamed = [line for line in repair if "blamed " + bad_id in line]
        check.that(blamed, "%s: the corrupting source %s is blamed: %r" % (name, bad_id, repair))
        check.that(not [line for line in repair if "blamed emule://" + good.source() in line],
                   "%s: the honest source is never blamed" % name)
        bad_blocks = blocks_touched(first, end)
        resent = bad.sent_bytes() + good.sent_bytes() - SIZE
        if aich:
            check.that(any("AICH: part" in line and " %d bad block(s)" % len(bad_blocks) in line for line in repair),
                       "%s: AICH finds %d bad block(s): %r" % (name, len(bad_blocks), repair))
            for s, e in bad_blocks:
                check.that(any("AICH: block [%d, %d) repaired" % (s, e) in line for line in repair),
                           "%s: block [%d, %d) is repaired by AICH" % (name, s, e))
            expected = sum(e - s for s, e in bad_blocks)
            check.equal(resent, expected, "%s: bytes fetched again (only the bad blocks)" % name)
            # The bad source delivered each bad block once, never again.
            for s, e in bad_blocks:
                check.that(overlap(bad.sent_ranges(), s, e) <= e - s,
                           "%s: the corrupting source is not asked for [%d, %d) again" % (name, s, e))
        else:
            part = first // PART * PART
            part_end = min(part + PART, SIZE)
            check.that(any(re.search(r"ICH: part \[%d, %d\) repaired" % (part, part_end), line) for line in repair),
                       "%s: ICH repairs part [%d, %d): %r" % (name, part, part_end, repair))
            check.that(not any("AICH: asked" in line for line in repair), "%s: no AICH request without a root" % name)
            check.that(overlap(bad.sent_ranges(), part, part_end) <= part_end - part,
                       "%s: the corrupting source is not asked for the part again" % name)
        print("%s: %d bytes fetched again; %s" % (name, resent, "; ".join(repair)), flush=True)


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("corrupt_part_repair")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_repair_") as work:
        served = kp_e2e.random_file(os.path.join(work, "served.bin"), SIZE, seed=21)
        for row in ROWS:
            run_row(args, check, work, served, row)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
