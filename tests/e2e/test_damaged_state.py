"""A damaged state file does not strand a download. A kp_host get is
interrupted with parts verified; then, one case at a time on a copy of that
state, its configuration file (HOME/config/HASH.cfg) is cut, overwritten
with random bytes, has bytes flipped, is replaced by 40 MB of noise or
emptied, and get resumes: it completes byte-identical, says in one line
that the state file was set aside (the damaged file stays as
HASH.cfg.damaged-YYYYMMDD-HHMMSS, UTC), and fetches no byte of the parts verified before. A
verified part damaged in the temporary file, and a temporary file cut short,
are caught on resume: the damaged part is fetched again, the others not."""

import glob
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

import kp_e2e
from test_download import check_result, downloader, overlaps, wait_for_sent

DAMAGED_NAME = re.compile(r"^[0-9A-F]{32}\.cfg\.damaged-\d{8}-\d{6}(-\d+)?$")

PART = 9728000
SIZE = 4 * PART + 5000


def verified_parts(cfg_path):
    """The verified ranges (start, end) of a configuration file, read from
    its progress section: u32 total; head (u32 length, body); progress
    (u32 length; u64 size, u32 part size, u32 4, u32 n, n filler bytes,
    u32 c1, c1 x (u64 start, u64 length), u32 c2, c2 x range)."""
    with open(cfg_path, "rb") as f:
        data = f.read()
    at = 4
    head_length = struct.unpack_from("<I", data, at)[0]
    at += 4 + head_length + 4
    at += 8 + 4 + 4
    filler = struct.unpack_from("<I", data, at)[0]
    at += 4 + filler
    c1 = struct.unpack_from("<I", data, at)[0]
    at += 4 + 16 * c1
    c2 = struct.unpack_from("<I", data, at)[0]
    at += 4
    ranges = []
    for i in range(c2):
        start, length = struct.unpack_from("<QQ", data, at + 16 * i)
        ranges.append((start, start + length))
    return ranges


def damage_cut(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def damage_random(path):
    size = os.path.getsize(path)
    with open(path, "wb") as f:
        f.write(random.Random(1).randbytes(size))


def damage_flipped(path):
    # The total and the head's length: the file no longer holds together.
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        for at in (3, 5, 6):
            data[at] ^= 0xFF
        f.seek(0)
        f.write(data)


def damage_noise(path):
    with open(path, "wb") as f:
        f.write(random.Random(2).randbytes(40 << 20))


def damage_empty(path):
    open(path, "wb").close()


CFG_DAMAGES = [("cut", damage_cut), ("random bytes", damage_random), ("flipped bytes", damage_flipped),
               ("40 MB of noise", damage_noise), ("empty", damage_empty)]


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("damaged_state")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_state_") as work:
        served = kp_e2e.random_file(os.path.join(work, "served.bin"), SIZE, seed=21)
        name = os.path.basename(served)

        # A first get, interrupted once two parts and more have arrived.
        first = downloader(args, work, "first")
        with kp_e2e.source_peer(served, ["--rate", "8000000"]) as slow:
            link = kp_e2e.link_with_sources(slow.link, [slow.source()])
            run = subprocess.Popen(first.command(link), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL, env=kp_e2e.host_environment())
            try:
                check.that(wait_for_sent(slow, 2 * PART + 4000000, 60), "the first get receives two parts")
            finally:
                run.send_signal(signal.SIGINT)
                run.wait(timeout=60)
        file_hash = slow.link.split("|")[4].upper()
        cfg_name = os.path.join("config", file_hash + ".cfg")
        cfg = os.path.join(first.home, cfg_name)
        if not check.that(os.path.isfile(cfg), "the first get leaves its state file %s" % cfg):
            return check.finish()
        verified = verified_parts(cfg)
        check.that(sum(e - s for s, e in verified) >= PART, "the first get verified a part: %r" % verified)
        temp_name = name + ".emule.qx"

        def resume_case(what, damage_cfg=None, damage_temp=None):
            """Copies the first get's state, damages it, resumes; returns the
            source's sent ranges and the get's result."""
            case = downloader(args, work, "case%d" % len(os.listdir(work)))
            shutil.rmtree(case.out)
            shutil.copytree(first.home, case.home, symlinks=True)
            shutil.copytree(first.out, case.out)
            case_cfg = os.path.join(case.home, cfg_name)
            if damage_cfg:
                damage_cfg(case_cfg)
            if damage_temp:
                damage_temp(os.path.join(case.out, temp_name))
            with open(case_cfg, "rb") as f:
                damaged_bytes = f.read()
            with kp_e2e.source_peer(served) as peer:
                result = case.get(kp_e2e.link_with_sources(peer.link, [peer.source()]))
                sent = peer.sent_ranges()
            check_result(check, "after " + what, result, served, case.out)
            return case, case_cfg, damaged_bytes, sent, result

        for what, damage in CFG_DAMAGES:
            case, case_cfg, damaged_bytes, sent, result = resume_case("a state file " + what, damage_cfg=damage)
            check.that("state file could not be read" in result[1] and ".damaged" in result[1],
                       "get says the state file (%s) was set aside: %r" % (what, result[1]))
            kept = glob.glob(case_cfg + ".damaged-*")
            aside = kept[0] if len(kept) == 1 else case_cfg + ".damaged-YYYYMMDD-HHMMSS"
            if check.that(len(kept) == 1 and DAMAGED_NAME.match(os.path.basename(aside)),
                          "the %s state file is kept once as %s" % (what, aside)):
                with open(aside, "rb") as f:
                    check.that(f.read() == damaged_bytes, "the kept state file (%s) holds the damaged bytes" % what)
            check.equal(sum(overlaps(sent, s, e) for s, e in verified), 0,
                        "bytes of verified parts fetched again after a state file " + what)

        # A verified part damaged in the temporary file after its check.
        bad_start, bad_end = verified[0][0], min(verified[0][0] + PART, verified[0][1])

        def damage_part(path):
            with open(path, "r+b") as f:
                f.seek(bad_start + 1000)
                block = bytearray(f.read(4096))
                f.seek(bad_start + 1000)
                f.write(bytes(b ^ 0x5A for b in block))

        case, case_cfg, _, sent, result = resume_case("a verified part damaged on disk", damage_temp=damage_part)
        check.that(overlaps(sent, bad_start, bad_end) > 0, "the damaged verified part is fetched again")
        others = [(s, e) for s, e in verified if e <= bad_start or s >= bad_end] + \
                 [(bad_end, verified[0][1])] if verified[0][1] > bad_end else []
        check.equal(sum(overlaps(sent, s, e) for s, e in others), 0,
                    "bytes of undamaged verified parts fetched again")

        # A temporary file cut after its first part.
        def cut_temp(path):
            with open(path, "r+b") as f:
                f.truncate(PART + 100)

        case, case_cfg, _, sent, result = resume_case("a cut temporary file", damage_temp=cut_temp)
        if verified[0][0] == 0:
            check.equal(overlaps(sent, 0, PART), 0, "the part before the cut is not fetched again")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
