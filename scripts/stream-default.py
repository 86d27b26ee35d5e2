#!/usr/bin/python3
"""The streaming part of run.sh's embedded default: once audiohost serves its remote page,
stream output 1 of castplug in the first instance is set, through the page's web socket,
to HLS into a folder (AAC-LC 128 kb/s, 48 kHz stereo), unless that output has been set up
before. Prints one line saying where the playlist is and how to play it.

usage: stream-default.py <host:port> <hls folder> <audiohost pid>
"""
import asyncio
import json
import os
import sys
import time

import websockets


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


async def ask(ws, ref, cmd, data):
    await ws.send(json.dumps({"RefId": ref, "Cmd": cmd, "Data": data}))
    while True:
        answer = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if answer.get("RefID") == ref:
            return answer


async def castplug(ws, ref, request):
    answer = await ask(ws, ref, "SendCommand", {"Idx": 0, "Cmd": json.dumps({"castplug": request})})
    if answer.get("Error"):
        raise RuntimeError(answer["Error"])
    return json.loads(answer["Data"])


async def configure(address, folder):
    async with websockets.connect(f"ws://{address}/wsvarno") as ws:
        try:
            return await configure_on(ws, folder)
        finally:
            await ws.close(code=1001, reason="done")


async def configure_on(ws, folder):
    a = await ask(ws, 1, "NewClient", {"Idx": 0})
    if a.get("Error"):
        raise RuntimeError(a["Error"])
    got = await castplug(ws, 2, {"get": {"settings": {"stream": {"0": {"host": "", "protocol": ""}}}}})
    current = got["get"]["settings"]["stream"]["0"]
    if current["host"] and current["host"] != folder:
        return f"stream 1 keeps its own settings ({current['protocol']} to {current['host']})"
    os.makedirs(folder, exist_ok=True)
    stream = {"on": True, "protocol": "HLS_file", "encoder": "AAC", "bitrate": 128,
              "samplerate": "48k", "stereomode": "stereo", "host": folder,
              "mount": "stream1", "fragment_time": 2.0, "fragment_count": 5}
    a = await castplug(ws, 3, {"set": {"settings": {"general": {"on": True},
                                                    "stream": {"0": stream}}}})
    if "OK" not in a:
        raise RuntimeError(json.dumps(a))
    playlist = os.path.join(folder, "stream1.m3u8")
    return f"stream 1 is HLS in {playlist} (play it with: ffplay {playlist})"


def main():
    address, folder, pid = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    end = time.monotonic() + 120
    while alive(pid) and time.monotonic() < end:
        try:
            print("run.sh: " + asyncio.run(configure(address, folder)), file=sys.stderr)
            return 0
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            time.sleep(1)
        except (RuntimeError, KeyError, ValueError) as e:
            print(f"run.sh: stream 1 was not set up: {e}", file=sys.stderr)
            return 1
    return 1


if __name__ == "__main__":
    sys.exit(main())
