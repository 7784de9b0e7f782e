#!/usr/bin/python3
"""A websocket peer on 127.0.0.1:PORT that speaks like OBS 31 / obs-websocket
5.5 without a password and names PATH as its last replay and as the file of
every stopped recording. Requests of the types listed in SILENT (comma
separated, optional) are never answered. Prints "listening" once it
accepts connections, and "saved" each time it has answered SaveReplayBuffer.

Its environment may change how it behaves:
  RECORD_DIR         the recording folder it reports (GetRecordDirectory);
                     without it, the folder of PATH
  WRITES=1           a save and a stop of the recording (re)write PATH first,
                     as OBS writes a new file
  REPORT_AFTER_MS    the first save's file is there and named as the last
                     replay only that many milliseconds after the save, as
                     OBS writes it at the next keyframe (a second or two)
  ACTIVE_AFTER_MS    its replay buffer is off until it has been started and
                     that many milliseconds have passed, as OBS reports its
                     output active a moment after it accepted the start;
                     without it, the buffer is on from the start
  STOP_MS            a stopped replay buffer stays active that many
                     milliseconds, as OBS's does; a start meanwhile is
                     refused as OBS refuses it (500, OutputRunning)
  SILENT_AFTER_SAVE  request types (comma separated) it no longer answers
                     once it has answered a save, as an OBS that stalls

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
RECORD_DIR = os.environ.get("RECORD_DIR", os.path.dirname(NAMED))
WRITES = os.environ.get("WRITES") == "1"
ACTIVE_AFTER = int(os.environ.get("ACTIVE_AFTER_MS", "-1"))
STOP_MS = int(os.environ.get("STOP_MS", "0"))
SILENT_AFTER_SAVE = set(filter(None, os.environ.get("SILENT_AFTER_SAVE", "").split(",")))
REPORT_AFTER = int(os.environ.get("REPORT_AFTER_MS", "0"))

# The replay buffer: on from `on_since` (None: never started) until `off_since`.
on_since = float("-inf") if ACTIVE_AFTER < 0 else None
off_since = None
saves = 0
reported_at = None  # when the first save's file is there
written = False


def buffer_active():
    now = time.monotonic()
    if off_since is not None and now >= off_since:
        return False
    return on_since is not None and now >= on_since


def replay_reported():
    global written
    if reported_at is None or time.monotonic() < reported_at:
        return False
    if not written:
        write_named()
        written = True
    return True


def write_named():
    if WRITES:
        with open(NAMED, "wb") as out:
            out.write(b"\x1a\x45\xdf\xa3 a new file of the fake OBS")


async def serve(ws, *_):
    global on_since, off_since, saves, reported_at
    await ws.send(json.dumps({"op": 0, "d": {"obsWebSocketVersion": "5.5.0", "rpcVersion": 1}}))
    async for text in ws:
        message = json.loads(text)
        if message["op"] == 1:
            await ws.send(json.dumps({"op": 2, "d": {"negotiatedRpcVersion": 1}}))
            continue
        d = message["d"]
        kind = d["requestType"]
        if kind in SILENT or (saves > 0 and kind in SILENT_AFTER_SAVE):
            continue
        data = None
        code = 100
        if kind == "GetVersion":
            data = {"obsVersion": "31.0.0", "obsWebSocketVersion": "5.5.0", "rpcVersion": 1}
        elif kind == "GetReplayBufferStatus":
            data = {"outputActive": buffer_active()}
        elif kind == "StartReplayBuffer":
            if buffer_active():
                code = 500
            else:
                on_since = time.monotonic() + max(ACTIVE_AFTER, 0) / 1000
                off_since = None
        elif kind == "StopReplayBuffer":
            if buffer_active():
                off_since = time.monotonic() + STOP_MS / 1000
            else:
                code = 501
        elif kind == "GetLastReplayBufferReplay":
            data = {"savedReplayPath": NAMED if replay_reported() else ""}
        elif kind == "SaveReplayBuffer":
            if reported_at is None:
                reported_at = time.monotonic() + REPORT_AFTER / 1000
            saves += 1
        elif kind == "StopRecord":
            write_named()
            data = {"outputPath": NAMED}
        elif kind == "GetRecordDirectory":
            data = {"recordDirectory": RECORD_DIR}
        status = {"result": code == 100, "code": code}
        reply = {"requestType": kind, "requestId": d["requestId"], "requestStatus": status}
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
