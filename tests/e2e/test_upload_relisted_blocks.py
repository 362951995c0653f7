"""A kp_host share instance serves a downloader that lists again, in every
request-parts packet, the blocks it still waits for (as deployed eMule
clients do; tests/fixtures/emule_relisting_peer.py): every block goes out
once, the bytes received are the file's size, and the file verifies
against the link and the source's hash set and matches byte for byte."""

import os
import subprocess
import sys
import tempfile

import kp_e2e

PART = 9728000
SIZE = 4 * PART + 777777  # about 40 MB, five parts
PEER = os.path.join(kp_e2e.FIXTURES, "emule_relisting_peer.py")
SHARE_READY = "kp_host: sharing"


def counts(line):
    """The figures of the peer's "received ..." line, by name."""
    words = line.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("upload_relisted_blocks")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_relist_") as work:
        shared = kp_e2e.random_file(os.path.join(work, "relisted.bin"), SIZE, seed=17)
        sharer = kp_e2e.instance(args.host, args.plugin, home=os.path.join(work, "sharer"),
                                 command=["share", shared], ready=SHARE_READY)
        try:
            sharer.start()
            links = [line for line in sharer.output_lines() if line.startswith("ed2k://")]
            if check.that(bool(links), "share prints the file's link"):
                link = links[0]
                source = link.split("|sources,", 1)[1].split("|", 1)[0]
                out = os.path.join(work, "received.bin")
                done = subprocess.run([sys.executable, PEER, "--source", source, "--link", link, "--out", out],
                                      capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
                check.equal(done.returncode, 0, "exit code of the re-listing peer (stderr %r)" % done.stderr)
                lines = [l for l in done.stdout.splitlines() if l.startswith("received ")]
                if check.that(bool(lines), "the peer prints what it received"):
                    figures = counts(lines[-1])
                    check.equal(int(figures["received"]), SIZE, "bytes received are the file's size")
                    check.equal(int(figures["duplicate"]), 0, "no byte comes twice")
                    check.equal(int(figures["unrequested"]), 0, "no byte comes unasked")
                check.that(done.returncode == 0 and kp_e2e.files_equal(out, shared),
                           "the received file is byte-identical")
        finally:
            sharer.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
