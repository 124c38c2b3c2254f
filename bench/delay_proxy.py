#!/usr/bin/env python3
"""A TCP proxy on loopback that delays every chunk by DELAY seconds in each
direction, in order: a stand-in for a ledger server across a network.

    delay_proxy.py LISTEN_PORT UPSTREAM_UNIX_SOCKET DELAY_SECONDS
"""
import asyncio
import sys


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while data := await reader.read(65536):
            # call_later keeps the order: every chunk waits the same delay.
            loop.call_later(delay, writer.write, data)
    finally:
        loop.call_later(delay, writer.close)


async def main():
    port, upstream, delay = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])

    async def serve(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_unix_connection(upstream)
        await asyncio.gather(pump(client_reader, server_writer, delay),
                             pump(server_reader, client_writer, delay))

    server = await asyncio.start_server(serve, "127.0.0.1", port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
