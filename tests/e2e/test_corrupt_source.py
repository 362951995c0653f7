"""A download from a fast source that corrupts every block it sends
(tests/fixtures/emule_source_peer.py --corrupt-all) beside a slow honest
one: the kernel finds every corrupt part, keeps the honest source and
completes the file byte-identical through it. Three downloads run side by
side, each of its own pair of sources, as the loss of the honest source
came in one run out of a few."""

import os
import subprocess
import sys
import tempfile

import kp_e2e

PART = 9728000
RUNS = 3
GET_TIMEOUT = 240


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("corrupt_source")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_corrupt_") as work:
        served = kp_e2e.random_file(os.path.join(work, "served.bin"), 2 * PART + 777777, seed=41)
        sources = []
        runs = []
        try:
            for index in range(RUNS):
                bad = kp_e2e.source_peer(served, ["--corrupt-all"])
                sources.append(bad)
                good = kp_e2e.source_peer(served, ["--rate", "2000000"])
                sources.append(good)
                out = os.path.join(work, "out%d" % index)
                os.makedirs(out)
                link = kp_e2e.link_with_sources(good.link, [bad.source(), good.source()])
                command = kp_e2e.get_command(args.host, args.plugin, os.path.join(work, "home%d" % index), link, out,
                                             extra=["--give-up", "60"])
                process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                           stdin=subprocess.DEVNULL, env=kp_e2e.host_environment())
                runs.append((process, out, good))
            for index, (process, out, good) in enumerate(runs):
                try:
                    stdout, stderr = process.communicate(timeout=GET_TIMEOUT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    stdout, stderr = process.communicate()
                check.equal(process.returncode, 0, "run %d completes beside a corrupting source (%r)" %
                            (index, (stdout + stderr)[-600:]))
                got = os.path.join(out, "served.bin")
                if process.returncode == 0:
                    check.that(kp_e2e.files_equal(got, served), "run %d is byte-identical" % index)
                    check.that(good.sent_bytes() > 0, "the honest source of run %d delivers" % index)
        finally:
            for process, _, _ in runs:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            for source in sources:
                source.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
