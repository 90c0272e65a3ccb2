#!/usr/bin/env python3
"""Opens many keep-alive connections and leaves them idle.

Each connection sends one request and reads its whole answer first, so the
server holds it as a live keep-alive connection rather than one still waiting
for a request. Prints "ready N" once all are open, holds them for --hold
seconds or until SIGTERM, then prints "open N closed M" (M: connections the
server closed meanwhile) and exits.

    idle_conns.py --port P --count 10000 --hold 30 [--path /nothing]
"""
import argparse
import asyncio
import signal
import sys


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)


async def open_one(args, gate, conns):
    async with gate:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
        writer.write(f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n\r\n".encode())
        await writer.drain()
        await read_answer(reader)
        conns.append((reader, writer))


async def closed_by_peer(reader):
    # An idle keep-alive connection has nothing to read: EOF means closed.
    await reader.read(1)
    return True


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--hold", type=float, default=30)
    p.add_argument("--path", default="/nothing")
    p.add_argument("--parallel", type=int, default=256, help="connections being opened at once")
    args = p.parse_args()

    conns = []
    gate = asyncio.Semaphore(args.parallel)
    results = await asyncio.gather(*(open_one(args, gate, conns) for _ in range(args.count)),
                                   return_exceptions=True)
    failed = [r for r in results if isinstance(r, BaseException)]
    if failed:
        print(f"failed {len(failed)} of {args.count}: {failed[0]!r}", flush=True)
    print(f"ready {len(conns)}", flush=True)

    watchers = [asyncio.ensure_future(closed_by_peer(r)) for r, _ in conns]
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), args.hold)
    except asyncio.TimeoutError:
        pass
    closed = sum(1 for t in watchers if t.done())
    for t in watchers:
        t.cancel()
    print(f"open {len(conns) - closed} closed {closed}", flush=True)
    for _, w in conns:
        w.transport.abort()
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
