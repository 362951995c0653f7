"""A source that withholds the hash set cannot fail a download: kp_host get
with a link without part hashes (no p=), from a scripted source that never
answers the hash-set request, or answers it with 0xFFFF bogus hashes,
beside an honest source, completes with the right bytes. Parts written
before the hash set arrives wait unverified and are checked once it does."""

import os
import sys
import tempfile

import kp_e2e
from test_download import check_result, downloader

PART = 9728000
RUNS = 2


def without_part_hashes(link):
    return "|".join(field for field in link.split("|") if not field.startswith("p="))


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("hash_set_sources")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_hashset_") as work:
        served = kp_e2e.random_file(os.path.join(work, "served.bin"), 3 * PART + 5000, seed=16)
        for mode in ("silent", "bogus"):
            for run in range(RUNS):
                # The honest source is slow to answer the hash-set request,
                # so the hostile one writes whole parts before the hash set
                # is known.
                with kp_e2e.source_peer(served, ["--hash-set", mode]) as hostile, \
                        kp_e2e.source_peer(served, ["--hash-set-delay", "4"]) as honest:
                    link = without_part_hashes(hostile.link)
                    check.that("p=" not in link, "the link has no part hashes: %s" % link)
                    name = "%s%d" % (mode, run)
                    get = downloader(args, work, name)
                    full = kp_e2e.link_with_sources(link, [hostile.source(), honest.source()])
                    check_result(check, "beside a %s hash-set source (run %d)" % (mode, run), get.get(full),
                                 served, get.out)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
