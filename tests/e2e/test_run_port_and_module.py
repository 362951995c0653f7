"""kp_host run prints the address and port it listens on, and something
listens there. --set host.listen_port=0 picks a free port for that run only:
the next run listens on the stored port again. --plugin holds for the run it
is given on: a later run without it links and loads the module built with
kp_host."""

import os
import re
import shutil
import socket
import sys
import tempfile

import kp_e2e

RUNNING = re.compile(r"^kp_host: running at (127\.0\.0\.\d+):(\d+), home ")


class bare_instance(kp_e2e.instance):
    """An instance started without --plugin."""

    def command(self, extra=()):
        return [self.host, "--home", self.home, "--address", self.address] + self.options + list(extra) + self.serving


def run_once_listening(check, what, node, extra=()):
    """Starts `node`, checks that its printed address and port accept a
    connection, stops it; returns the printed port (None when missing)."""
    node.start(extra)
    match = RUNNING.match(node.output_lines()[-1])
    port = None
    if check.that(match is not None, "%s prints its address and port: %r" % (what, node.output_lines())):
        check.equal(match.group(1), node.address, "the address %s prints" % what)
        port = int(match.group(2))
        try:
            socket.create_connection((node.address, port), timeout=5).close()
        except OSError as error:
            check.that(False, "%s listens on its printed port %d: %s" % (what, port, error))
    check.equal(node.stop(), 0, "exit code of " + what)
    return port


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("run_port_and_module")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_run_") as work:
        home = os.path.join(work, "home")
        address = kp_e2e.loopback_address()
        stored = kp_e2e.unused_port(address)

        node = kp_e2e.instance(args.host, args.plugin, home=home, address=address)
        first = run_once_listening(check, "a run with a port set", node, ["--set", "host.listen_port=%d" % stored])
        check.equal(first, stored, "the port of a run with --set host.listen_port=%d" % stored)
        node = kp_e2e.instance(args.host, args.plugin, home=home, address=address)
        any_port = run_once_listening(check, "a run with port 0", node, ["--set", "host.listen_port=0"])
        check.that(any_port not in (None, 0, stored), "port 0 gives another free port: %r" % any_port)
        node = kp_e2e.instance(args.host, args.plugin, home=home, address=address)
        check.equal(run_once_listening(check, "a run after port 0", node), stored,
                    "the stored port holds after a run with port 0")

        # A copy of the module for one run; the next run, without --plugin,
        # uses the built module even after the copy is gone.
        module_link = os.path.join(home, "module", "libkp_plugin.so")
        copy = os.path.join(work, "other", "libkp_plugin.so")
        os.makedirs(os.path.dirname(copy))
        shutil.copy(args.plugin, copy)
        node = kp_e2e.instance(args.host, copy, home=home, address=address)
        run_once_listening(check, "a run with --plugin COPY", node)
        check.equal(os.readlink(module_link), os.path.realpath(copy), "the module link of the --plugin run")
        os.remove(copy)
        node = bare_instance(args.host, None, home=home, address=address)
        run_once_listening(check, "a run without --plugin", node)
        check.equal(os.path.realpath(module_link), os.path.realpath(args.plugin),
                    "the module link of the run without --plugin is the built module")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
