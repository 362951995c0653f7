"""kp_host get downloads from scripted eMule sources on loopback
(tests/fixtures/emule_source_peer.py): from one source; from three at once,
each of which delivers data; beside a source that corrupts one part (the
part is fetched again and the result is right); beside a source that stops
midway; killed midway and started again (it resumes and completes); and a
file of exactly four parts. Every result is byte-identical to the served
file and its ed2k hash agrees with rhash."""

import os
import queue
import signal
import subprocess
import sys
import tempfile

import kp_e2e

PART = 9728000
GET_TIMEOUT = 240  # seconds for one whole get
GIVE_UP = "20"


class downloader:
    """One kp_host instance that downloads with `get` into its own folder."""

    def __init__(self, args, work, name):
        self.args = args
        self.home = os.path.join(work, name + "_home")
        self.out = os.path.join(work, name + "_out")
        os.makedirs(self.out, exist_ok=True)
        self.address = kp_e2e.loopback_address()

    def command(self, link):
        return kp_e2e.get_command(self.args.host, self.args.plugin, self.home, link, self.out, self.address,
                                  ["--give-up", GIVE_UP])

    def get(self, link):
        """Runs get to its end: (exit code, stdout, stderr)."""
        done = subprocess.run(self.command(link), capture_output=True, text=True, timeout=GET_TIMEOUT,
                              env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr


def check_result(check, what, result, served, out):
    code, stdout, stderr = result
    check.equal(code, 0, "exit code of get %s (stderr %r)" % (what, stderr))
    if code != 0:
        return
    check.that("complete and verified" in stdout, "get %s says the file is verified: %r" % (what, stdout))
    got = os.path.join(out, os.path.basename(served))
    if check.that(os.path.isfile(got), "get %s leaves the file in its folder" % what):
        check.that(kp_e2e.files_equal(got, served), "the file of get %s is byte-identical" % what)
        check.equal(kp_e2e.rhash_link(got)[1:], kp_e2e.rhash_link(served)[1:], "rhash of the file of get " + what)
    check.that(not os.path.exists(got + ".emule.qx"), "no temporary file is left by get " + what)


def overlaps(ranges, start, end):
    return sum(max(0, min(e, end) - max(s, start)) for s, e in ranges)


def wait_for_sent(peer, count, timeout):
    """Reads the peer's lines until it has sent `count` bytes; False when
    the time runs out or the peer ends first."""
    sent = 0
    while sent < count:
        try:
            line = peer.stdout.lines.get(timeout=timeout)
        except queue.Empty:
            return False
        if line is None:
            return False
        words = line.split()
        if len(words) == 3 and words[0] == "sent":
            sent += int(words[2]) - int(words[1])
    return True


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("download")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_download_") as work:
        served = kp_e2e.random_file(os.path.join(work, "served.bin"), 2 * PART + 3000000, seed=11)

        # One source.
        with kp_e2e.source_peer(served) as peer:
            one = downloader(args, work, "one")
            link = kp_e2e.link_with_sources(peer.link, [peer.source()])
            check_result(check, "from one source", one.get(link), served, one.out)

        # Three sources at once, each held to a rate below what one download
        # takes, so that all three are used.
        peers = [kp_e2e.source_peer(served, ["--rate", "3000000"]) for _ in range(3)]
        try:
            three = downloader(args, work, "three")
            link = kp_e2e.link_with_sources(peers[0].link, [p.source() for p in peers])
            check_result(check, "from three sources", three.get(link), served, three.out)
            for index, p in enumerate(peers):
                check.that(p.sent_bytes() > 0, "source %d of three delivers data" % index)
        finally:
            for p in peers:
                p.close()

        # A source that corrupts part 1 beside a good one.
        with kp_e2e.source_peer(served, ["--corrupt-part", "1"]) as bad, kp_e2e.source_peer(served) as good:
            both = downloader(args, work, "corrupt")
            link = kp_e2e.link_with_sources(good.link, [bad.source(), good.source()])
            check_result(check, "beside a corrupting source", both.get(link), served, both.out)
            check.that(overlaps(good.sent_ranges(), PART, 2 * PART) > 0,
                       "the good source delivers data of the corrupted part")

        # A source that stops midway beside a good one.
        with kp_e2e.source_peer(served, ["--stop-after", "4000000"]) as quitter, \
                kp_e2e.source_peer(served, ["--rate", "4000000"]) as steady:
            rest = downloader(args, work, "stop")
            link = kp_e2e.link_with_sources(steady.link, [quitter.source(), steady.source()])
            check_result(check, "beside a source that stops midway", rest.get(link), served, rest.out)

        # Killed midway, then started again.
        with kp_e2e.source_peer(served, ["--rate", "3000000"]) as slow:
            again = downloader(args, work, "again")
            link = kp_e2e.link_with_sources(slow.link, [slow.source()])
            first = subprocess.Popen(again.command(link), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, env=kp_e2e.host_environment())
            try:
                check.that(wait_for_sent(slow, PART + 1000000, 60), "the first get receives a part and more")
            finally:
                first.send_signal(signal.SIGKILL)
                first.wait(timeout=60)
            result = again.get(link)
            check.that("resuming" in result[1], "the second get resumes: %r" % result[1])
            check_result(check, "after a kill", result, served, again.out)

        # Exactly four parts.
        four = kp_e2e.random_file(os.path.join(work, "four.bin"), 4 * PART, seed=12)
        with kp_e2e.source_peer(four) as peer:
            exact = downloader(args, work, "four")
            link = kp_e2e.link_with_sources(peer.link, [peer.source()])
            check_result(check, "of a four-part file", exact.get(link), four, exact.out)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
