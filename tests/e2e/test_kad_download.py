"""Two kp_host instances find each other through Kad alone: instance A
shares a file with Kad on and no server and publishes itself as a source to
the Kad swarm (tests/fixtures/kad_swarm.py); instance B, given a link with no
source, finds A by a Kad source search and downloads the file
byte-identical. Both join the swarm from the contact `kp_host kad bootstrap`
writes into nodes.dat; every Kad packet they send must pass the swarm's
strict codec.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import kp_e2e  # noqa: E402
from kad_swarm import kad_swarm  # noqa: E402

PART = 9728000
GET_TIMEOUT = 240
SHARE_READY = "kp_host: sharing"


def kad_options(address):
    return ["--set", "emule.kad_enable=1", "--set", "emule.kad_port=%d" % kp_e2e.unused_udp_port(address)]


def bootstrap(args, check, home, address, contact):
    code, _, err = kp_e2e.run_once(args.host, ["--home", home, "--address", address, "--plugin", args.plugin,
                                               "kad", "bootstrap", "%s:%d" % contact])
    check.equal(code, 0, "exit code of kad bootstrap (%s)" % err.strip())


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("kad_download")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_kad_download_") as work, \
            kad_swarm([kp_e2e.loopback_address(), kp_e2e.loopback_address()], per_address=12) as swarm:
        shared = kp_e2e.random_file(os.path.join(work, "kad shared.bin"), PART + 777777, seed=31)
        _, size, file_hash = kp_e2e.rhash_link(shared)
        hash_bytes = bytes.fromhex(file_hash)

        a_home, a_address = os.path.join(work, "a"), kp_e2e.loopback_address()
        bootstrap(args, check, a_home, a_address, swarm.contacts[0])
        sharer = kp_e2e.instance(args.host, args.plugin, home=a_home, address=a_address,
                                 options=kad_options(a_address), command=["share", shared], ready=SHARE_READY)
        with sharer:
            sharer.start()
            links = [line for line in sharer.output_lines() if line.startswith("ed2k://")]
            check.that(bool(links), "share prints the file's link")
            published = wait_for(lambda: any(p[0] == hash_bytes and p[2][0] == a_address
                                             for p in swarm.publishes()), 60)
            check.that(published, "A publishes itself as a source of the file through Kad: %r" % swarm.publishes())
            if published:
                _, _, _, tags = next(p for p in swarm.publishes() if p[0] == hash_bytes)
                check.equal(tags.get(0xFF), (0x09, 1), "a high-id source of a small file: source type 1")
                check.equal(tags.get(0x02), (0x03, size), "the size tag, 32-bit")

            if links and published:
                link = links[0].split("/|sources,", 1)[0] + "/"
                check.that("sources" not in link, "the link B gets names no source")
                b_home, b_address = os.path.join(work, "b"), kp_e2e.loopback_address()
                bootstrap(args, check, b_home, b_address, swarm.contacts[13])
                out = os.path.join(work, "b_out")
                os.makedirs(out)
                command = [args.host, "--home", b_home, "--address", b_address, "--plugin", args.plugin,
                           "--out", out] + kad_options(b_address) + ["--give-up", "90", "get", link]
                done = subprocess.run(command, capture_output=True, text=True, timeout=GET_TIMEOUT,
                                      env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
                check.equal(done.returncode, 0, "exit code of B's get (stderr %r)" % done.stderr)
                got = os.path.join(out, os.path.basename(shared))
                if done.returncode == 0 and check.that(os.path.isfile(got), "B's get leaves the file"):
                    check.that(kp_e2e.files_equal(got, shared), "B's file is byte-identical to A's")
                searched = [s for s in swarm.seen(0x34) if s[0] == b_address]
                check.that(bool(searched), "B asked the swarm for sources of the file (0x34)")
            check.equal(sharer.stop(), 0, "exit code of A's share")
        check.equal(swarm.errors, [], "every Kad packet of A and B passes the swarm's codec")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
