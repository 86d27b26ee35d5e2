#!/usr/bin/env python3
"""Free ports for a test that starts audiohost, so that test suites on one machine never
meet on the product's fixed ports.

A block of consecutive ports is taken outside the kernel's ephemeral range (no outgoing
connection of another program can take one of them meanwhile), each port is checked to be
free, and each is held with a lock file under $TMPDIR/kelmor-test-ports for as long as the
taker lives: every test of every suite on this machine takes its ports here, so two never
take the same one.

As a program (for tests in other languages): `testports.py <count>` prints the first port
of the block and holds it until its standard input ends; `testports.py <count> <NAME> --
<program> [arguments...]` runs the program with the first port in the environment variable
NAME, holds the block while it runs and ends as it ended (a signal n as exit code 128 + n).
"""
import fcntl
import os
import random
import socket
import subprocess
import sys
import tempfile

_held = []  # lock files of the ports this process holds


def _ephemeral():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _bindable(port):
    for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET, "127.0.0.1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.bind((host, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def _lock(folder, port):
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def free_ports(count):
    """The first of `count` consecutive free ports, held until this process ends."""
    folder = os.path.join(tempfile.gettempdir(), "kelmor-test-ports")
    os.makedirs(folder, exist_ok=True)
    low, high = _ephemeral()
    ranges = [r for r in ((10000, low - count), (high + 1, 65535 - count)) if r[1] > r[0]]
    rng = random.SystemRandom()
    for _ in range(1000):
        lo, hi = rng.choice(ranges)
        base = rng.randrange(lo, hi)
        fds = []
        for port in range(base, base + count):
            fd = _lock(folder, port)
            if fd is None or not _bindable(port):
                if fd is not None:
                    os.close(fd)
                break
            fds.append(fd)
        if len(fds) == count:
            _held.extend(fds)
            return base
        for fd in fds:
            os.close(fd)
    raise RuntimeError(f"no {count} consecutive free ports")


def free_port():
    return free_ports(1)


def _run(count, name, command):
    env = dict(os.environ, **{name: str(free_ports(count))})
    rc = subprocess.run(command, env=env, check=False).returncode
    return 128 - rc if rc < 0 else rc


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[3] == "--":
        sys.exit(_run(int(sys.argv[1]), sys.argv[2], sys.argv[4:]))
    print(free_ports(int(sys.argv[1]) if len(sys.argv) > 1 else 1), flush=True)
    sys.stdin.read()
