#!/usr/bin/env python3
"""Runs the built audiohost as a user would: its options and exit codes, the search for
the processing library, a device on the software test driver whose instance processes
audio, a driver reset request, the remote page and the orderly end.

usage: audiohost_e2e_test.py <audiohost> <kelmor.r7.varno.so> <case>
"""
import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testports import free_ports  # noqa: E402

# A device runs at most this many instances, each with a web server on its own port.
INSTANCE_PORTS = 8

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\w+)\s+(.*)$")


class Run:
    """One audiohost process with its own configuration and state folders."""

    def __init__(self, program, args, cwd=None, env=None, xvfb=False, display=False,
                 home=None):
        # A given home is the caller's (a later run reads what this one stored there).
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="audiohost_e2e_")
        # Ports of its own: the remote server on one the system chooses, the instances'
        # pages on a block that this test holds (a device stores them at its first start).
        self.instance_port = free_ports(INSTANCE_PORTS)
        e = dict(os.environ)
        if not display:
            e.pop("DISPLAY", None)
            e.pop("WAYLAND_DISPLAY", None)
        e.update({
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "HOME": self.home,
            # No update check leaves the machine.
            "KELMOR_UPDATE_INFO_SERVER": "http://127.0.0.1:9/",
            "KELMOR_REMOTE_WEB": "127.0.0.1:0",
            "KELMOR_INSTANCE_PORT": str(self.instance_port),
            # GTK, WebKit and the indicator keep caches that the leak checker reports; the
            # rest of the sanitizer options (a report ends the program) stay as given.
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                    "detect_leaks=0"])),
        })
        e.update(env or {})
        cmd = [program] + args
        if xvfb:
            cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"] + cmd
        self.out = open(os.path.join(self.home, "stderr.log"), "w+")
        self.proc = subprocess.Popen(cmd, cwd=cwd or self.home, env=e, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.xvfb = xvfb

    def text(self):
        with open(self.out.name) as f:
            return f.read()

    def messages(self):
        return [m.group(2) for m in map(LOG_LINE.match, self.text().splitlines()) if m]

    def wait_for(self, pattern, count=1, timeout=60):
        """The match of the count-th log line that matches `pattern`."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [m for m in map(rx.search, self.messages()) if m]
            if len(found) >= count:
                return found[count - 1]
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"no {count}x {pattern!r} in:\n{self.text()}")

    def pid(self):
        """The audiohost process itself (under xvfb-run it is a grandchild)."""
        if not self.xvfb:
            return self.proc.pid
        end = time.monotonic() + 30
        while time.monotonic() < end:
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        stat = f.read()
                except OSError:
                    continue
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                session = int(stat[stat.rindex(")") + 2:].split()[3])
                if name == "audiohost" and session == self.proc.pid:
                    return int(entry)
            time.sleep(0.1)
        raise AssertionError("audiohost not found under xvfb-run")

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def finish(self, timeout=60):
        rc = self.proc.wait(timeout)
        return rc

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


def check(cond, what, run=None):
    if not cond:
        raise AssertionError(what + ("\n" + run.text() if run else ""))


def ends_in_order(run, timeout=60):
    rc = run.finish(timeout)
    msgs = run.messages()
    check(rc == 0, f"exit code {rc}", run)
    check(msgs and msgs[-1] == "End...", "the last log line is not End...", run)


def program_alone(program, library, where_lib):
    """A copy of the program in <tmp>/top/bin with the library at `where_lib`."""
    top = tempfile.mkdtemp(prefix="audiohost_tree_")
    os.makedirs(os.path.join(top, "bin"))
    prog = os.path.join(top, "bin", "audiohost")
    shutil.copy(program, prog)
    if where_lib is not None:
        shutil.copy(library, os.path.join(top, where_lib, "kelmor.r7.varno.so"))
    return top, prog


# --- cases ---------------------------------------------------------------------------

def case_help(program, library):
    r = Run(program, ["-h", "-e", "no such device", "-v"])
    try:
        check(r.finish(30) == 0, "-h does not end with 0", r)
        t = r.text()
        check(t.startswith("Usage: audiohost"), "no usage", r)
        for h in ["Device to use", "Start application minimize", "Disable tray icon",
                  "Start as admin", "Show help", "Be more verbose",
                  # the devices, the environment the program reads, the reset signal
                  "\n  JACK\n", "\n  Software Test Driver\n", "KELMOR_REMOTE_WEB=",
                  "KELMOR_ALLOWED_HOSTS=", "KELMOR_INSTANCE_PORT=", "JACK_DEFAULT_SERVER=",
                  "KELMOR_UPDATE_INFO_SERVER=", "SIGUSR1 ", "SIGTERM"]:
            check(h in t, f"usage without {h!r}", r)
        check(not r.messages(), "something was logged before the usage", r)
    finally:
        r.close()


def case_unknown_option(program, library):
    r = Run(program, ["--no-such-option"])
    try:
        check(r.finish(30) == 1, "an unknown option does not end with 1", r)
        check("--no-such-option" in r.text() and "Usage: audiohost" in r.text(),
              "no message and usage", r)
    finally:
        r.close()


def case_unknown_device(program, library):
    # A device name that is not one (the case counts): a warning that lists the devices,
    # once, and the program runs without a device.
    for name in ("jack", "Sofware Test Driver"):
        r = Run(program, ["-t", "-v", "-e", name])
        try:
            r.wait_for(r"^Remote web server on|^Start Web Server HTTP running at")
            want = (f'Device "{name}" not found; the devices are: "JACK", '
                    '"Software Test Driver"')
            r.wait_for("^" + re.escape(want) + "$")
            r.signal(signal.SIGTERM)
            ends_in_order(r)
            lines = [l for l in r.text().splitlines() if want in l]
            check(len(lines) == 1 and " WARN " in lines[0], f"not one WARN line: {lines}", r)
        finally:
            r.close()


def case_missing_library(program, library):
    top, prog = program_alone(program, library, None)
    try:
        r = Run(prog, ["-t"], cwd=top)
        try:
            check(r.finish(30) == 1, "a missing library does not end with 1", r)
            check(any(m.startswith("Failed to load kelmor.r7.varno: ") for m in r.messages()),
                  "no 'Failed to load kelmor.r7.varno: ...'", r)
        finally:
            r.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)


def case_library_in_parent(program, library):
    top, prog = program_alone(program, library, ".")
    try:
        r = Run(prog, ["-t", "-vvv"], cwd=os.path.join(top, "bin"))
        try:
            r.wait_for(r"^Start Web Server HTTP running at 127\.0\.0\.1:\d+$")
            msgs = r.messages()
            bindir = os.path.realpath(os.path.join(top, "bin"))
            check(f"Search DLL in {bindir}" in msgs, "program's directory not searched", r)
            check(f"Search DLL in {os.path.dirname(bindir)}" in msgs, "parent not searched", r)
            check("DLL found" not in msgs, "DLL found logged for a parent's library", r)
            r.signal(signal.SIGTERM)
            ends_in_order(r)
        finally:
            r.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)


async def meters(port):
    """The input meters of instance 0, asked twice through the remote page's socket."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/wsvarno") as ws:
        async def ask(ref, cmd, data):
            await ws.send(json.dumps({"RefID": ref, "Cmd": cmd, "Data": data}))
            while True:
                a = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if a.get("RefID") == ref:
                    return a
        a = await ask(1, "NewClient", {"Idx": 0})
        assert a["Error"] == "", a
        out = []
        for ref in (2, 3):
            a = await ask(ref, "SendCommand", {"Idx": 0, "Cmd": '{"get":{"meters":null}}'})
            assert a["Error"] == "", a
            out.append(json.loads(a["Data"])["get"]["meters"])
            await asyncio.sleep(0.3)
        return out


def check_processing(run, port):
    m = asyncio.run(meters(port))
    for one in m:
        # The test tone of amplitude 0.25 reads -12 dB on the input meters.
        check(all(-13.0 < v < -11.0 for v in one["input"]), f"input meters {one}", run)
        check(all(v > -60.0 for v in one["output"]), f"output meters {one}", run)


def case_device(program, library):
    r = Run(program, ["-t", "-v", "-e", "Software Test Driver"])
    try:
        port = int(r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$").group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=20) as page:
            check(page.status == 200, "remote page status", r)
            body = page.read().decode()
            check("KELMOR" in body, "remote page content", r)
        check_processing(r, port)
        # The first instance's page is on the port this test gave it.
        with urllib.request.urlopen(f"http://127.0.0.1:{r.instance_port}/", timeout=20) as page:
            check(page.status == 200, "instance page status", r)

        # A reset request of the driver stops the device and opens it again.
        r.signal(signal.SIGUSR1)
        r.wait_for(r"^ASIO reset request$")
        port = int(r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$", count=2).group(1))
        check_processing(r, port)

        r.signal(signal.SIGTERM)
        ends_in_order(r)
    finally:
        r.close()


def case_retrying_device_ends(program, library):
    # JACK without a server: the start fails and is retried every second.
    server = "kelmor-e2e-none"
    r = Run(program, ["-t", "-vvv", "-e", "JACK"], env={"JACK_NO_START_SERVER": "1",
                                                    "JACK_DEFAULT_SERVER": server})
    try:
        r.wait_for(r"^Start Web Server HTTP running at")
        # Each attempt to reach the server is logged at VERB3: three are the first start
        # and two retries.
        r.wait_for(f'^JACK server "{server}": connecting$', count=3, timeout=20)
        r.signal(signal.SIGTERM)
        t0 = time.monotonic()
        ends_in_order(r, timeout=30)
        check(time.monotonic() - t0 < 10, "the retry wait did not end promptly", r)
        # The same error is logged once however often the start is retried.
        lines = [l for l in r.text().splitlines() if " ERROR " in l]
        check(lines, "the failing start was not logged", r)
        check(len(lines) == len(set(l[24:] for l in lines)), "an error was logged twice", r)
        check(r.text().count(f'(can not connect to the JACK server "{server}" (status ') == 1,
              "the start error does not name the server once", r)
        # libjack's own messages reach the log, naming the server: one line per attempt,
        # a warning the first time and VERB when it repeats; none on the bare stream.
        attempts = [m for m in r.messages() if m == f'JACK server "{server}": connecting']
        said = [m for m in map(LOG_LINE.match, r.text().splitlines())
                if m and m.group(2).startswith(f'JACK server "{server}": ')
                and m.group(2) != f'JACK server "{server}": connecting']
        check(len(said) == len(attempts) and all("jack server is not running" in m.group(2)
                                                 for m in said),
              f"{len(said)} libjack lines for {len(attempts)} attempts", r)
        check([m.group(1) for m in said] == ["WARN"] + ["VERB"] * (len(said) - 1),
              "libjack's repeated lines are not VERB", r)
        raw = [l for l in r.text().splitlines()
               if not LOG_LINE.match(l) and any(t in l for t in (
                   "Cannot connect to server", "jack server is not running", "JackShm"))]
        check(not raw, "libjack wrote to the standard error stream:\n" + "\n".join(raw), r)
    finally:
        r.close()


def wait_for_jack(proc, name, env):
    """True once the JACK server `name` (the process `proc`) takes clients. jack_wait gives up
    within a second ("Cannot open wait client") while another server starts beside this one,
    so it is asked again as long as the server lives; a server that never comes up ends it."""
    end = time.monotonic() + 60
    while time.monotonic() < end and proc.poll() is None:
        if subprocess.run(["jack_wait", "-s", name, "-w", "-t", "5"], env=env,
                          capture_output=True).returncode == 0:
            return True
    return False


class JackServer:
    """A JACK dummy server of its own name, stopped and started again by its pid."""

    def __init__(self):
        self.name = f"kelmor-e2e-{os.getpid()}-{time.monotonic_ns() % 100000}"
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.name, JACK_NO_START_SERVER="1")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["jackd", "-n", self.name, "-d", "dummy", "-r", "48000",
                                      "-p", "256"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=self.env)
        if not wait_for_jack(self.proc, self.name, self.env):
            self.stop()
            check(False, "the JACK server did not start")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


def case_jack_restart(program, library):
    # A station on JACK whose server stops and starts again: the same device opens again,
    # and its start at login stays.
    jack = JackServer()
    r = None
    try:
        jack.start()
        home = tempfile.mkdtemp(prefix="audiohost_e2e_")
        entry = os.path.join(home, "config", "autostart", "KELMOR_R7_ZQ_Asio_Mode_JACK.desktop")
        os.makedirs(os.path.dirname(entry))
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=KELMOR R7.ZQ (Asio Mode)\n"
                    f"Exec={program} -m -e JACK\n")
        r = Run(program, ["-t", "-v", "-e", "JACK"], env={"JACK_DEFAULT_SERVER": jack.name},
                home=home)
        r.own_home = True
        r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$", timeout=60)
        for n in (1, 2):
            jack.stop()
            r.wait_for(r"^ASIO reset request$", count=n, timeout=30)
            jack.start()
            m = r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$", count=n + 1,
                           timeout=60)
            check(os.path.exists(entry), "the start-at-login entry was removed", r)
        check(not any("start at login is removed" in x for x in r.messages()),
              "a lost server was taken for another device", r)
        check_running(r, int(m.group(1)))
        r.signal(signal.SIGTERM)
        ends_in_order(r)
        check(os.path.exists(entry), "the start-at-login entry was removed at the end", r)
    finally:
        if r is not None:
            r.close()
        jack.stop()


