"""Two kp_host get instances (own homes and addresses) given the same output
folder and link at once do not share one temporary file: one claims it and
completes with the right bytes; the other stops at once and says the file
is in use, leaving no second copy (name(1).bin) behind. Run twice, with the
second get started at once and after the first has created its temporary
file."""

import os
import subprocess
import sys
import tempfile
import time

import kp_e2e
from test_download import GET_TIMEOUT, check_result, downloader

PART = 9728000


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("shared_output_folder")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_shared_") as work:
        served = kp_e2e.random_file(os.path.join(work, "served.bin"), 3 * PART + 77, seed=31)
        for delay in (0.0, 1.5):
            tag = "started %.1f s apart" % delay
            # The source is slow enough that both gets overlap for seconds.
            with kp_e2e.source_peer(served, ["--rate", "5000000"]) as peer:
                link = kp_e2e.link_with_sources(peer.link, [peer.source()])
                out = os.path.join(work, "out%d" % int(delay * 10))
                gets = []
                for index in range(2):
                    get = downloader(args, work, "g%d_%d" % (int(delay * 10), index))
                    get.out = out
                    gets.append(get)
                os.makedirs(out, exist_ok=True)
                runs = []
                for get in gets:
                    runs.append(subprocess.Popen(get.command(link), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                 stdin=subprocess.DEVNULL, text=True, env=kp_e2e.host_environment()))
                    time.sleep(delay)
                results = []
                for run in runs:
                    stdout, stderr = run.communicate(timeout=GET_TIMEOUT)
                    results.append((run.returncode, stdout, stderr))
            winners = [r for r in results if r[0] == 0]
            losers = [r for r in results if r[0] != 0]
            if not check.equal(len(winners), 1, "gets that complete when %s (%r)" % (tag, results)):
                continue
            check_result(check, "that claimed the file when " + tag, winners[0], served, out)
            check.that("in use" in losers[0][2], "the other get says the file is in use when %s: %r"
                       % (tag, losers[0][2]))
            check.equal(sorted(os.listdir(out)), ["served.bin"], "the folder's files when " + tag)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
