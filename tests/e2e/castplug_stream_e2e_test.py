#!/usr/bin/env python3
"""The whole road of a stream: audiohost runs the processing library, which hosts castplug;
castplug is set through the remote page's web socket to stream to a local Icecast server
and to HLS in a folder, and the streams are checked from outside: ffprobe sees the Icecast
mount and decodes the playlist, the tone on the stream has the level of the library's
output meter, metadata set through the host reaches the mount, a stopped and restarted
Icecast shows in the stream's status, and the settings survive a restart of audiohost.

usage: castplug_stream_e2e_test.py <audiohost> <software|jack>
"""
import asyncio
import json
import math
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audiohost_e2e_test import Run, check, ends_in_order, wait_for_jack  # noqa: E402

import websockets  # noqa: E402


from testports import free_port  # noqa: E402


def stop_process(proc):
    """Stops a process this test started, by its pid: SIGTERM, then SIGKILL after 10 s."""
    if proc is not None and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def wait_until(what, probe, timeout=30, interval=0.3):
    """The first true value of probe() within the timeout."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Icecast:
    """icecast2 on a free port with a generated configuration in its own folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="e2e_icecast_")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.password = secrets.token_hex(12)
        log = os.path.join(self.dir, "log")
        os.makedirs(log)
        root = os.geteuid() == 0
        if root:
            # icecast2 refuses to run as root: it changes to its own user.
            shutil.chown(log, "icecast2", "icecast")
        owner = ("<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
                 if root else "")
        self.config = os.path.join(self.dir, "icecast.xml")
        with open(self.config, "w") as f:
            f.write(
                "<icecast><limits><sources>4</sources><burst-size>65536</burst-size></limits>"
                f"<authentication><source-password>{self.password}</source-password>"
                f"<admin-user>admin</admin-user><admin-password>{secrets.token_hex(12)}"
                "</admin-password></authentication><hostname>127.0.0.1</hostname>"
                f"<listen-socket><port>{self.port}</port><bind-address>127.0.0.1</bind-address>"
                "</listen-socket><paths><basedir>/usr/share/icecast2</basedir>"
                f"<logdir>{log}</logdir><webroot>/usr/share/icecast2/web</webroot>"
                "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
                "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
                f"<loglevel>3</loglevel></logging><security><chroot>0</chroot>{owner}"
                "</security></icecast>\n")
        os.chmod(self.config, 0o644)
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["icecast2", "-c", self.config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_until("icecast2 to serve", self.status, timeout=20)

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def status(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status-json.xsl",
                                        timeout=3) as page:
                return json.loads(page.read().decode("utf-8", "replace"))
        except (OSError, ValueError):
            return None

    def source(self, mount):
        st = self.status()
        if not st:
            return None
        sources = st.get("icestats", {}).get("source", [])
        if isinstance(sources, dict):
            sources = [sources]
        for s in sources:
            if s.get("listenurl", "").endswith(mount):
                return s
        return None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Jack:
    """A JACK dummy server of its own name with a 1 kHz tone client at amplitude 0.25."""

    def __init__(self):
        self.name = "kelmor-e2e-" + secrets.token_hex(4)
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.name, JACK_NO_START_SERVER="1")
        self.server = subprocess.Popen(["jackd", "-n", self.name, "-d", "dummy", "-r", "48000",
                                        "-p", "256"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=self.env)
        self.tone = None
        if not wait_for_jack(self.server, self.name, self.env):
            self.close()
            check(False, "the JACK server did not start")
        # One beat a second lasting nearly the whole second: an almost steady tone.
        self.tone = subprocess.Popen(["jack_metro", "-n", "tone", "-f", "1000", "-A", "0.25",
                                      "-D", "990", "-a", "1", "-d", "1", "-b", "60"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.env)

    def ports(self):
        out = subprocess.run(["jack_lsp"], env=self.env, capture_output=True, text=True)
        return out.stdout.split()

    def connect_tone(self):
        ports = wait_until("the tone and audiohost's ports",
                           lambda: (lambda p: p if "kelmor:in_1" in p and
                                    any(x.startswith("tone:") for x in p) else None)(self.ports()))
        tone = next(x for x in ports if x.startswith("tone:"))
        for dest in ("kelmor:in_1", "kelmor:in_2"):
            subprocess.run(["jack_connect", tone, dest], env=self.env, check=True)

    def close(self):
        for p in (self.tone, self.server):
            stop_process(p)


class Socket:
    """The remote page's web socket, with one JSON client of instance 0."""

    def __init__(self, port):
        self.port = port
        self.ref = 0

    async def __aenter__(self):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/wsvarno")
        a = await self.ask("NewClient", {"Idx": 0})
        assert a["Error"] == "", a
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def ask(self, cmd, data):
        self.ref += 1
        ref = self.ref
        await self.ws.send(json.dumps({"RefId": ref, "Cmd": cmd, "Data": data}))
        while True:
            a = json.loads(await asyncio.wait_for(self.ws.recv(), 20))
            if a.get("RefID") == ref:
                return a

    async def send(self, request):
        a = await self.ask("SendCommand", {"Idx": 0, "Cmd": json.dumps(request)})
        assert a["Error"] == "", a
        return json.loads(a["Data"])

    async def castplug(self, request):
        return await self.send({"castplug": request})

    async def states(self):
        a = await self.castplug({"get": {"vu": {"settings": {"stream": null_streams()}}}})
        s = a["get"]["vu"]["settings"]["stream"]
        return [s[str(i)]["status"] for i in range(6)]

    async def wait_state(self, index, accept, timeout=40):
        end = time.monotonic() + timeout
        seen = []
        while time.monotonic() < end:
            state = (await self.states())[index]
            if not seen or seen[-1] != state:
                seen.append(state)
            if accept(state):
                return seen
            await asyncio.sleep(0.3)
        raise AssertionError(f"stream {index + 1} states {seen}")


def null_streams():
    return {str(i): {"status": ""} for i in range(6)}


def decoded_level_db(url, run, seconds=3):
    """Level in dBFS of the tone on a few seconds of the stream, decoded by ffmpeg: the
    median of the peaks of its 10 ms blocks. The JACK tone is a beat a second with a short
    gap; a lossy codec overshoots at each onset by up to 1.5 dB, by where the onset falls in
    its frame, and the meter does not see that overshoot, so the steady tone is compared,
    not the highest sample. A live HTTP mount is first recorded to a file (curl), so that
    the decoder reads a plain file."""
    source = url
    if url.startswith("http://"):
        source = os.path.join(os.path.dirname(run.out.name), "mount.mp3")
        subprocess.run(["curl", "-s", "-m", str(seconds + 3), "-o", source, url],
                       stdin=subprocess.DEVNULL, timeout=30)
        check(os.path.getsize(source) > 16000 * seconds // 2, f"too little recorded from {url}",
              run)
    try:
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", source, "-t",
                              str(seconds), "-f", "f32le", "-ac", "2", "-ar", "48000", "-"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=40)
    except subprocess.TimeoutExpired as e:
        check(False, f"ffmpeg did not end decoding {url}: {(e.stderr or b'').decode()[-2000:]}",
              run)
    check(out.returncode == 0, f"ffmpeg could not decode {url}: {out.stderr.decode()}", run)
    samples = struct.unpack(f"<{len(out.stdout) // 4}f", out.stdout[:len(out.stdout) // 4 * 4])
    # The first half second holds the decoder's start.
    block = 2 * 480
    peaks = sorted(max(abs(v) for v in samples[i:i + block])
                   for i in range(48000, len(samples) - block + 1, block))
    level = peaks[len(peaks) // 2] if peaks else 0.0
    return 20 * math.log10(level) if level > 0 else -120.0


def ffprobe(target):
    out = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "json", target],
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, f"ffprobe failed on {target}: {out.stderr}")
    return json.loads(out.stdout)["streams"]


async def configure(sock, icecast, hls):
    answer = await sock.castplug({"set": {"settings": {
        "general": {"on": True},
        "stream": {
            "0": {"on": True, "protocol": "HLS_file", "encoder": "AAC", "bitrate": 128,
                  "samplerate": "48k", "host": hls, "mount": "live", "fragment_time": 1.0,
                  "fragment_count": 5},
            "1": {"on": True, "protocol": "IceCast2x", "encoder": "MP3", "bitrate": 128,
                  "samplerate": "48k", "host": "127.0.0.1", "port": icecast.port,
                  "mount": "/e2e.mp3", "user": "source", "password": icecast.password,
                  "name": "e2e"}}}}})
    check(answer == {"OK": {"command": "set"}}, f"set answered {answer}")


async def output_meter_db(sock):
    levels = []
    for _ in range(5):
        m = (await sock.send({"get": {"meters": None}}))["get"]["meters"]
        levels.append(max(m["output"]))
        await asyncio.sleep(0.2)
    return max(levels)


def start_audiohost(program, device, home, env):
    r = Run(program, ["-t", "-v", "-e", device], home=home, env=env)
    port = int(r.wait_for(r"^Remote web server on 127\.0\.0\.1:(\d+)$", timeout=90).group(1))
    r.wait_for(r"plug-in castplug hosted at OUTPUT")
    return r, port


async def first_run(r, port, icecast, hls, jack):
    async with Socket(port) as sock:
        await configure(sock, icecast, hls)
        await sock.wait_state(0, lambda s: s == "Running")
        await sock.wait_state(1, lambda s: s == "Running")

        # Icecast: the mount is there and carries MP3 at 48 kHz stereo.
        mount = f"http://127.0.0.1:{icecast.port}/e2e.mp3"
        wait_until("the Icecast mount", lambda: icecast.source("/e2e.mp3"))
        streams = ffprobe(mount)
        check(streams and streams[0]["codec_name"] == "mp3" and
              streams[0]["channels"] == 2 and streams[0]["sample_rate"] == "48000",
              f"Icecast stream {streams}", r)

        # HLS: the playlist decodes as AAC.
        playlist = os.path.join(hls, "live.m3u8")
        wait_until("three HLS segments",
                   lambda: len([f for f in os.listdir(hls) if f.endswith(".ts")]) >= 3)
        streams = ffprobe(playlist)
        check(streams and streams[0]["codec_name"] == "aac" and streams[0]["channels"] == 2,
              f"HLS stream {streams}", r)
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", playlist, "-t", "4", "-f", "null", "-"],
                             capture_output=True, text=True, timeout=60)
        check(out.returncode == 0 and not out.stderr.strip(),
              f"the playlist does not decode: {out.stderr}", r)

        # The tone on the stream has the level of the library's output meter.
        meter = await output_meter_db(sock)
        check(-20.0 < meter < -1.0, f"output meter {meter} dB", r)
        for url in (mount, playlist):
            level = decoded_level_db(url, r)
            print(f"{url}: {level:.2f} dB on the stream, {meter:.2f} dB on the output meter")
            check(abs(level - meter) <= 1.0,
                  f"stream level {level:.2f} dB against the output meter {meter:.2f} dB ({url})",
                  r)

        # Metadata set through the host reaches the mount.
        answer = await sock.send({"metadata": {"artist": "Kelmor E2E", "title": "Tone 1 kHz"}})
        check(answer == {"OK": {"command": "metadata"}}, f"metadata answered {answer}", r)
        wait_until("the title on the mount",
                   lambda: "Tone 1 kHz" in str((icecast.source("/e2e.mp3") or {}).get("title")))

        # The server goes away and comes back: the state leaves Running and returns to it.
        icecast.stop()
        gone = await sock.wait_state(1, lambda s: s != "Running")
        icecast.start()
        back = await sock.wait_state(1, lambda s: s == "Running", timeout=60)
        check(gone[-1] != "Running" and back[-1] == "Running", f"states {gone} {back}", r)
        wait_until("the mount again", lambda: icecast.source("/e2e.mp3"))


async def second_run(r, port, icecast, hls):
    async with Socket(port) as sock:
        got = await sock.castplug({"get": {"settings": {"stream": {
            "0": {"protocol": "", "host": "", "mount": ""},
            "1": {"protocol": "", "host": "", "port": 0, "mount": "", "on": False}}}}})
        s = got["get"]["settings"]["stream"]
        check(s["0"] == {"protocol": "HLS file", "host": hls, "mount": "live"}, f"stream 1 {s}", r)
        check(s["1"] == {"protocol": "IceCast 2.x", "host": "127.0.0.1", "port": icecast.port,
                         "mount": "/e2e.mp3", "on": True}, f"stream 2 {s}", r)
        await sock.wait_state(1, lambda st: st == "Running")
        wait_until("the mount after the restart", lambda: icecast.source("/e2e.mp3"))


def main():
    program, driver = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="castplug_e2e_")
    hls = os.path.join(home, "hls")
    os.makedirs(hls)
    icecast = jack = r = None
    try:
        icecast = Icecast()
        env = {"KELMOR_REMOTE_WEB": "127.0.0.1:0"}
        device = "Software Test Driver"
        if driver == "jack":
            jack = Jack()
            env.update(JACK_DEFAULT_SERVER=jack.name, JACK_NO_START_SERVER="1")
            device = "JACK"
        r, port = start_audiohost(program, device, home, env)
        if jack:
            jack.connect_tone()
        asyncio.run(first_run(r, port, icecast, hls, jack))
        r.signal(signal.SIGTERM)
        ends_in_order(r)
        r.close()

        r, port = start_audiohost(program, device, home, env)
        if jack:
            jack.connect_tone()
        asyncio.run(second_run(r, port, icecast, hls))
        r.signal(signal.SIGTERM)
        ends_in_order(r)
        print(f"castplug stream ({driver}): ok")
    finally:
        if r is not None:
            r.close()
        for peer in (jack, icecast):
            if peer is not None:
                peer.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
