"""kp_host instances find each other through the test eD2k index server
(tests/fixtures/ed2k_index_server.py), each on its own loopback address:
(a) a sharer logs in (and shows the server's warning) and offers its file; a getter whose link names no
source logs in, gets the sharer from the server and completes,
byte-identical; (b) the same with the sharer given a low id: the getter's
callback request is relayed (0x35) and the sharer calls back; (c) the same
over the server's obfuscated port (Diffie-Hellman handshake); (d) the getter
logs in to a server that knows no source and finds the sharer by UDP
get-sources from a second server it never logs in to.

Servers are configured by a server.met written into each instance's module
folder from the file's layout by this test's own writer; the getter of (a)
adds its server with `kp_host servers add` instead."""

import os
import queue
import socket
import struct
import subprocess
import sys
import tempfile
import time

import kp_e2e

GET_TIMEOUT = 200
SHARE_READY = "kp_host: sharing"
EVENT_TIMEOUT = 90
LAN = ["--set", "emule.server_named_lan_addresses=true"]


def server_met(servers):
    """server.met bytes: version 0x0E, u32 count, per server the address
    bytes, u16 port and a tag list (name; priority 0x0E; obfuscated TCP port
    0x97 when given), every tag in the long form."""
    out = struct.pack("<BI", 0x0E, len(servers))
    for server in servers:
        name = server.get("name", "kp test server").encode()
        tags = [struct.pack("<BHB", 2, 1, 0x01) + struct.pack("<H", len(name)) + name,
                struct.pack("<BHBI", 3, 1, 0x0E, server.get("priority", 0))]
        if server.get("obfuscated_port"):
            tags.append(struct.pack("<BHBI", 3, 1, 0x97, server["obfuscated_port"]))
        out += socket.inet_aton(server["address"]) + struct.pack("<H", server["port"])
        out += struct.pack("<I", len(tags)) + b"".join(tags)
    return out


def write_server_met(home, servers):
    module = os.path.join(home, "module")
    os.makedirs(module, exist_ok=True)
    with open(os.path.join(module, "server.met"), "wb") as handle:
        handle.write(server_met(servers))


class index_server:
    """One fixture server on its own loopback address."""

    def __init__(self, options=()):
        self.address = kp_e2e.loopback_address()
        command = [sys.executable, os.path.join(kp_e2e.FIXTURES, "ed2k_index_server.py"), "--address",
                   self.address, "--lifetime", "400"] + list(options)
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        self.stdout = kp_e2e._line_reader(self.process.stdout)
        self.stdout.start()
        self.stderr = kp_e2e._line_reader(self.process.stderr)
        self.stderr.start()
        line = self.stdout.lines.get(timeout=kp_e2e.START_TIMEOUT)
        if not line or not line.startswith("ready "):
            raise AssertionError("the index server did not start: %r" % line)
        words = line.split()
        self.port = int(words[1].rsplit(":", 1)[1])
        self.obfuscated_port = int(words[3].split("=")[1])

    def entry(self, **extra):
        entry = {"address": self.address, "port": self.port}
        entry.update(extra)
        return entry

    def wait_for(self, predicate, timeout=EVENT_TIMEOUT):
        """The first event line (split) for which predicate holds, or None."""
        deadline = time.time() + timeout
        seen = 0
        while time.time() < deadline:
            lines = list(self.stdout.all)
            for line in lines[seen:]:
                words = line.split()
                if words and predicate(words):
                    return words
            seen = len(lines)
            time.sleep(0.1)
        return None

    def events(self, kind):
        return [line.split() for line in list(self.stdout.all) if line.startswith(kind + " ")]

    def errors(self):
        return "".join(self.stderr.all)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=kp_e2e.STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def plain_link(link):
    """The link of share's output without its sources part."""
    return link.split("|/|sources,")[0] + "|/"


def start_sharer(args, work, name, path, servers, address):
    home = os.path.join(work, name)
    write_server_met(home, servers)
    one = kp_e2e.instance(args.host, args.plugin, home=home, address=address, command=["share", path],
                          ready=SHARE_READY, options=LAN)
    one.start()
    links = [line for line in one.output_lines() if line.startswith("ed2k://")]
    one.link = plain_link(links[0]) if links else None
    return one


def run_get(args, work, name, link, servers, check=None):
    """A get with the servers in its server.met; with `check`, the servers
    are added by `kp_host servers add` instead of the test's writer."""
    home = os.path.join(work, name + "_home")
    out = os.path.join(work, name + "_out")
    os.makedirs(out, exist_ok=True)
    if check is None:
        write_server_met(home, servers)
    else:
        for server in servers:
            code, _, err = kp_e2e.run_once(args.host, ["--home", home, "--plugin", args.plugin, "servers", "add",
                                                       "ed2k://|server|%s|%d|/" % (server["address"], server["port"])])
            check.equal(code, 0, "servers add (stderr %r)" % err)
    command = kp_e2e.get_command(args.host, args.plugin, home, link, out, extra=LAN + ["--give-up", "90"])
    done = subprocess.run(command, capture_output=True, text=True, timeout=GET_TIMEOUT,
                          env=kp_e2e.host_environment(), stdin=subprocess.DEVNULL)
    return done, out


