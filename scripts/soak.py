#!/usr/bin/env python3
"""The fault soak of audiohost with castplug streaming six outputs to local servers.

Runs for the given minutes while the servers are killed and started again one at a time,
the software test driver asks for resets, JSON clients poll "change" at 50 Hz each, and
audiohost is killed with SIGKILL once and started again. Writes report.txt and
report.json into the output folder and ends non-zero when a setting was lost across the
kill, an output whose server was not touched stalled, or the run itself failed. The
buffer-switch times come from the software test driver: each audiohost process writes
its histogram to switch-times-<n>.json in the output folder.

usage: soak.py <audiohost> <minutes> <output folder> [packet loss note]
"""
import asyncio
import json
import math
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from castplug_stream_e2e_test import (  # noqa: E402
    Icecast, Socket, free_port, start_audiohost, stop_process)

FRAGMENT = 2.0
POLL = 0.25
HAMMER_CLIENTS = 2
HAMMER_HZ = 50


def now():
    return time.monotonic()


class Srt:
    """srt-live-transmit listening on a free UDP port, writing what it takes to a file."""

    def __init__(self, folder):
        self.port = free_port()
        self.file = os.path.join(folder, "srt.ts")
        self.proc = None
        self.start()

    def start(self):
        out = open(self.file, "ab")
        self.proc = subprocess.Popen(
            ["srt-live-transmit", "-q", f"srt://127.0.0.1:{self.port}?mode=listener",
             "file://con"], stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        out.close()
        # The listener is up within moments of the start; a caller may connect meanwhile.
        self.ready_at = now()
        time.sleep(0.5)

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()


class Ftp:
    """vsftpd on a free port: anonymous uploads go into up/ below its own root."""

    def __init__(self, folder):
        self.dir = os.path.join(folder, "ftp")
        self.root = os.path.join(self.dir, "root")
        self.up = os.path.join(self.root, "up")
        os.makedirs(self.up, exist_ok=True)
        os.makedirs(os.path.join(self.dir, "empty"), exist_ok=True)
        for d in (self.dir, self.root):
            os.chmod(d, 0o755)
        # The anonymous user is "ftp"; the root itself must not be writable by it.
        ftp = pwd.getpwnam("ftp")
        os.chown(self.up, ftp.pw_uid, ftp.pw_gid)
        self.port = free_port()
        # The soak has a network namespace of its own: the ten ports above are free too.
        pasv = self.port + 1
        self.config = os.path.join(self.dir, "vsftpd.conf")
        with open(self.config, "w") as f:
            f.write(f"listen=YES\nlisten_address=127.0.0.1\nlisten_port={self.port}\n"
                    "background=NO\nanonymous_enable=YES\nno_anon_password=YES\n"
                    f"anon_root={self.root}\nwrite_enable=YES\nanon_upload_enable=YES\n"
                    "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                    "anon_umask=022\nlocal_enable=NO\npasv_enable=YES\n"
                    f"pasv_address=127.0.0.1\npasv_min_port={pasv}\n"
                    f"pasv_max_port={pasv + 9}\n"
                    f"secure_chroot_dir={os.path.join(self.dir, 'empty')}\n"
                    "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n")
        os.chmod(self.config, 0o600)
        self.proc = None
        self.start()

    def start(self):
        program = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
        self.proc = subprocess.Popen([program, self.config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        end = now() + 10
        while now() < end and not listening(self.port):
            time.sleep(0.05)
        self.ready_at = now()

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()


def listening(port):
    import socket
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


class IcecastServer:
    def __init__(self, name):
        self.name = name
        self.server = Icecast()

    @property
    def port(self):
        return self.server.port

    def start(self):
        self.server.start()
        self.ready_at = now()

    def stop(self):
        self.server.stop()

    def close(self):
        self.server.close()


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Soak:
    def __init__(self, program, minutes, out, loss_note):
        self.program = program
        self.seconds = minutes * 60.0
        self.out = out
        self.loss_note = loss_note
        self.home = os.path.join(out, "home")
        os.makedirs(self.home, exist_ok=True)
        # The HLS folder of output 4, and vsftpd's upload folder, which output 5 fills.
        self.hls = [os.path.join(out, "hls_a"), os.path.join(out, "ftp", "root", "up")]
        os.makedirs(self.hls[0], exist_ok=True)
        self.env = {"KELMOR_REMOTE_WEB": "127.0.0.1:0"}
        self.switch_files = []
        self.log = open(os.path.join(out, "events.log"), "a", buffering=1)
        self.servers = {}
        # Output index -> the server it depends on (None: a local folder).
        self.depends = {0: "icecast-a", 1: "icecast-b", 2: "srt", 3: None, 4: "ftp",
                        5: "icecast-a"}
        self.run = None
        self.port = None
        # Per output: list of (start, end, state) spans outside Running, and the windows
        # in which the output is excused because its own server, the driver or audiohost
        # was down.
        self.states = [None] * 6
        self.left_running = [[] for _ in range(6)]
        self.excused = [[] for _ in range(6)]
        self.reset_windows = []
        self.reconnects = {i: [] for i in range(6)}
        self.reconnect_failures = []
        self.hls_seen = [{} for _ in self.hls]
        self.hls_stalls = [[] for _ in self.hls]
        self.hls_last_new = [None for _ in self.hls]
        self.srt_stalls = []
        self.rss = []
        self.hammer_count = 0
        self.hammer_errors = 0
        self.hammer_latency = []
        self.failures = []
        self.settings_diff = None
        self.monitoring = False
        self.t0 = now()

    def note(self, text):
        line = f"{time.strftime('%H:%M:%S')} +{now() - self.t0:7.1f}s {text}"
        print(line, flush=True)
        self.log.write(line + "\n")

    # --- servers and audiohost -------------------------------------------------------

    def start_servers(self):
        self.servers["icecast-a"] = IcecastServer("icecast-a")
        self.servers["icecast-b"] = IcecastServer("icecast-b")
        self.servers["srt"] = Srt(self.out)
        self.servers["ftp"] = Ftp(self.out)

    def stream_settings(self):
        a, b, srt = self.servers["icecast-a"], self.servers["icecast-b"], self.servers["srt"]
        ice = {"user": "source", "samplerate": "48k", "host": "127.0.0.1"}
        streams = {
            "0": dict(ice, on=True, protocol="IceCast2x", encoder="MP3", bitrate=128,
                      port=a.port, mount="/soak.mp3", password=a.server.password, name="soak"),
            "1": dict(ice, on=True, protocol="IceCast2x", encoder="Opus", bitrate=96,
                      port=b.port, mount="/soak.opus", password=b.server.password,
                      name="soak"),
            "2": {"on": True, "protocol": "SRT_MPEGTS", "encoder": "AAC", "bitrate": 128,
                  "samplerate": "48k", "host": "127.0.0.1", "port": srt.port},
            "3": {"on": True, "protocol": "HLS_file", "encoder": "AAC", "bitrate": 128,
                  "samplerate": "48k", "host": self.hls[0], "mount": "live",
                  "fragment_time": FRAGMENT, "fragment_count": 5},
            "4": {"on": True, "protocol": "HLS_ftp", "encoder": "AAC", "bitrate": 64,
                  "samplerate": "48k", "host": "127.0.0.1",
                  "port": self.servers["ftp"].port, "mount": "up/live",
                  "user": "anonymous", "password": "soak",
                  "fragment_time": FRAGMENT, "fragment_count": 5},
            "5": dict(ice, on=True, protocol="IceCast2x", encoder="Vorbis", bitrate=96,
                      port=a.port, mount="/soak.ogg", password=a.server.password,
                      name="soak"),
        }
        return streams

    def start_audiohost(self):
        # Each process writes the software test driver's buffer-switch times to a file of
        # its own: a process killed with SIGKILL leaves the counts of its last rewrite.
        self.switch_files.append(os.path.join(
            self.out, f"switch-times-{len(self.switch_files) + 1}.json"))
        env = dict(self.env, KELMOR_SOFTDRIVER_SWITCH_TIMES=self.switch_files[-1])
        self.run, self.port = start_audiohost(self.program, "Software Test Driver", self.home,
                                              env)
        self.note(f"audiohost pid {self.run.pid()} web socket port {self.port}")

    # --- monitors ----------------------------------------------------------------------

    def excused_at(self, i, t):
        return any(s <= t and (e is None or t <= e) for s, e in self.excused[i])

    async def watch_states(self):
        async with Socket(self.port) as sock:
            while self.monitoring:
                try:
                    states = await sock.states()
                except Exception as e:  # noqa: BLE001 - audiohost may be going away
                    if self.monitoring:
                        self.note(f"state poll failed: {e!r}")
                        self.failures.append(f"state poll failed: {e!r}")
                    return
                t = now()
                for i, s in enumerate(states):
                    prev = self.states[i]
                    if s != prev:
                        self.note(f"output {i + 1}: {prev} -> {s}")
                        spans = self.left_running[i]
                        if s == "Running":
                            if spans and spans[-1][1] is None:
                                spans[-1][1] = t
                        elif spans and spans[-1][1] is None:
                            spans[-1][2] += " -> " + s
                        else:
                            spans.append([t, None, s])
                    self.states[i] = s
                await asyncio.sleep(POLL)

    async def watch_hls(self):
        srt_file = self.servers["srt"].file
        srt_size, srt_grew = -1, None
        while self.monitoring:
            t = now()
            try:
                size = os.path.getsize(srt_file)
            except OSError:
                size = -1
            if size != srt_size:
                if srt_grew is not None and t - srt_grew > 2 * FRAGMENT + POLL:
                    self.srt_stalls.append((srt_grew, t))
                    self.note(f"SRT receiver: no bytes for {t - srt_grew:.1f} s")
                srt_size, srt_grew = size, t
            for k, d in enumerate(self.hls):
                try:
                    names = {n for n in os.listdir(d) if n.endswith(".ts")}
                except OSError:
                    names = set()
                new = names - set(self.hls_seen[k])
                for n in new:
                    self.hls_seen[k][n] = t
                if new:
                    last = self.hls_last_new[k]
                    if last is not None and t - last > 2 * FRAGMENT + POLL:
                        self.hls_stalls[k].append((last, t))
                        self.note(f"HLS folder {k + 1}: no new segment for {t - last:.1f} s")
                    self.hls_last_new[k] = t
                # Forget names that the playlist's window has dropped.
                for n in list(self.hls_seen[k]):
                    if n not in names and t - self.hls_seen[k][n] > 60:
                        del self.hls_seen[k][n]
            await asyncio.sleep(POLL)

    async def hammer(self, n):
        period = 1.0 / HAMMER_HZ
        async with Socket(self.port) as sock:
            nxt = now()
            while self.monitoring:
                start = now()
                try:
                    a = await sock.castplug({"change": None})
                    if "change" not in a:
                        self.hammer_errors += 1
                except Exception as e:  # noqa: BLE001
                    if self.monitoring:
                        self.hammer_errors += 1
                        self.note(f"hammer {n}: {e!r}")
                    return
                self.hammer_count += 1
                self.hammer_latency.append(now() - start)
                nxt += period
                await asyncio.sleep(max(0.0, nxt - now()))

    async def sample_rss(self):
        while self.monitoring:
            v = rss_kib(self.run.pid())
            if v is not None:
                self.rss.append((round(now() - self.t0, 1), self.run.pid(), v))
            for _ in range(int(60 / POLL)):
                if not self.monitoring:
                    return
                await asyncio.sleep(POLL)

    def start_monitors(self):
        self.monitoring = True
        self.states = [None] * 6
        return [asyncio.create_task(c) for c in
                [self.watch_states(), self.watch_hls(), self.sample_rss()] +
                [self.hammer(n) for n in range(HAMMER_CLIENTS)]]

    async def stop_monitors(self, tasks):
        self.monitoring = False
        for t in tasks:
            try:
                await asyncio.wait_for(t, 30)
            except Exception as e:  # noqa: BLE001
                self.note(f"monitor ended with {e!r}")

    # --- faults ------------------------------------------------------------------------

    async def wait_running(self, outputs, timeout):
        end = now() + timeout
        done = {}
        while now() < end and len(done) < len(outputs):
            for i in outputs:
                if i not in done and self.states[i] == "Running":
                    done[i] = now()
            await asyncio.sleep(POLL / 2)
        return done

    async def restart_server(self, name):
        outputs = [i for i, s in self.depends.items() if s == name]
        server = self.servers[name]
        t = now()
        for i in outputs:
            self.excused[i].append([t, None])
        self.note(f"stopping {name} (outputs {[i + 1 for i in outputs]})")
        await asyncio.to_thread(server.stop)
        await asyncio.sleep(5)
        await asyncio.to_thread(server.start)
        started = server.ready_at
        self.note(f"{name} started again")
        # The state may still read Running from before the server went away.
        await asyncio.sleep(POLL * 2)
        done = await self.wait_running(outputs, 120)
        for i in outputs:
            if i in done:
                back = max(0.0, done[i] - started)
                self.reconnects[i].append(back)
                self.note(f"output {i + 1} back in {back:.2f} s")
            else:
                self.reconnect_failures.append((name, i))
                self.note(f"output {i + 1} did not reconnect to {name} within 120 s")
        # The HLS monitors and the states settle a little after the server is back.
        end = now() + 2
        for i in outputs:
            self.excused[i][-1][1] = end

    async def driver_reset(self, tasks):
        t = now()
        for i in range(6):
            self.excused[i].append([t, None])
        # The reset restarts the device and with it the remote web server, on a new port:
        # the clients end with it and connect again afterwards.
        await self.stop_monitors(tasks)
        self.note("driver reset (SIGUSR1)")
        count = sum(m.startswith("Remote web server on") for m in self.run.messages())
        self.run.signal(signal.SIGUSR1)
        m = await asyncio.to_thread(self.run.wait_for,
                                    r"^Remote web server on 127\.0\.0\.1:(\d+)$", count + 1, 60)
        self.port = int(m.group(1))
        tasks = self.start_monitors()
        done = await self.wait_running(range(6), 60)
        back = max(done.values()) - t if len(done) == 6 else None
        self.reset_windows.append((t, now(), back))
        end = now() + 2 * FRAGMENT
        for i in range(6):
            self.excused[i][-1][1] = end
        self.hls_last_new = [None for _ in self.hls]
        self.note(f"driver reset: web socket port {self.port}, {len(done)} of 6 outputs "
                  f"Running after {back if back is None else round(back, 2)} s")
        if back is None:
            self.failures.append(f"outputs not Running after a driver reset: {self.states}")
        return tasks

    async def read_settings(self):
        async with Socket(self.port) as sock:
            a = await sock.castplug({"get": {"settings": None}})
            return a["get"]["settings"]

    async def kill9(self, tasks):
        t = now()
        for i in range(6):
            self.excused[i].append([t, None])
        # A change made shortly before the kill must survive it too.
        async with Socket(self.port) as sock:
            a = await sock.castplug({"set": {"settings": {"stream": {
                "5": {"name": f"soak {int(time.time())}"}}}}})
            if a != {"OK": {"command": "set"}}:
                self.failures.append(f"set before the kill answered {a}")
        await asyncio.sleep(2)
        before = await self.read_settings()
        await self.stop_monitors(tasks)
        pid = self.run.pid()
        self.note(f"kill -9 of audiohost pid {pid}")
        os.kill(pid, signal.SIGKILL)
        self.run.proc.wait(30)
        self.run.out.close()
        os.replace(self.run.out.name, os.path.join(self.out, f"audiohost-{pid}.log"))
        await asyncio.to_thread(self.start_audiohost)
        after = await self.read_settings()
        self.settings_diff = diff(before, after)
        with open(os.path.join(self.out, "settings-across-kill.json"), "w") as f:
            json.dump({"before": masked(before), "after": masked(after)}, f, indent=1)
        self.note("settings after the restart: " +
                  ("the same" if not self.settings_diff else f"{len(self.settings_diff)} differ"))
        tasks = self.start_monitors()
        done = await self.wait_running(range(6), 120)
        end = now() + 2 * FRAGMENT
        for i in range(6):
            self.excused[i][-1][1] = end
        self.hls_last_new = [None for _ in self.hls]
        self.note(f"after the restart {len(done)} of 6 outputs Running")
        return tasks

    # --- the run -----------------------------------------------------------------------

    async def main(self):
        async with Socket(self.port) as sock:
            a = await sock.castplug({"set": {"settings": {"general": {"on": True},
                                                         "stream": self.stream_settings()}}})
            if a != {"OK": {"command": "set"}}:
                raise AssertionError(f"set answered {a}")
        tasks = self.start_monitors()
        done = await self.wait_running(range(6), 90)
        if len(done) < 6:
            raise AssertionError(f"outputs not Running at the start: {self.states}")
        self.note("all six outputs Running")
        # Every output is excused before this (its first connection).
        for i in range(6):
            self.excused[i].append([self.t0, now() + 2 * FRAGMENT])
        self.hls_last_new = [None for _ in self.hls]
        interval = 45.0 if self.seconds <= 900 else 120.0
        rotation = ["icecast-a", "srt", "driver", "icecast-b", "ftp"]
        killed = False
        start = now()
        step = turn = 0
        while now() - start < self.seconds - 20:
            target = start + (step + 1) * interval
            while now() < target and now() - start < self.seconds - 20:
                await asyncio.sleep(POLL)
            if now() - start >= self.seconds - 20:
                break
            if not killed and now() - start >= self.seconds / 2:
                tasks = await self.kill9(tasks)
                killed = True
            else:
                what = rotation[turn % len(rotation)]
                turn += 1
                if what == "driver":
                    tasks = await self.driver_reset(tasks)
                else:
                    await self.restart_server(what)
            step += 1
            if self.run.proc.poll() is not None:
                raise AssertionError(f"audiohost ended with {self.run.proc.returncode}")
        if not killed:
            tasks = await self.kill9(tasks)
        await asyncio.sleep(10)
        v = rss_kib(self.run.pid())
        if v is not None:
            self.rss.append((round(now() - self.t0, 1), self.run.pid(), v))
        await self.stop_monitors(tasks)

    def report(self):
        end = now()
        stalls = []
        for i in range(6):
            for s, e, state in self.left_running[i]:
                e_ = e if e is not None else end
                if not (self.excused_at(i, s) and self.excused_at(i, e_)):
                    stalls.append({"output": i + 1, "state": state,
                                   "at_s": round(s - self.t0, 1),
                                   "seconds": round(e_ - s, 2)})
        hls_outputs = {0: 3, 1: 4}
        for k, spans in enumerate(self.hls_stalls):
            i = hls_outputs[k]
            for s, e in spans:
                if not (self.excused_at(i, s) or self.excused_at(i, e)):
                    stalls.append({"output": i + 1, "state": "no new HLS segment",
                                   "at_s": round(s - self.t0, 1),
                                   "seconds": round(e - s, 2)})
        for s, e in self.srt_stalls:
            if not (self.excused_at(2, s) or self.excused_at(2, e)):
                stalls.append({"output": 3, "state": "no bytes at the SRT receiver",
                               "at_s": round(s - self.t0, 1), "seconds": round(e - s, 2)})
        reconnect = {}
        for i, times in self.reconnects.items():
            if times:
                reconnect[str(i + 1)] = {
                    "server": self.depends[i], "restarts": len(times),
                    "p50_s": round(percentile(times, 50), 3),
                    "p99_s": round(percentile(times, 99), 3), "max_s": round(max(times), 3)}
        runs = {}
        for t, pid, v in self.rss:
            runs.setdefault(pid, []).append((t, v))
        # The first sample is taken as the outputs start; the second, a minute later, is
        # past the encoders' and buffers' warm-up.
        memory = [{"pid": pid, "first_kib": s[0][1], "last_kib": s[-1][1],
                   "growth_kib": s[-1][1] - s[0][1],
                   "growth_after_first_minute_kib": s[-1][1] - s[min(1, len(s) - 1)][1],
                   "minutes": round((s[-1][0] - s[0][0]) / 60, 1)} for pid, s in runs.items()]
        resets = [round(b, 2) for _, _, b in self.reset_windows if b is not None]
        switch = switch_times(self.switch_files)
        checked = self.settings_diff is not None
        lost = bool(self.settings_diff)
        result = {
            "minutes": round((end - self.t0) / 60, 1),
            "outputs": {str(i + 1): f"{v} ({self.depends[i] or 'local folder'})"
                        for i, v in enumerate(
                            ["Icecast MP3", "Icecast Opus", "SRT/MPEG-TS AAC", "HLS folder A",
                             "HLS over FTP to vsftpd", "Icecast Vorbis"])},
            "reconnect": reconnect,
            "reconnect_failures": [{"server": s, "output": i + 1}
                                   for s, i in self.reconnect_failures],
            "stalls_of_unaffected_outputs": stalls,
            "driver_resets": {"count": len(self.reset_windows),
                              "all_running_again_s": resets},
            "change_clients": {"clients": HAMMER_CLIENTS, "hz_each": HAMMER_HZ,
                               "requests": self.hammer_count, "errors": self.hammer_errors,
                               "p99_ms": round(1000 * (percentile(self.hammer_latency, 99)
                                                       or 0), 2)},
            "switch_time_p999": switch,
            "packet_loss": self.loss_note,
            "memory_rss": memory,
            "rss_samples": self.rss,
            "state_lost_across_kill9": lost if checked else "not checked",
            "settings_differences": self.settings_diff,
            "failures": self.failures,
        }
        ok = (checked and not lost and not stalls and not self.reconnect_failures and
              not self.failures)
        result["ok"] = ok
        with open(os.path.join(self.out, "report.json"), "w") as f:
            json.dump(result, f, indent=2)
        lines = [f"soak of {result['minutes']} minutes: {'OK' if ok else 'FAILED'}"]
        for k, v in result["outputs"].items():
            lines.append(f"  output {k}: {v}")
        lines.append("reconnect times after a server restart (server serving -> Running):")
        for k, v in reconnect.items():
            lines.append(f"  output {k} ({v['server']}): {v['restarts']} restarts, "
                         f"p50 {v['p50_s']:.2f} s, p99 {v['p99_s']:.2f} s, "
                         f"max {v['max_s']:.2f} s")
        for f_ in result["reconnect_failures"]:
            lines.append(f"  output {f_['output']} did not reconnect to {f_['server']}")
        lines.append(f"stalls of unaffected outputs: {len(stalls)}")
        for s in stalls:
            lines.append(f"  output {s['output']} {s['state']} at +{s['at_s']} s "
                         f"for {s['seconds']} s")
        lines.append(f"driver resets: {len(self.reset_windows)}, all outputs Running again "
                     f"after {resets} s")
        c = result["change_clients"]
        lines.append(f"\"change\" clients: {c['clients']} at {c['hz_each']} Hz, "
                     f"{c['requests']} requests, {c['errors']} errors, p99 {c['p99_ms']} ms")
        if isinstance(switch, dict):
            lines.append(f"buffer switch p99.9: {switch['p999_ms']:.3f} ms (p50 "
                         f"{switch['p50_ms']:.3f} ms, p99 {switch['p99_ms']:.3f} ms, max "
                         f"{switch['max_ms']:.3f} ms; {switch['switches']} switches of "
                         f"{switch['processes']} audiohost processes, timed by the software "
                         "test driver)")
        else:
            lines.append(f"buffer switch p99.9: {switch}")
        lines.append(f"packet loss: {self.loss_note}")
        for m in memory:
            lines.append(f"memory (RSS) of audiohost pid {m['pid']}: {m['first_kib']} KiB -> "
                         f"{m['last_kib']} KiB ({m['growth_kib']:+d} KiB over "
                         f"{m['minutes']} min, {m['growth_after_first_minute_kib']:+d} KiB "
                         "after the first minute)")
        if not checked:
            lines.append("state lost across kill -9: not checked (the run ended before)")
        else:
            lines.append("state lost across kill -9: " +
                         ("yes: " + ", ".join(self.settings_diff) if lost
                          else "no (all castplug settings the same)"))
        for f_ in self.failures:
            lines.append(f"failure: {f_}")
        text = "\n".join(lines) + "\n"
        with open(os.path.join(self.out, "report.txt"), "w") as f:
            f.write(text)
        print(text, flush=True)
        return ok


def switch_times(files):
    """The buffer-switch times of every audiohost process, merged: quantiles in ms, or a
    text saying why there are none."""
    counts, overflow, total, max_us, width, read, missing = {}, 0, 0, 0.0, None, [], []
    for name in files:
        try:
            with open(name) as f:
                doc = json.load(f)
        except (OSError, ValueError):
            missing.append(os.path.basename(name))
            continue
        if width is not None and doc["bucket_us"] != width:
            return f"the switch-time files differ in bucket width ({files})"
        width = doc["bucket_us"]
        for start, n in doc["counts"]:
            counts[start] = counts.get(start, 0) + n
        overflow += doc["overflow"]
        total += doc["total"]
        max_us = max(max_us, doc["max_us"])
        read.append(os.path.basename(name))
    if not total:
        return "no switch times: no audiohost process wrote its file"

    def quantile_us(q):
        # The upper edge of the bucket that holds the switch of rank ceil(q * total), as
        # the driver's own quantile; in the overflow, the longest switch.
        rank = max(1, math.ceil(q * total))
        seen = 0
        for start in sorted(counts):
            seen += counts[start]
            if seen >= rank:
                return start + width
        return max_us

    return {"p50_ms": quantile_us(0.5) / 1000, "p99_ms": quantile_us(0.99) / 1000,
            "p999_ms": quantile_us(0.999) / 1000, "max_ms": max_us / 1000,
            "switches": total, "overflow": overflow, "bucket_us": width,
            "processes": len(read), "files": read, "unreadable_files": missing}


def masked(v, key=""):
    if isinstance(v, dict):
        return {k: masked(x, k) for k, x in v.items()}
    if isinstance(v, list):
        return [masked(x) for x in v]
    if ("password" in key or "passphrase" in key) and v:
        return "***"
    return v


def diff(a, b, path=""):
    """The paths whose values differ; the values of secrets are not named."""
    if isinstance(a, dict) and isinstance(b, dict):
        out = []
        for k in sorted(set(a) | set(b)):
            out += diff(a.get(k), b.get(k), f"{path}/{k}")
        return out
    if a == b:
        return []
    if "password" in path or "passphrase" in path:
        return [path]
    return [f"{path}: {a!r} -> {b!r}"]


def main():
    program, minutes, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    loss_note = sys.argv[4] if len(sys.argv) > 4 else "not applied"
    os.makedirs(out, exist_ok=True)
    # Servers' generated configurations go below the output folder.
    tempfile.tempdir = tempfile.mkdtemp(prefix="servers_", dir=out)
    # icecast2 started by root changes to its own user, which must reach its folder.
    os.chmod(out, 0o755)
    os.chmod(tempfile.tempdir, 0o755)

    def on_signal(sig, _frame):
        raise KeyboardInterrupt(f"signal {sig}")

    signal.signal(signal.SIGTERM, on_signal)
    soak = Soak(program, minutes, out, loss_note)
    ok = False
    try:
        soak.start_servers()
        soak.start_audiohost()
        asyncio.run(soak.main())
    except BaseException as e:  # noqa: BLE001 - the report is written in any case
        soak.failures.append(repr(e)[:2000])
        soak.note(f"run failed: {e!r}"[:2000])
    finally:
        soak.monitoring = False
        if soak.run is not None:
            if soak.run.proc.poll() is None:
                soak.run.signal(signal.SIGTERM)
                try:
                    soak.run.proc.wait(30)
                except subprocess.TimeoutExpired:
                    pass
            soak.run.close()
            shutil.copy(soak.run.out.name, os.path.join(out, "audiohost.log"))
        for s in soak.servers.values():
            s.close()
        ok = soak.report()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