def check_running(run, port):
    """The device's first instance answers through the remote page's socket."""
    async def ask():
        async with websockets.connect(f"ws://127.0.0.1:{port}/wsvarno") as ws:
            await ws.send(json.dumps({"RefID": 1, "Cmd": "NewClient", "Data": {"Idx": 0}}))
            while True:
                a = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if a.get("RefID") == 1:
                    return a
    a = asyncio.run(ask())
    check(a.get("Error") == "", f"NewClient: {a}", run)


def case_second_copy(program, library):
    # A second copy on the same configuration folder ends with 1 and names the first; the
    # first runs on.
    first = Run(program, ["-t", "-v", "-e", "Software Test Driver"])
    try:
        port = int(first.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$").group(1))
        second = Run(program, ["-t", "-v", "-e", "Software Test Driver"], home=first.home)
        try:
            check(second.finish(30) == 1, "the second copy did not end with 1", second)
            folder = os.path.join(first.home, "config", "KELMOR", "R7.ZQ QOR")
            want = f"the configuration folder {folder} is in use by process {first.pid()}"
            check(any(m.startswith(want) for m in second.messages()),
                  f"no {want!r}", second)
            check(not any(m.startswith("Remote web server") for m in second.messages()),
                  "the second copy started its device", second)
        finally:
            second.close()
        check(first.proc.poll() is None, "the first copy ended", first)
        check_running(first, port)
        first.signal(signal.SIGTERM)
        ends_in_order(first)
    finally:
        first.close()


async def ask_instance(port, requests):
    """The answers to (Cmd, Data) requests on the remote page's socket, after NewClient."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/wsvarno") as ws:
        out = []
        for ref, (cmd, data) in enumerate([("NewClient", {"Idx": 0})] + requests, start=1):
            await ws.send(json.dumps({"RefID": ref, "Cmd": cmd, "Data": data}))
            while True:
                a = json.loads(await asyncio.wait_for(ws.recv(), 20))
                if a.get("RefID") == ref:
                    out.append(a)
                    break
        return out[1:]


def case_full_disk(program, library):
    # The configuration folder on a small disk of its own (tmpfs, in a mount namespace of
    # this test).
    if os.environ.get("KELMOR_E2E_MOUNT_NS") != "1":
        rc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                             os.path.abspath(__file__), program, library, "full_disk"],
                            env=dict(os.environ, KELMOR_E2E_MOUNT_NS="1")).returncode
        check(rc == 0, f"the full-disk case ended with {rc}")
        return
    home = tempfile.mkdtemp(prefix="audiohost_e2e_")
    config = os.path.join(home, "config")
    os.makedirs(config)
    # Two pages: the device's first instance key is made, its values are not written.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", config], check=True)
    try:
        # A first start that can not write the device's configuration ends with 1, after a
        # few lines, instead of repeating them every second.
        r = Run(program, ["-t", "-v", "-e", "Software Test Driver"], home=home)
        try:
            check(r.finish(30) == 1, "the first start on a full disk did not end with 1", r)
            lines = [m for m in map(LOG_LINE.match, r.text().splitlines()) if m]
            check(any(m.group(1) == "FATAL" and m.group(2).endswith(
                "the device's configuration can not be written; the program ends")
                for m in lines), "no FATAL line", r)
            errors = [m for m in lines if m.group(1) == "ERROR"]
            check(len(errors) <= 10, f"{len(errors)} ERROR lines", r)
        finally:
            r.close()
        slot = os.path.join(config, "KELMOR", "registry", "SOFTWARE", "KELMOR", "R7.ZQ.asio",
                            "devices", "Software Test Driver", "INSTANCE#0001")
        check(os.path.isdir(slot) and not os.path.exists(os.path.join(slot, ".values")),
              "the full disk did not leave the first instance without its port")

        # Room again: what the full disk lost is written, the instance's page among it.
        subprocess.run(["mount", "-o", "remount,size=8m", config], check=True)
        r = Run(program, ["-t", "-v", "-e", "Software Test Driver"], home=home)
        try:
            port = int(r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$").group(1))
            check(any(m == f"Instance 1: no web port was stored; it takes {r.instance_port}"
                      for m in r.messages()), "the missing port was not written", r)
            with urllib.request.urlopen(f"http://127.0.0.1:{r.instance_port}/", timeout=20) as p:
                check(p.status == 200, "instance page status", r)

            # The disk full while running: a name change and a command that changes the
            # state answer that the state is not saved.
            filler = os.path.join(config, "filler")
            with open(filler, "wb") as f:
                try:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
                except OSError:
                    pass
            set_name = '{"set":{"processorname":"Studio C"}}'
            named, sent = asyncio.run(ask_instance(port, [
                ("SetProcessorName", {"Idx": 0, "Name": "Studio B"}),
                ("SendCommand", {"Idx": 0, "Cmd": set_name})]))
            for a in (named, sent):
                check("instance 1: the state is not saved" in a.get("Error", ""),
                      f"a failed save answered {a}", r)
            check(sent.get("Data"), f"the command's own answer is missing: {sent}", r)
            os.remove(filler)
            named, = asyncio.run(ask_instance(port, [
                ("SetProcessorName", {"Idx": 0, "Name": "Studio D"})]))
            check(named.get("Error") == "", f"the save after the disk had room: {named}", r)
            r.signal(signal.SIGTERM)
            ends_in_order(r)
        finally:
            r.close()
    finally:
        subprocess.run(["umount", config])
        shutil.rmtree(home, ignore_errors=True)


def case_window(program, library):
    r = Run(program, ["-t", "-v", "-e", "Software Test Driver"], xvfb=True)
    try:
        # The device starts only once the page in the window has reported it is ready.
        m = r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$", timeout=90)
        check("no display" not in r.text(), "ran without the window", r)
        check_processing(r, int(m.group(1)))
        r.signal(signal.SIGTERM)
        ends_in_order(r)
    finally:
        r.close()


def case_window_reset(program, library):
    # The reset signal while the window (and its page's script engine) runs: the device is
    # opened again and the program lives on.
    r = Run(program, ["-t", "-v", "-e", "Software Test Driver"], xvfb=True)
    try:
        r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$", timeout=90)
        check("no display" not in r.text(), "ran without the window", r)
        for n in (1, 2):
            r.signal(signal.SIGUSR1)
            r.wait_for(r"^ASIO reset request$", count=n)
            m = r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$", count=n + 1)
            check(r.proc.poll() is None, "the reset signal ended the program", r)
        check_processing(r, int(m.group(1)))
        r.signal(signal.SIGTERM)
        ends_in_order(r)
    finally:
        r.close()


def case_window_ends_before_ready(program, library):
    r = Run(program, ["-t", "-v", "-e", "Software Test Driver"], xvfb=True)
    try:
        r.wait_for(r"^Start Web Server HTTP running at", timeout=90)
        r.signal(signal.SIGTERM)
        ends_in_order(r, timeout=30)
    finally:
        r.close()


def case_installed(program, library):
    # cmake --install of this build: the program finds the library beside itself.
    build = os.environ["KELMOR_E2E_BUILD_DIR"]
    prefix = tempfile.mkdtemp(prefix="audiohost_install_")
    try:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        prog = os.path.join(prefix, "bin", "audiohost")
        check(os.path.exists(os.path.join(prefix, "bin", "kelmor.r7.varno.so")), "no library")
        # The plug-in library lies beside the program in the build and in the install.
        for folder in (os.path.dirname(program), os.path.join(prefix, "bin")):
            check(os.path.exists(os.path.join(folder, "castplug.so")), f"no plug-in in {folder}")
        r = Run(prog, ["-t", "-vvv"], cwd="/")
        try:
            local = r.wait_for(r"^Start Web Server HTTP running at (\S+)").group(1)
            check("DLL found" in r.messages(), "the library beside the program was not found", r)
            with urllib.request.urlopen(f"http://{local}/", timeout=10) as page:
                html = page.read().decode()
            about = re.search(r'class="km-about-list km-about-plugins">(.*?)</table>', html)
            check(about is not None and "<td>Tarvel.ZQ</td>" in about.group(1),
                  "the About dialog does not list the plug-in", r)
            r.signal(signal.SIGTERM)
            ends_in_order(r)
        finally:
            r.close()
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def close_window(run):
    """Asks the program's window to close, as its close box does."""
    closer = os.environ["KELMOR_E2E_X11_CLOSE"]
    out = subprocess.run([closer, "KELMOR"], capture_output=True, text=True)
    check(out.returncode == 0, f"no window to close: {out.stdout}{out.stderr}", run)


def case_window_close(program, library):
    # Runs inside a virtual display (DISPLAY is set by xvfb-run around this script).
    r = Run(program, ["-t", "-v", "-e", "Software Test Driver"], display=True)
    try:
        r.wait_for(r"^Remote web server on", timeout=90)
        close_window(r)
        ends_in_order(r, timeout=30)
    finally:
        r.close()
    # Without a session bus there is no tray host and so no tray: nothing could show a
    # hidden window again, so the close ends the program without -t too.
    env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/kelmor-e2e-bus"}
    r = Run(program, ["-v", "-e", "Software Test Driver"], display=True, env=env)
    try:
        r.wait_for(r"^Remote web server on", timeout=90)
        check(any(m.startswith("No tray icon: no session bus") for m in r.messages()),
              "a tray without a session bus", r)
        close_window(r)
        ends_in_order(r, timeout=30)
    finally:
        r.close()
    # A session bus without a tray host: no tray either, said at the start.
    r = Run(program, ["-v", "-e", "Software Test Driver"], display=True)
    try:
        r.wait_for(r"^Remote web server on", timeout=90)
        check(any(m.startswith("No tray icon: no tray host on the session bus") and
                  m.endswith("closing the window ends the program") for m in r.messages()),
              "a tray without a tray host", r)
        close_window(r)
        ends_in_order(r, timeout=30)
    finally:
        r.close()
    # With a tray host on the session bus the tray is there: the close only hides the
    # window and the program goes on.
    host = TrayHost()
    try:
        r = Run(program, ["-v", "-e", "Software Test Driver"], display=True)
        try:
            r.wait_for(r"^Remote web server on", timeout=90)
            check(not any(m.startswith("No tray icon") for m in r.messages()), "no tray", r)
            close_window(r)
            time.sleep(2)
            check(r.proc.poll() is None, "closing the window ended the program despite the tray",
                  r)
            r.signal(signal.SIGTERM)
            ends_in_order(r)
        finally:
            r.close()
    finally:
        host.close()


class TrayHost:
    """Owns the tray host's name (org.kde.StatusNotifierWatcher) on the session bus."""

    SCRIPT = ("import sys\n"
              "from gi.repository import Gio, GLib\n"
              "Gio.bus_own_name(Gio.BusType.SESSION, 'org.kde.StatusNotifierWatcher', 0, None,\n"
              "                 lambda *a: print('owned', flush=True),\n"
              "                 lambda *a: sys.exit(1))\n"
              "GLib.MainLoop().run()\n")

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", self.SCRIPT], stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        check(line.strip() == "owned", f"the tray host's name was not owned: {line!r}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def case_quiet_run(program, library):
    """The embedded default as run.sh starts it (-v, the software test driver, castplug's
    stream 1 set to HLS in a folder by scripts/stream-default.py) logs no warning and no
    error from its start to its end, shows no Error, and only a few INFO lines once the
    stream runs.
    KELMOR_QUIET_SECONDS sets how long it streams (by hand: 60)."""
    seconds = float(os.environ.get("KELMOR_QUIET_SECONDS", "8"))
    r = Run(program, ["-v", "-e", "Software Test Driver"])
    helper = None
    try:
        address = r.wait_for(r"^Remote web server on (127\.0\.0\.1:\d+)$", timeout=90).group(1)
        folder = os.path.join(r.home, "hls")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                              "stream-default.py")
        helper = subprocess.run([sys.executable, script, address, folder, str(r.pid())],
                                capture_output=True, text=True, timeout=120)
        check(helper.returncode == 0 and "stream 1 is HLS" in helper.stderr,
              "stream 1 was not set up: " + helper.stderr, r)
        r.wait_for(r"Stream 1: Status changed to Running$", timeout=60)
        started = len(r.messages())
        time.sleep(seconds)
        check(os.path.exists(os.path.join(folder, "stream1.m3u8")), "no playlist", r)
        steady = r.messages()[started:]
        r.signal(signal.SIGTERM)
        ends_in_order(r)
        # Every line of the program is a log line (the window's "no display" too).
        stray = [l for l in r.text().splitlines() if not LOG_LINE.match(l)]
        check(not stray, "lines outside the log format:\n" + "\n".join(stray), r)
        lines = [m for m in map(LOG_LINE.match, r.text().splitlines()) if m]
        check(any(m.group(1) == "INFO" and m.group(2) ==
                  "window: no display, running without a window" for m in lines),
              "no log line for the missing display", r)
        loud = [m.group(0) for m in lines if m.group(1) in ("WARN", "ERROR", "FATAL")]
        check(not loud, "warnings or errors:\n" + "\n".join(loud), r)
        check(not any("Status changed to Error" in m.group(2) for m in lines), "Error shown", r)
        info = [m.group(0) for m in lines[started:started + len(steady)] if m.group(1) == "INFO"]
        check(len(info) <= 3, "INFO lines while streaming:\n" + "\n".join(info), r)
    finally:
        r.close()


def main():
    program, library, case = sys.argv[1], sys.argv[2], sys.argv[3]
    globals()["case_" + case](program, library)
    print(f"{case}: ok")


if __name__ == "__main__":
    main()