def check_download(check, what, done, out, shared):
    check.equal(done.returncode, 0, "exit code of get %s (stdout %r, stderr %r)" % (what, done.stdout[-600:],
                                                                                   done.stderr[-600:]))
    got = os.path.join(out, os.path.basename(shared))
    if done.returncode == 0 and check.that(os.path.isfile(got), "get %s leaves the file" % what):
        check.that(kp_e2e.files_equal(got, shared), "the file of get %s is byte-identical" % what)


def file_hash_of(link):
    return link.split("|")[4].lower()


def scenario(args, check, work, name, shared, server_options=(), sharer_entry=None, getter_servers=None,
             warning=None, add_by_command=False):
    """Runs one sharer and one getter against fixture servers; returns the
    servers for the caller's own checks."""
    sharer_address = kp_e2e.loopback_address()
    server = index_server([o.replace("SHARER", sharer_address) for o in server_options])
    servers = [server]
    sharer = None
    try:
        entry = sharer_entry(server) if sharer_entry else server.entry()
        sharer = start_sharer(args, work, name + "_sharer", shared, [entry], sharer_address)
        if not check.that(sharer.link is not None, "%s: share prints the link" % name):
            return servers
        wanted = file_hash_of(sharer.link)
        offered = server.wait_for(lambda w: w[0] == "offer" and wanted in w[3:])
        check.that(offered is not None, "%s: the sharer offers its file to the server (server said %r, %r)"
                   % (name, server.stdout.all[-5:], server.errors()))
        getter_list = getter_servers(server) if getter_servers else [entry]
        done, out = run_get(args, work, name + "_getter", sharer.link, getter_list,
                            check if add_by_command else None)
        check_download(check, name, done, out, shared)
        check.equal(server.errors(), "", "%s: the server saw no protocol error" % name)
        if warning:
            check.that("server warning: WARNING: " + warning in sharer.error_output(),
                       "%s: the server's warning reaches the user: %r" % (name, sharer.error_output()[-800:]))
    finally:
        if sharer is not None:
            sharer.close()
    return servers + [server]


def main():
    args = kp_e2e.parse_arguments()
    check = kp_e2e.checks("server_sources")
    with tempfile.TemporaryDirectory(prefix="kp_e2e_server_") as work:
        shared = kp_e2e.random_file(os.path.join(work, "served.bin"), 3 * 1000 * 1000 + 4321, seed=51)

        # (a) high ids, plain port.
        servers = scenario(args, check, work, "a", shared, server_options=["--warning", "disk nearly full"],
                           warning="disk nearly full", add_by_command=True)
        try:
            logins = servers[0].events("login")
            check.equal(len(logins), 2, "(a) both instances log in: %r" % logins)
            check.that(all(w[4] == "high" for w in logins), "(a) both get a high id")
            asked = servers[0].events("get-sources")
            check.that(any(int(w[3]) == 1 for w in asked), "(a) the server names the sharer: %r" % asked)
        finally:
            for one in servers:
                one.close()

        # (b) the sharer has a low id: the getter asks for a callback.
        servers = scenario(args, check, work, "b", shared, server_options=["--low-id-for", "SHARER"])
        try:
            callbacks = servers[0].events("callback")
            check.that(any(w[3] == "relayed" for w in callbacks), "(b) a callback is relayed: %r" % callbacks)
            lows = [w for w in servers[0].events("login") if w[4] == "low"]
            check.equal(len(lows), 1, "(b) only the sharer has a low id")
        finally:
            for one in servers:
                one.close()

        # (c) over the obfuscated port, named in server.met.
        servers = scenario(args, check, work, "c", shared, server_options=["--obfuscated-port"],
                           sharer_entry=lambda s: s.entry(obfuscated_port=s.obfuscated_port))
        try:
            handshakes = servers[0].events("handshake")
            check.equal(len(handshakes), 2, "(c) both instances log in over the handshake: %r" % handshakes)
        finally:
            for one in servers:
                one.close()

        # (d) the getter's own server knows nothing; the sharer's server
        # answers the getter by UDP only.
        empty = index_server()
        try:
            servers = scenario(args, check, work, "d", shared,
                               getter_servers=lambda s: [empty.entry(priority=1), s.entry()])
            try:
                udp = servers[0].events("udp-get-sources")
                check.that(any(int(w[3]) >= 1 for w in udp), "(d) the second server answers by UDP: %r" % udp)
                check.equal(len(servers[0].events("login")), 1, "(d) the getter never logs in to the second server")
                check.that(len(empty.events("login")) == 1, "(d) the getter logs in to its own server")
            finally:
                for one in servers:
                    one.close()
        finally:
            empty.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
