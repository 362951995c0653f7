"""A sharing kp_host instance against the test eD2k index server's fault
modes (tests/fixtures/ed2k_index_server.py), on a clock sped up 100 times
(KP_TIME_SCALE), so that the 30 s login time-out and the 300 s wait after
the last candidate pass in a fraction of a second. Each run is bounded.

- byte-by-byte delivery: the login completes and the file is offered;
- frame sizes 0, 0xFFFFFFFF and above the cap after the login: the kernel
  closes the link, and logs in again after its wait (the process lives on);
- a found-sources count larger than its records: the link stays up;
- close after two packets, silence after the accept: the kernel logs in
  again later, but never storms: a refusing server sees a few connects in
  10 s (1000 s of kernel time, the attempts 300 s apart)."""

import os
import sys
import tempfile
import time

import kp_e2e
import test_server_sources as servers

SCALE = 100


def sharer_against(args, work, name, shared, options):
    server = servers.index_server(options)
    home = os.path.join(work, name)
    servers.write_server_met(home, [server.entry()])
    one = kp_e2e.instance(args.host, args.plugin, home=home, command=["share", shared],
                          ready=servers.SHARE_READY, options=servers.LAN)
    one.start()
    return server, one


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("server_faults")
    os.environ["KP_TIME_SCALE"] = str(SCALE)
    with tempfile.TemporaryDirectory(prefix="kp_e2e_server_faults_") as work:
        shared = kp_e2e.random_file(os.path.join(work, "faults.bin"), 300000, seed=61)
        cases = [
            ("byte_by_byte", ["--byte-by-byte"]),
            ("frame_zero", ["--frame", "zero"]),
            ("frame_huge", ["--frame", "huge"]),
            ("frame_over_cap", ["--frame", "over-cap"]),
            ("bad_count", ["--bad-count"]),
            ("close_after_2", ["--close-after", "2"]),
            ("silent", ["--silent-after-accept"]),
            ("refuse", ["--refuse"]),
        ]
        for name, options in cases:
            server, one = sharer_against(args, work, name, shared, options)
            try:
                if name in ("byte_by_byte", "bad_count"):
                    offered = server.wait_for(lambda w: w[0] == "offer", timeout=60)
                    check.that(offered is not None, "%s: the file is offered: %r" % (name, server.stdout.all))
                    if name == "bad_count":
                        time.sleep(1)
                        check.equal(server.events("eof"), [], "%s: the link stays up" % name)
                elif name.startswith("frame") or name == "close_after_2":
                    second = server.wait_for(lambda w: w[0] == "login" and len(server.events("login")) >= 2,
                                             timeout=60)
                    check.that(second is not None, "%s: logged in again after the link closed: %r"
                               % (name, server.stdout.all))
                    closer = "closing" if name == "close_after_2" else "eof"
                    check.that(len(server.events(closer)) >= 1, "%s: the first link closed" % name)
                elif name == "silent":
                    again = server.wait_for(lambda w: w[0] == "silent" and len(server.events("silent")) >= 2,
                                            timeout=60)
                    check.that(again is not None, "%s: the silent server is left and tried again: %r"
                               % (name, server.stdout.all))
                else:
                    time.sleep(10)
                    refused = server.events("refused")
                    check.that(1 <= len(refused) <= 6, "%s: a few connects, no storm: %d" % (name, len(refused)))
                check.that(one.process.poll() is None, "%s: the sharer still runs (stderr %r)"
                           % (name, one.error_output()[-400:]))
                check.equal(server.events("protocol-error"), [], "%s: no protocol error at the server" % name)
            finally:
                one.close()
                server.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
