"""Download tasks through the real module in kp_host (the scripted `tasks`
command): a task made from a link, started, read back, stopped and waited
for, fed with data through its data output, resumed and completed; its files
listed, checked and deleted; the table of result codes; and a second task
of the same file refused with state 12."""

import os
import sys
import tempfile

import kp_e2e

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import emule_source_peer  # noqa: E402  (the independent eD2k hashing)

E_INVALIDARG = -2147024809
PART = 9728000
SIZE = PART + 2271000  # two parts: one whole, one short


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("tasks")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_tasks_") as work:
        source = kp_e2e.random_file(os.path.join(work, "movie.bin"), SIZE, seed=7)
        file_hash, part_hashes, size = emule_source_peer.ed2k_hashes(source)
        link = emule_source_peer.link_text("movie.bin", size, file_hash, part_hashes)
        name, rhash_size, rhash_hash = kp_e2e.rhash_link(source)
        check.equal((size, file_hash.hex().upper()), (rhash_size, rhash_hash), "the fixture's hash agrees with rhash")
        save = os.path.join(work, "save")
        os.mkdir(save)
        final = os.path.join(save, "movie.bin")
        temp = final + ".emule.qx"

        session = kp_e2e.task_session(args.host, args.plugin, os.path.join(work, "home"))
        try:
            cfg = os.path.join(session.config, file_hash.hex().upper() + ".cfg")
            files = "%s %s @config movie.bin" % (link, save)

            # Result codes of the task and file operations.
            check.equal(session.send("create ed2k://|file|x|0|%s|/ %s @config -" % ("0" * 32, save))[:2],
                        ["create", "-9"], "create with a link of size 0")
            check.equal(session.send("create %s - @config -" % link)[:2], ["create", "-11"],
                        "create without a save folder")
            check.equal(session.send("create - %s @config -" % save)[:2], ["create", "-11"],
                        "create without a link")
            check.equal(session.send("resume " + files), ["resume", "-14"], "resume without a data file")
            open(temp, "wb").close()
            check.equal(session.send("resume " + files), ["resume", "-25"],
                        "resume with a data file and without a configuration file")
            os.unlink(temp)
            check.equal(session.send("check %s %s @config -" % (link, save)), ["check", str(E_INVALIDARG)],
                        "check without a file name")
            check.equal(session.send("check ed2k://|file|x| %s @config x" % save), ["check", str(E_INVALIDARG)],
                        "check of a broken link")
            check.equal(session.send("delete ed2k://|file|x| %s @config x" % save), ["delete", "1"],
                        "delete of a broken link")
            check.equal(session.send("delete %s - @config x" % link), ["delete", str(E_INVALIDARG)],
                        "delete without a save folder")
            check.equal(session.send("files " + files), ["files", "0", "2", temp, cfg], "the files of the download")
            check.equal(session.send("check " + files), ["check", "1"], "check before any data")

            # A new task is stopped until it starts; its record names the file.
            created = session.send("create %s %s @config -" % (link, save))
            check.equal(created[:2], ["create", "0"], "create from the link")
            task = created[2]
            stat = session.send("stat " + task)
            check.that("state=10" in stat, "a new task is stopped: %s" % stat)
            check.equal(session.send("start " + task), ["start", "0"], "start")
            check.equal(session.send("wait %s 0 30" % task), ["wait", "ok", "0"], "the task runs")
            stat = dict(word.split("=", 1) for word in session.send("stat " + task)[2:])
            check.equal(stat["size"], str(SIZE), "size in the statistics record")
            check.equal(stat["hash"], file_hash.hex().upper(), "hash in the statistics record")
            check.equal(stat["path"], final, "final path in the statistics record")
            check.equal(stat["temp"], temp, "temporary path in the statistics record")
            check.equal(session.send("hash " + task), ["hash", "0", file_hash.hex().upper()], "GetFileHash")
            check.equal(session.send("link %s 0" % task),
                        ["link", "0", "ed2k://|file|movie.bin|%d|%s|/" % (SIZE, file_hash.hex().upper())],
                        "GetFileLink without options")
            check.equal(session.send("resources " + task), ["resources", "0", "0"],
                        "a task without sources lists no resources")
            check.equal(session.send("output " + task), ["output", "0", "1", "0", "1", "0", "1"],
                        "a running task has a data output and both data inputs")

            # A second task of the same file is refused.
            second = session.send("create %s %s @config -" % (link, save))
            check.equal(second[:2], ["create", "0"], "create a second task of the same file")
            if len(second) == 3:
                session.send("start " + second[2])
                check.equal(session.send("wait %s 12 30" % second[2]), ["wait", "ok", "12"],
                            "a duplicate hash fails with state 12")
                check.that("error=-1" in session.send("stat " + second[2]), "the duplicate's error code is -1")
                session.send("stop " + second[2])
                session.send("release " + second[2])

            # The first part through the data output, then a stop waited for.
            check.equal(session.send("feed %s %s 0 %d" % (task, source, PART), timeout=120), ["feed", "0"],
                        "the first part is fed")
            check.equal(session.send("stop " + task, timeout=120), ["stop", "0"], "stop and wait")
            check.that("state=10" in session.send("stat " + task), "a stopped task is in state 10")
            check.that(os.path.isfile(temp) and os.path.isfile(cfg), "the data and configuration files exist")
            check.equal(session.send("check " + files), ["check", "0"], "check of the stopped download")
            session.send("release " + task)

            # Resumed, fed the rest, complete.
            resumed = session.send("resume %s %s @config -" % (link, save))
            check.equal(resumed[:2], ["resume", "0"], "resume of the stopped download")
            if len(resumed) == 3:
                task = resumed[2]
                session.send("start " + task)
                check.equal(session.send("wait %s 0 30" % task), ["wait", "ok", "0"], "the resumed task runs")
                check.equal(session.send("feed %s %s %d %d" % (task, source, PART, SIZE - PART), timeout=120),
                            ["feed", "0"], "the rest is fed")
                check.equal(session.send("wait %s 11 120" % task, timeout=150), ["wait", "ok", "11"],
                            "the resumed task completes")
                session.send("stop " + task, timeout=120)
                session.send("release " + task)
                if check.that(os.path.isfile(final), "the final file exists"):
                    with open(final, "rb") as got, open(source, "rb") as expected:
                        check.that(got.read() == expected.read(), "the final file is byte-identical")
                    got_hash, _, got_size = emule_source_peer.ed2k_hashes(final)
                    check.equal((got_size, got_hash), (size, file_hash), "the final file's ed2k hash")

            # A partial download's files are deleted.
            other = kp_e2e.random_file(os.path.join(work, "other.bin"), PART + 1000, seed=8)
            other_hash, other_parts, other_size = emule_source_peer.ed2k_hashes(other)
            other_link = emule_source_peer.link_text("other.bin", other_size, other_hash, other_parts)
            other_files = "%s %s @config other.bin" % (other_link, save)
            made = session.send("create %s %s @config -" % (other_link, save))
            if check.equal(made[:2], ["create", "0"], "create the download to delete"):
                session.send("start " + made[2])
                session.send("wait %s 0 30" % made[2])
                session.send("feed %s %s 0 %d" % (made[2], other, PART), timeout=120)
                session.send("stop " + made[2], timeout=120)
                session.send("release " + made[2])
                listed = session.send("files " + other_files)
                check.that(all(os.path.isfile(p) for p in listed[3:]), "the partial download's files exist")
                check.equal(session.send("delete " + other_files), ["delete", "0"], "delete")
                check.that(not any(os.path.exists(p) for p in listed[3:]), "delete removes both files")
                check.equal(session.send("delete " + other_files), ["delete", "0"], "delete of nothing")
        finally:
            code = session.close()
        check.equal(code, 0, "exit code of kp_host tasks")
        check.equal(session.error_output(), "", "stderr of kp_host tasks")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
