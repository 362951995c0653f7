"""A kp_host instance whose credits.met and cryptkey.dat were damaged
between runs keeps the damaged files aside (NAME.damaged-YYYYMMDD-HHMMSS,
bytes unchanged), says so on stderr and writes new ones, private (0600).
A key path that cannot hold a file switches secure identification off, and
the line names the setting that turns it on again; with that setting and a
usable path the next run makes its key."""

import os
import re
import shutil
import stat
import sys
import tempfile

import kp_e2e

DAMAGED = re.compile(r"^(credits\.met|cryptkey\.dat)\.damaged-\d{8}-\d{6}(-\d+)?$")


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def run_once(args, home, address, options=()):
    """Starts and stops one instance; (exit code, stderr)."""
    one = kp_e2e.instance(args.host, args.plugin, home=home, address=address, options=list(options))
    try:
        one.start()
        code = one.stop()
        return code, one.error_output()
    finally:
        one.close()


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("damaged_state_files")
    address = kp_e2e.loopback_address()
    with tempfile.TemporaryDirectory(prefix="kp_e2e_damaged_") as work:
        home = os.path.join(work, "home")
        module = os.path.join(home, "module")
        credits, key = os.path.join(module, "credits.met"), os.path.join(module, "cryptkey.dat")
        code, errors = run_once(args, home, address)
        check.equal(code, 0, "exit code of the first run (stderr %r)" % errors)
        for path in (credits, key):
            if check.that(os.path.isfile(path), "the first run writes %s" % os.path.basename(path)):
                check.equal(oct(mode_of(path)), oct(0o600), "%s is private" % os.path.basename(path))
        first_key = open(key, "rb").read() if os.path.isfile(key) else b""

        damage = {credits: b"\x13 these bytes are no credits file", key: b"-----not a key-----\n"}
        for path, data in damage.items():
            with open(path, "wb") as f:
                f.write(data)
        code, errors = run_once(args, home, address)
        check.equal(code, 0, "exit code after the damage (stderr %r)" % errors)
        kept = sorted(name for name in os.listdir(module) if DAMAGED.match(name))
        check.equal(len(kept), 2, "both damaged files are kept aside (%s)" % os.listdir(module))
        for name in kept:
            original = credits if name.startswith("credits") else key
            check.equal(open(os.path.join(module, name), "rb").read(), damage[original],
                        "%s holds the damaged bytes" % name)
            check.that(os.path.join(module, name) in errors, "stderr names %s (%r)" % (name, errors))
        for path in (credits, key):
            if check.that(os.path.isfile(path), "a new %s is written" % os.path.basename(path)):
                check.equal(oct(mode_of(path)), oct(0o600), "the new %s is private" % os.path.basename(path))
        check.that(os.path.isfile(key) and open(key, "rb").read() not in (first_key, damage[key]),
                   "the new key is a new one")

        # A folder where the key file goes: identification goes off, and
        # the line says how to turn it on again.
        os.remove(key)
        os.mkdir(key)
        code, errors = run_once(args, home, address)
        check.equal(code, 0, "exit code with a folder at the key path (stderr %r)" % errors)
        check.that("--set emule.secure_ident=3" in errors, "stderr names the setting that turns it on (%r)" % errors)
        shutil.rmtree(key)
        code, errors = run_once(args, home, address, ["--set", "emule.secure_ident=3"])
        check.equal(code, 0, "exit code with the setting (stderr %r)" % errors)
        check.that(os.path.isfile(key), "the run with the setting makes its key")
        check.that("cannot be written" not in errors, "no line about the key then (%r)" % errors)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
