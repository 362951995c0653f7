"""A kp_host share instance proves its identity to a downloader that asks
for it: a scripted eMule client (tests/fixtures/emule_secure_ident_peer.py,
its own RSA and codec) asks the upload-only task for key and signature,
before its file request (as clients do) and after its upload request, with
secure-ident versions 1 and 2, and checks that the kernel sends its public
key and a signature that verifies over the client's key, the client's
challenge and, for version 2, the address fields."""

import os
import subprocess
import sys
import tempfile

import kp_e2e

PEER = os.path.join(kp_e2e.FIXTURES, "emule_secure_ident_peer.py")
SHARE_READY = "kp_host: sharing"


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("secure_ident_upload")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_ident_") as work:
        shared = kp_e2e.random_file(os.path.join(work, "shared.bin"), 3000000, seed=31)
        sharer = kp_e2e.instance(args.host, args.plugin, home=os.path.join(work, "share"), command=["share", shared],
                                 ready=SHARE_READY)
        try:
            sharer.start()
            links = [line for line in sharer.output_lines() if line.startswith("ed2k://")]
            if check.that(bool(links), "share prints the file's link"):
                file_hash = links[0].split("|")[4]
                source = links[0].split("|sources,", 1)[1].split("|", 1)[0]
                for version, ask in ((2, "early"), (1, "early"), (2, "late"), (1, "late")):
                    done = subprocess.run([sys.executable, PEER, "--source", source, "--hash", file_hash,
                                           "--version", str(version), "--ask", ask], capture_output=True, text=True,
                                          timeout=120)
                    what = "version %d, asked %s" % (version, ask)
                    check.equal(done.returncode, 0, "the kernel proves its identity (%s): %r %r" %
                                (what, done.stdout, done.stderr))
                    check.that("key 76" in done.stdout, "the kernel sends its 76-byte key (%s)" % what)
                    # Version 2 binds the signature to an address: kind 10 (ours)
                    # or 20 (the kernel's client id), which the peer checks.
                    kinds = ("0",) if version == 1 else ("10", "20")
                    check.that(any("signature %s verified" % k in done.stdout for k in kinds),
                               "the signature has an address kind of version %d (%s): %r" %
                               (version, what, done.stdout))
            check.equal(sharer.stop(), 0, "exit code of share (stderr %r)" % sharer.error_output())
        finally:
            sharer.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
