"""The scripted eMule source that the download tests use, checked by its
own probe (a downloader that speaks the peer protocol and checks every part
against the source's hash set) and against rhash: the file it serves comes
back whole with rhash's ed2k hash; with --corrupt-part the probe finds the
bad part; with --stop-after the source stops."""

import os
import subprocess
import sys
import tempfile

import kp_e2e

PART = 9728000
PEER = os.path.join(kp_e2e.FIXTURES, "emule_source_peer.py")


def probe(peer, link, out):
    done = subprocess.run([sys.executable, PEER, "--probe", peer.source(), "--link", link, "--out", out],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.strip(), done.stderr.strip()


def main():
    kp_e2e.parse_arguments()
    check = kp_e2e.checks("source_peer")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_peer_") as work:
        for size in (1000, PART, 2 * PART + 77):
            served = kp_e2e.random_file(os.path.join(work, "f%d.bin" % size), size, seed=size)
            name, rhash_size, rhash_hash = kp_e2e.rhash_link(served)
            with kp_e2e.source_peer(served) as peer:
                check.that("|%d|%s|" % (rhash_size, rhash_hash) in peer.link,
                           "the source's link for %d bytes agrees with rhash: %s" % (size, peer.link))
                parts = [p[2:].split(":") for p in peer.link.split("|") if p.startswith("p=")]
                check.equal([len(p) for p in parts], [size // PART + 1] if size >= PART else [],
                            "part hashes in the link of %d bytes" % size)
                out = os.path.join(work, "got%d.bin" % size)
                code, printed, error = probe(peer, peer.link, out)
                check.equal(code, 0, "probe of %d bytes (%s)" % (size, error))
                if code == 0:
                    check.equal(printed, "ed2k://|file|%s|%d|%s|/" % (name, rhash_size, rhash_hash),
                                "the probe's link of %d bytes is rhash's" % size)
                    check.that(kp_e2e.files_equal(out, served), "the probe receives %d bytes intact" % size)
                check.that(peer.sent_bytes() == size, "the source reports %d bytes sent" % size)

        served = os.path.join(work, "f%d.bin" % (2 * PART + 77))
        with kp_e2e.source_peer(served, ["--corrupt-part", "1"]) as peer:
            code, printed, error = probe(peer, peer.link, os.path.join(work, "bad.bin"))
            check.that(code != 0 and "part 1" in error, "the probe finds the corrupted part: %r" % error)
        with kp_e2e.source_peer(served, ["--stop-after", "100000"]) as peer:
            code, printed, error = probe(peer, peer.link, os.path.join(work, "cut.bin"))
            check.that(code != 0, "the probe fails when the source stops")
            check.that("stopped after 100000 bytes" in peer.output(), "the source says it stopped: %r" % peer.output())
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
