"""The peer UDP protocol between processes: kp_host downloads with Kad on
from a scripted source (tests/fixtures/emule_udp_reask_peer.py) whose hello
names a UDP port and UDP version 4; the source re-asks the file over UDP
(0xC5 0x90) to the downloader's Kad socket and gets re-ask answers (0xC5
0x91: the downloader's part status of the file, then queue rank 1) at the
UDP port its hello named, while the same ping from a UDP port that no peer
named gets no answer. The download completes byte-identical.
"""

import os
import struct
import subprocess
import sys
import tempfile

import kp_e2e

GET_TIMEOUT = 240


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("peer_udp_reask")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_peer_udp_") as work:
        size = 3 * 1024 * 1024 + 17
        served = kp_e2e.random_file(os.path.join(work, "reasked.bin"), size, seed=41)
        address = kp_e2e.loopback_address()
        kad_port = kp_e2e.unused_udp_port(address)
        options = ["--reask", "%s:%d" % (address, kad_port), "--rate", "400000"]
        with kp_e2e.source_peer(served, options, fixture="emule_udp_reask_peer.py") as peer:
            out = os.path.join(work, "out")
            os.makedirs(out)
            link = kp_e2e.link_with_sources(peer.link, [peer.source()])
            command = kp_e2e.get_command(args.host, args.plugin, os.path.join(work, "home"), link, out, address,
                                         ["--set", "emule.kad_enable=1", "--set", "emule.kad_port=%d" % kad_port,
                                          "--give-up", "60"])
            done = subprocess.run(command, capture_output=True, text=True, timeout=GET_TIMEOUT,
                                  env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
            check.equal(done.returncode, 0, "exit code of get (stderr %r)" % done.stderr)
            got = os.path.join(out, os.path.basename(served))
            if done.returncode == 0:
                check.that(kp_e2e.files_equal(got, served), "the file is byte-identical")
            lines = peer.output().splitlines()
        answers = [bytes.fromhex(line.split()[2]) for line in lines if line.startswith("udp answer ")]
        strangers = [line for line in lines if line.startswith("stranger answer ")]
        check.that(bool(answers), "the downloader answers re-asks from the peer's UDP port: %r" % lines[-5:])
        for answer in answers:
            # One part: u16 count 1, one byte of bits (bit 0: whether the
            # downloader has it), then rank 1.
            check.equal(len(answer), 2 + 2 + 1 + 2, "a re-ask answer with a part status of one part")
            check.equal(answer[:4], bytes([0xC5, 0x91]) + struct.pack("<H", 1), "0xC5 0x91 and a part count of 1")
            check.that(answer[4] in (0, 1), "one bit for the one part")
            check.equal(answer[5:], struct.pack("<H", 1), "queue rank 1")
        check.equal(strangers, [], "no answer to a ping from a port no peer named")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
