"""A bad command line gets one line on stderr and exit code 2; a failure to
start gets one line and exit code 1; --help prints the usage and exits 0."""

import os
import sys
import tempfile

import kp_e2e


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("bad_options")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_") as folder:
        home = os.path.join(folder, "home")
        usage_errors = [
            ([], "no command"),
            (["frobnicate"], "unknown command"),
            (["--bogus", "run"], "unknown option"),
            (["--home"], "--home"),
            (["--home", home, "--address", "10.1.2.3", "run"], "loopback"),
            (["--home", home, "--address", "127.0.0.300", "run"], "not an IPv4 address"),
            (["--home", home, "--set", "no_dot=1", "run"], "SECTION.KEY=VALUE"),
            (["--home", home, "--set", ".key=1", "run"], "SECTION.KEY=VALUE"),
            (["--home", home, "--set", "section.key", "run"], "SECTION.KEY=VALUE"),
            (["--home", home, "run", "extra"], "no arguments"),
            # --set takes only the keys of the host's and the kernel's tables
            # that the settings store holds, each with a value of its type;
            # the line names the key.
            (["--home", home, "--set", "emul.kad_port=5", "run"], ("emul.kad_port", "unknown section 'emul'")),
            (["--home", home, "--set", "emule.uplod_datarate=5", "run"],
             ("emule.uplod_datarate", "unknown key 'uplod_datarate'")),
            (["--home", home, "--set", "host.listen_prot=0", "run"], ("host.listen_prot", "unknown key")),
            (["--home", home, "--set", "emule.emule_udr=5", "run"], ("emule.emule_udr", "statistics store")),
            (["--home", home, "--set", "host.peer_id=0123456789abcdef0123456789abcdef", "run"],
             ("host.peer_id", "statistics store")),
            (["--home", home, "--set", "emule.upload_datarate=fast", "run"],
             ("emule.upload_datarate", "'fast' is not an integer from -2147483648 to 2147483647")),
            (["--home", home, "--set", "emule.connect_period=", "run"], ("emule.connect_period", "not an integer")),
            (["--home", home, "--set", "emule.connect_period=2147483648", "run"],
             ("emule.connect_period", "not an integer")),
            (["--home", home, "--set", "emule.kad_port=65536", "run"],
             ("emule.kad_port", "not an integer from 0 to 65535")),
            (["--home", home, "--set", "host.upload_slots=0", "run"],
             ("host.upload_slots", "not an integer from 1 to 1000")),
            (["--home", home, "--set", "host.listen_port=4662.0", "run"], ("host.listen_port", "not an integer")),
            (["--home", home, "--set", "emule.kad_enable=yes", "run"],
             ("emule.kad_enable", "'yes' is not true, false, 1 or 0")),
            (["--home", home, "--set", "emule.kad_hash=abc", "run"], ("emule.kad_hash", "not Base64")),
        ]
        for arguments, said in usage_errors:
            code, out, err = kp_e2e.run_once(args.host, arguments)
            name = " ".join(arguments) or "(nothing)"
            check.equal(code, 2, "exit code of '%s'" % name)
            check.equal(len(err.splitlines()), 1, "lines on stderr for '%s': %r" % (name, err))
            for part in (said,) if isinstance(said, str) else said:
                check.that(err.startswith("kp_host: ") and part in err, "'%s' says %r: %r" % (name, part, err))
            check.equal(out, "", "stdout of '%s'" % name)
        check.that(not os.path.exists(home), "a bad command line creates no home")

        # A non-loopback address is taken with --network: the failure is
        # then the missing module, not the address.
        failures = [
            (["--home", home, "--plugin", os.path.join(folder, "missing.so"), "run"], "no module at"),
            (["--home", home, "--network", "--address", "10.1.2.3", "--plugin", os.path.join(folder, "x.so"), "run"],
             "no module at"),
        ]
        for arguments, said in failures:
            code, out, err = kp_e2e.run_once(args.host, arguments)
            name = " ".join(arguments)
            check.equal(code, 1, "exit code of '%s'" % name)
            check.equal(len(err.splitlines()), 1, "lines on stderr for '%s': %r" % (name, err))
            check.that(said in err, "'%s' says what is wrong: %r" % (name, err))

        code, out, err = kp_e2e.run_once(args.host, ["--help"])
        check.equal(code, 0, "exit code of --help")
        check.that(out.startswith("usage: kp_host") and " run " in out, "--help prints the usage: %r" % out)
        check.equal(err, "", "stderr of --help")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
