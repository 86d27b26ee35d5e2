#!/usr/bin/env python3
"""Drives the /wsvarno socket of a running remote server the way the network page does."""
import asyncio
import json
import subprocess
import sys

import websockets


async def ask(ws, req):
    await ws.send(json.dumps(req))
    return json.loads(await ws.recv())


async def run(port):
    url = f"ws://127.0.0.1:{port}/wsvarno"
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, want {want!r}")

    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"RefID": 5, "Cmd": "Nope", "Data": None}))
        raw = await ws.recv()
        check("refused before login", raw, '{"RefID":5,"Cmd":"Nope","Data":null,"Error":"login required"}')
        a = await ask(ws, {"RefID": 7, "Cmd": "GetAllParameters", "Data": None})
        check("parameters", a["Data"]["Parameters"], {"ShowStats": False})
        check("parameters error", a["Error"], "")
        a = await ask(ws, {"RefID": 8, "Cmd": "SetProcessorName", "Data": {"Idx": 0, "Name": "x"}})
        check("login required", a["Error"], "login required")
        a = await ask(ws, {"RefID": 9, "Cmd": "SendCommand", "Data": {"Idx": 0, "Cmd": '{"get":{}}'}})
        check("read-only poll", (a["RefID"], a["Error"]), (9, ""))
        a = await ask(ws, {"RefID": 10, "Cmd": "CheckAdmin", "Data": "pw"})
        check("login", a["Error"], "")
        a = await ask(ws, {"RefID": 11, "Cmd": "SetProcessorName", "Data": {"Idx": 0, "Name": "x"}})
        check("after login", (a["RefID"], a["Error"]), (11, ""))
        await ws.send(json.dumps({"refid": 6, "Cmd": "Nope", "Data": None}))
        raw = await ws.recv()
        check("member order", raw, '{"RefID":6,"Cmd":"Nope","Data":null,"Error":"command not found"}')
        a = await ask(ws, {"RefID": 12, "Cmd": "", "Data": None})
        check("missing cmd", a["Error"], "Invalid JSON: data missing cmd")
    try:
        async with websockets.connect(url, origin="http://evil.example") as ws:
            failures.append("foreign origin accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        check("origin status", e.status_code, 403)
    async with websockets.connect(url) as ws:
        await ws.send("not json")
        try:
            await asyncio.wait_for(ws.recv(), 5)
            failures.append("answer to malformed message")
        except websockets.exceptions.ConnectionClosed:
            pass
    return failures


def main():
    server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        failures = asyncio.run(run(port))
    finally:
        server.stdin.close()
        server.wait(timeout=20)
    for f in failures:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
