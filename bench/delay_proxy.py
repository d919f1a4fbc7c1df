#!/usr/bin/env python3
"""A loopback TCP proxy that puts a far-away link between a client and a server.

  delay_proxy.py --listen PORT --to PORT --delay-ms MS [--port-file FILE]

Every connection costs MS more to open (the handshake's round trip), and every exchange on it MS more:
the first bytes of each request wait MS/2 before they go on, and so do the first bytes of the answer.
Only the first bytes of each turn wait, so the proxy delays but never caps throughput, and
connections are independent: requests on different connections overlap as they would on a real link.
With --listen 0 a free port is taken and written to the port file (or printed).
"""
import argparse
import asyncio
import os
import signal
import sys

CHUNK = 1 << 20


async def pump(reader, writer, turn, side, half):
    # A turn starts when bytes flow the other way than last time: a new request, or its answer.
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            if turn[0] != side:
                turn[0] = side
                await asyncio.sleep(half)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except (OSError, RuntimeError):
            writer.close()


async def serve(client_reader, client_writer, upstream_port, delay):
    try:
        await asyncio.sleep(delay)
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    turn = [None]
    await asyncio.gather(
        pump(client_reader, up_writer, turn, "request", delay / 2),
        pump(up_reader, client_writer, turn, "answer", delay / 2),
    )
    for w in (up_writer, client_writer):
        w.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    # Stopped by its starter: nothing to finish, so no complaints about transfers cut short.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, args.to, delay), "127.0.0.1", args.listen, backlog=1024, limit=CHUNK
    )
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    else:
        print(port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
