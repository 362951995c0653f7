"""Two kp_host instances with their own homes and addresses run side by side
and stop cleanly on SIGTERM and SIGINT; a third one on a home that is in use
is refused."""

import os
import signal
import sqlite3
import stat
import sys

import kp_e2e


def peer_id(home):
    with sqlite3.connect(os.path.join(home, "settings.sqlite")) as db:
        rows = db.execute("SELECT value FROM stat_data WHERE section = ? AND key = ?",
                          (b"host", b"peer_id")).fetchall()
    return rows[0][0] if rows else None


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("two_instances")
    with kp_e2e.instance(args.host, args.plugin) as first, kp_e2e.instance(args.host, args.plugin) as second:
        first.start()
        second.start()
        check.that(first.process.poll() is None and second.process.poll() is None, "both instances run")

        # The home of a running instance is its own.
        code, out, err = kp_e2e.run_once(args.host, ["--home", first.home, "--plugin", args.plugin, "run"])
        check.equal(code, 1, "exit code of a second kp_host on a home in use")
        check.equal(len(err.splitlines()), 1, "lines on stderr for a home in use: " + err)
        check.that("in use" in err, "the refusal says the home is in use: " + err)

        check.equal(first.stop(signal.SIGTERM), 0, "exit code of the first instance on SIGTERM")
        check.that(second.process.poll() is None, "the second instance runs on when the first stops")
        check.equal(second.stop(signal.SIGINT), 0, "exit code of the second instance on SIGINT")
        for one in (first, second):
            check.equal(one.error_output(), "", "stderr of the instance at " + one.address)

        for one in (first, second):
            home_mode = stat.S_IMODE(os.stat(one.home).st_mode)
            check.equal(home_mode, 0o700, "mode of the home " + one.home)
            link = os.path.join(one.home, "module", "libkp_plugin.so")
            check.that(os.path.islink(link), "the module folder holds a link to the module")
            check.that(os.path.samefile(link, args.plugin), "the link leads to the built module")
            check.that(os.path.isdir(os.path.join(one.home, "data")), "the home has its data folder")
            database = os.path.join(one.home, "settings.sqlite")
            check.equal(stat.S_IMODE(os.stat(database).st_mode), 0o600, "mode of " + database)
        first_id, second_id = peer_id(first.home), peer_id(second.home)
        check.that(first_id is not None and second_id is not None, "each instance keeps a peer id")
        check.that(first_id != second_id, "the two instances have different peer ids")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
