#!/usr/bin/python3
"""An AI provider stand-in that speaks only HTTP/2 over TLS on 127.0.0.1.

Run with Debian's python3 (hypercorn and h2 from python3-hypercorn):
    h2_provider.py CERT KEY RECORD
Prints "listening PORT" once it accepts connections. Every request is
appended to RECORD as one JSON line (method, path, HTTP version, headers,
body) before its answer starts. The answer streams the request body's
"text" as text/event-stream, "piece" bytes at a time, each piece its own
DATA frame after a short pause.
"""

import asyncio
import json
import socket
import sys

from hypercorn.asyncio import serve
from hypercorn.config import Config

CERT, KEY, RECORD = sys.argv[1:4]


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    with open(RECORD, "a", encoding="utf-8") as record:
        record.write(json.dumps({
            "method": scope["method"],
            "path": scope["raw_path"].decode() + ("?" + scope["query_string"].decode()
                                                  if scope["query_string"] else ""),
            "version": scope["http_version"],
            "headers": [[k.decode(), v.decode()] for k, v in scope["headers"]],
            "body": body.decode("utf-8", "replace"),
        }) + "\n")
    try:
        asked = json.loads(body or b"{}")
    except ValueError:
        asked = {}
    text = asked.get("text", "").encode()
    piece = max(1, int(asked.get("piece", 16)))
    await send({"type": "http.response.start", "status": int(asked.get("status", 200)),
                "headers": [(b"content-type", b"text/event-stream")]})
    for at in range(0, len(text), piece):
        await send({"type": "http.response.body", "body": text[at:at + piece],
                    "more_body": True})
        await asyncio.sleep(0.002)
    await send({"type": "http.response.body", "body": b"", "more_body": False})


async def never():
    await asyncio.Event().wait()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.set_inheritable(True)
    config = Config()
    config.bind = ["fd://%d" % listener.fileno()]
    config.certfile = CERT
    config.keyfile = KEY
    # HTTP/2 only: a client that cannot negotiate it gets no answer.
    config.alpn_protocols = ["h2"]
    config.accesslog = None
    config.errorlog = None
    print("listening %d" % listener.getsockname()[1], flush=True)
    # No shutdown trigger of its own: SIGTERM ends the process at once
    # instead of waiting for the client's pooled connection to close.
    asyncio.run(serve(app, config, shutdown_trigger=never))


main()
