"""Two hosts, each behind its own NAT, meet with `connect --accept` on both sides.

    nat_test.py [--slow] NORVANE_QUIC

The path is built from network namespaces: hostA - natA - internet - natB - hostB. Each NAT
masquerades on its outside interface and, like a home router, drops what arrives there unasked
(nothing is forwarded in, nothing reaches its own ports): with masquerading alone, the peer's
first packets would reach the NAT's own stack, and the flow recorded for them would hold the port,
so that the host's own packets would leave from another one. Each host is told the other's public
address, which is its NAT's address with the host's own port: masquerading keeps the port while
it is free. One case puts host B behind a NAT that picks a new random port for every destination
and host A on a public address, so that only B's connection can get through.

Every case moves a file each way and checks that both sides kept the same one connection, the
one whose client has the smaller PeerId when both directions got through. The time each side
took to keep its connection is printed. Without --slow the cases named Slow are left out; with
--slow only they run. Needs root, iproute2 and nftables; skipped otherwise.
"""
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SLOW = "--slow" in sys.argv[1:]
_ARGS = [arg for arg in sys.argv[1:] if arg != "--slow"]
TOOL = _ARGS[0] if _ARGS else None
PORT = 4433
PAYLOAD = 3 * 1024 * 1024 + 17  # more than a flow-control window, not a multiple of a chunk
PREFIX = f"nqnat{os.getpid()}"
# Addresses: inside networks 10.71.1.0/24 and 10.71.2.0/24, outside 198.51.100.0/24 (natA)
# and 203.0.113.0/24 (natB), routed by the internet namespace.
PUBLIC_A, PUBLIC_B = "198.51.100.1", "203.0.113.1"
HOST_A = "10.71.1.2"  # host A's address when it is not behind a NAT


def sh(*argv):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {result.stdout.decode(errors='replace')}")


