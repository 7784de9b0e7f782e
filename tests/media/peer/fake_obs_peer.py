#!/usr/bin/python3
"""A websocket peer on 127.0.0.1:PORT that speaks like OBS 31 / obs-websocket
5.5 without a password and names PATH as its last replay and as the file of
every stopped recording. Requests of the types listed in SILENT (comma
separated, optional) are never answered. Prints "listening" once it
accepts connections, and "saved" once it has answered SaveReplayBuffer.

With ACTIVE_AFTER_MS in its environment, its replay buffer is off until it
has been started and that many milliseconds have passed, as OBS reports
its output active a moment after it accepted the start; without it, the
buffer is always on. RECORD_DIR is the recording folder it reports
(GetRecordDirectory; by default the folder of PATH); with WRITES=1 a save
and a stop of the recording (re)write PATH first, as OBS writes a new file.

Usage: fake_obs_peer.py PORT PATH [SILENT]"""
import asyncio
import json
import os
import sys
import time

import websockets

PORT = int(sys.argv[1])
NAMED = sys.argv[2]
SILENT = set(sys.argv[3].split(",")) if len(sys.argv) > 3 else set()
ACTIVE_AFTER = os.environ.get("ACTIVE_AFTER_MS")
RECORD_DIR = os.environ.get("RECORD_DIR", os.path.dirname(NAMED))
WRITES = os.environ.get("WRITES") == "1"
started_at = None


def buffer_active():
    if ACTIVE_AFTER is None:
        return True
    return started_at is not None and time.monotonic() >= started_at + int(ACTIVE_AFTER) / 1000


def write_named():
    if WRITES:
        with open(NAMED, "wb") as out:
            out.write(b"\x1a\x45\xdf\xa3 a new file of the fake OBS")


async def serve(ws, *_):
    global started_at
    await ws.send(json.dumps({"op": 0, "d": {"obsWebSocketVersion": "5.5.0", "rpcVersion": 1}}))
    saved = False
    async for text in ws:
        message = json.loads(text)
        if message["op"] == 1:
            await ws.send(json.dumps({"op": 2, "d": {"negotiatedRpcVersion": 1}}))
            continue
        d = message["d"]
        kind = d["requestType"]
        if kind in SILENT:
            continue
        data = None
        if kind == "GetVersion":
            data = {"obsVersion": "31.0.0", "obsWebSocketVersion": "5.5.0", "rpcVersion": 1}
        elif kind == "GetReplayBufferStatus":
            data = {"outputActive": buffer_active()}
        elif kind == "StartReplayBuffer":
            started_at = time.monotonic()
        elif kind == "GetLastReplayBufferReplay":
            data = {"savedReplayPath": NAMED if saved else ""}
        elif kind == "SaveReplayBuffer":
            write_named()
            saved = True
        elif kind == "StopRecord":
            write_named()
            data = {"outputPath": NAMED}
        elif kind == "GetRecordDirectory":
            data = {"recordDirectory": RECORD_DIR}
        reply = {"requestType": kind, "requestId": d["requestId"], "requestStatus": {"result": True, "code": 100}}
        if data is not None:
            reply["responseData"] = data
        await ws.send(json.dumps({"op": 7, "d": reply}))
        if kind == "SaveReplayBuffer":
            print("saved", flush=True)


async def main():
    async with websockets.serve(serve, "127.0.0.1", PORT):
        print("listening", flush=True)
        await asyncio.sleep(120)


asyncio.run(main())