def unavailable_reason():
    if os.geteuid() != 0:
        return "needs root to create network namespaces and nftables rules"
    for probe in (["ip", "netns", "list"], ["nft", "--version"]):
        try:
            if subprocess.run(probe, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
                return f"{' '.join(probe)} unavailable"
        except FileNotFoundError:
            return f"{probe[0]} not installed"
    return None


class NatLab:
    """The five namespaces, named after this process so that parallel runs do not collide; only
    the namespaces made here are removed."""

    NAMES = ("ha", "na", "inet", "nb", "hb")

    def __init__(self, a_public=False, b_symmetric=False):
        self.a_public = a_public
        self.b_symmetric = b_symmetric
        self.ns = {name: f"{PREFIX}-{name}" for name in self.NAMES}
        self.made = []
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        ns = self.ns
        for name in self.NAMES:
            sh("ip", "netns", "add", ns[name])
            self.made.append(ns[name])
            sh("ip", "-n", ns[name], "link", "set", "lo", "up")
        # (namespace, interface, address) pairs of the four links.
        links = [
            (("ha", "eth0", "10.71.1.2/24"), ("na", "in", "10.71.1.1/24")),
            (("na", "out", f"{PUBLIC_A}/24"), ("inet", "to-a", "198.51.100.254/24")),
            (("nb", "out", f"{PUBLIC_B}/24"), ("inet", "to-b", "203.0.113.254/24")),
            (("hb", "eth0", "10.71.2.2/24"), ("nb", "in", "10.71.2.1/24")),
        ]
        for (n1, d1, a1), (n2, d2, a2) in links:
            sh("ip", "link", "add", d1, "netns", ns[n1], "type", "veth", "peer", "name", d2, "netns", ns[n2])
            for n, d, a in ((n1, d1, a1), (n2, d2, a2)):
                sh("ip", "-n", ns[n], "addr", "add", a, "dev", d)
                sh("ip", "-n", ns[n], "link", "set", d, "up")
        sh("ip", "-n", ns["ha"], "route", "add", "default", "via", "10.71.1.1")
        sh("ip", "-n", ns["hb"], "route", "add", "default", "via", "10.71.2.1")
        sh("ip", "-n", ns["na"], "route", "add", "default", "via", "198.51.100.254")
        sh("ip", "-n", ns["nb"], "route", "add", "default", "via", "203.0.113.254")
        for router in ("na", "inet", "nb"):
            sh("ip", "netns", "exec", ns[router], "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        if self.a_public:  # natA only routes: host A's own address is reachable from outside
            sh("ip", "-n", ns["inet"], "route", "add", "10.71.1.0/24", "via", PUBLIC_A)
        for nat in ("nb",) if self.a_public else ("na", "nb"):
            # "random": a new port for every new flow, whatever the destination.
            masquerade = "masquerade random" if nat == "nb" and self.b_symmetric else "masquerade"
            self.nft(nat, """
                table ip nqnat {
                  chain postrouting { type nat hook postrouting priority srcnat; oifname "out" %s; }
                  chain forward {
                    type filter hook forward priority filter; policy accept;
                    iifname "out" ct state != { established, related } drop;
                  }
                  chain input {
                    type filter hook input priority filter; policy accept;
                    iifname "out" ct state != { established, related } drop;
                  }
                }""" % masquerade)

    def nft(self, name, ruleset):
        result = subprocess.run(["ip", "netns", "exec", self.ns[name], "nft", "-f", "-"], input=ruleset.encode(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        if result.returncode != 0:
            raise RuntimeError(f"nft in {self.ns[name]} failed: {result.stdout.decode(errors='replace')}")

    def mappings(self, nat):
        """The NAT's UDP conntrack entries, as text (for failure messages)."""
        result = subprocess.run(["ip", "netns", "exec", self.ns[nat], "cat", "/proc/net/nf_conntrack"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return result.stdout.decode(errors="replace")

    def exec_argv(self, name, argv):
        return ["ip", "netns", "exec", self.ns[name], *argv]

    def close(self):
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.made = []


def payload(seed):
    """PAYLOAD bytes derived from `seed`, different for each side."""
    out = bytearray()
    counter = 0
    while len(out) < PAYLOAD:
        out += hashlib.sha256(f"{seed}-{counter}".encode()).digest() * 64
        counter += 1
    return bytes(out[:PAYLOAD])


@unittest.skipIf(unavailable_reason(), unavailable_reason() or "")
class SimultaneousOpenThroughNats(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        # Two identities, ordered by PeerId; each case gives the smaller one to A or to B.
        ids = []
        for name in ("k1", "k2"):
            result = harness.run([TOOL, "keygen", self.path(f"{name}.seed")])
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            ids.append((bytes.fromhex(result.stdout.decode().strip()), name))
        self.smaller, self.larger = sorted(ids)
        for side in ("a", "b"):
            with open(self.path(f"{side}.in"), "wb") as f:
                f.write(payload(side))

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def start(self, side, identity, peer_id, peer_address):
        """Starts one side; its stdout (the peer's data) goes to a file."""
        out = open(self.path(f"{side}.out"), "wb")
        self.addCleanup(out.close)
        argv = [TOOL, "connect", "--seed", self.path(f"{identity[1]}.seed"), "--peer", peer_id[0].hex(),
                f"{peer_address}:{PORT}", "--bind", f"0.0.0.0:{PORT}", "--accept", "--file", self.path(f"{side}.in")]
        process = harness.Process(self.lab.exec_argv("ha" if side == "a" else "hb", argv), stdout=out)
        self.processes.append(process)
        return process

    def meet(self, skew=0.0, a_smaller=True, a_public=False, b_symmetric=False, timeout=30):
        """Starts A, then B `skew` seconds later; both must keep the same one connection, the one
        whose client has the smaller PeerId, and move both files intact."""
        self.lab = NatLab(a_public=a_public, b_symmetric=b_symmetric)
        try:
            return self._meet(skew, a_smaller, a_public, timeout)
        finally:
            for process in self.processes:
                process.kill()
            self.lab.close()

    def _meet(self, skew, a_smaller, a_public, timeout):
        self.processes = []
        id_a, id_b = (self.smaller, self.larger) if a_smaller else (self.larger, self.smaller)
        first = self.start("a", id_a, id_b, PUBLIC_B)
        if skew:
            time.sleep(skew)
        second = self.start("b", id_b, id_a, HOST_A if a_public else PUBLIC_A)
        settled = {}
        for side, process in (("a", first), ("b", second)):
            status = process.wait(timeout=timeout)
            log = process.stderr.text()
            self.assertEqual(status, 0, f"side {side} failed:\n{log}\nnatA:\n{self.lab.mappings('na')}"
                                        f"\nnatB:\n{self.lab.mappings('nb')}")
            kept = re.findall(r"kept connection \d+ after ([0-9.]+) s \((ours to the peer|the peer's to us)", log)
            self.assertEqual(len(kept), 1, log)
            settled[side] = (float(kept[0][0]), kept[0][1])
            self.assertIn(f"the peer received {PAYLOAD} bytes; received {PAYLOAD} bytes from the peer", log)
        for side, peer in (("a", "b"), ("b", "a")):
            with open(self.path(f"{side}.out"), "rb") as f:
                self.assertTrue(f.read() == payload(peer), f"{side} did not receive {peer}'s file intact")
        print(f"\n  skew {skew:.0f} s, {'A' if a_smaller else 'B'} has the smaller PeerId: kept after "
              f"A {settled['a'][0]:.3f} s, B {settled['b'][0]:.3f} s (each from its own start)", file=sys.stderr)
        return settled

    def assertKept(self, settled, a_client):
        self.assertEqual(settled["a"][1], "ours to the peer" if a_client else "the peer's to us")
        self.assertEqual(settled["b"][1], "the peer's to us" if a_client else "ours to the peer")

    def test_together(self):
        for a_smaller in (True, False):
            with self.subTest(a_smaller=a_smaller):
                self.assertKept(self.meet(a_smaller=a_smaller), a_client=a_smaller)

    def test_one_second_apart(self):
        for a_smaller in (True, False):
            with self.subTest(a_smaller=a_smaller):
                self.assertKept(self.meet(skew=1.0, a_smaller=a_smaller), a_client=a_smaller)

    def test_only_one_direction_gets_through(self):
        # B behind a NAT that gives A's packets no way in: only B's connection exists, and it is
        # the one kept, here also by the rule (B has the smaller PeerId).
        self.assertKept(self.meet(a_smaller=False, a_public=True, b_symmetric=True), a_client=False)

    def test_only_one_direction_gets_through_against_the_rule_Slow(self):
        # As above, but A has the smaller PeerId: A keeps B's connection once its own attempt has
        # failed (the library's 10-second handshake bound), and B keeps it when A uses it.
        self.assertKept(self.meet(a_smaller=True, a_public=True, b_symmetric=True, timeout=60), a_client=False)

    def test_peer_starts_after_the_first_attempt_gave_up_Slow(self):
        # A's first attempt ends unanswered after 10 s; the next one keeps A's NAT open for B.
        for a_smaller in (True, False):
            with self.subTest(a_smaller=a_smaller):
                self.assertKept(self.meet(skew=12.0, a_smaller=a_smaller, timeout=60), a_client=a_smaller)


class WithoutNats(unittest.TestCase):
    """What needs no namespaces: the command line, and both sides on loopback."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.ids = {}
        for name in ("a", "b", "stranger"):
            result = harness.run([TOOL, "keygen", self.path(f"{name}.seed")])
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.ids[name] = result.stdout.decode().strip()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def free_port(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def accept_argv(self, side, peer, own_port, peer_port, *options):
        return [TOOL, "connect", "--seed", self.path(f"{side}.seed"), "--peer", self.ids[peer],
                f"127.0.0.1:{peer_port}", "--bind", f"127.0.0.1:{own_port}", "--accept", *options]

    def test_usage(self):
        base = [TOOL, "connect", "--seed", self.path("a.seed"), "--peer", self.ids["b"], "127.0.0.1:9"]
        for extra, message in ((["--accept"], "--accept needs --bind"),
                               (["--bind", "127.0.0.1:0", "--accept", "--uni"], "--uni cannot be combined")):
            with self.subTest(extra=extra):
                result = harness.run(base + extra)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(message, result.stderr.decode())

    def test_both_ways_on_loopback(self):
        port_a, port_b = self.free_port(), self.free_port()
        inputs = {"a": b"from a\n" * 1000, "b": b""}  # an empty stream is a transfer too
        processes = {}
        for side, peer, own, other in (("a", "b", port_a, port_b), ("b", "a", port_b, port_a)):
            with open(self.path(f"{side}.in"), "wb") as f:
                f.write(inputs[side])
            out = open(self.path(f"{side}.out"), "wb")
            self.addCleanup(out.close)
            processes[side] = harness.Process(
                self.accept_argv(side, peer, own, other, "--file", self.path(f"{side}.in")), stdout=out)
            self.addCleanup(processes[side].kill)
        for side, peer in (("a", "b"), ("b", "a")):
            self.assertEqual(processes[side].wait(), 0, processes[side].stderr.text())
            with open(self.path(f"{side}.out"), "rb") as f:
                self.assertEqual(f.read(), inputs[peer])
        a_client = bytes.fromhex(self.ids["a"]) < bytes.fromhex(self.ids["b"])
        self.assertIn("(ours to the peer" if a_client else "(the peer's to us", processes["a"].stderr.text())

    def test_only_the_named_peer_is_accepted(self):
        port = self.free_port()
        waiting = harness.Process(self.accept_argv("a", "b", port, self.free_port()))
        self.addCleanup(waiting.kill)
        waiting.stderr.expect("listening on port")
        result = harness.run([TOOL, "connect", "--seed", self.path("stranger.seed"), "--peer", self.ids["a"],
                              f"127.0.0.1:{port}"])
        self.assertEqual(result.returncode, 5, result.stderr.decode())
        self.assertTrue(waiting.running())
        self.assertNotIn("accepted", "\n".join(waiting.stderr.seen))


def selected(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from selected(test)
        elif ("Slow" in test.id()) == SLOW:
            yield test


if __name__ == "__main__":
    loaded = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(selected(loaded)))
    sys.exit(0 if result.wasSuccessful() else 1)
