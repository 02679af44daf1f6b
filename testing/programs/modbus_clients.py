"""Reads a Modbus server as pymodbus' clients do, for the server's test.

usage: modbus_clients.py PORT UNIT COUNT tcp|rtu

Reads holding registers 100 to 209 of UNIT: over Modbus TCP, COUNT times
with the synchronous client and COUNT times with the asynchronous one; with
rtu, COUNT times with RTU frames over TCP. One line each read, "sync",
"async" or "rtu" and the 110 registers in decimal; "error CLIENT TEXT" for
a read that failed. Exits 0 once every read is done.
"""
import asyncio
import sys

from pymodbus.client import AsyncModbusTcpClient, ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer


def say(kind, answer):
    if answer.isError():
        print("error", kind, answer, flush=True)
    else:
        print(kind, " ".join(str(r) for r in answer.registers), flush=True)


def sync_reads(port, unit, count, rtu):
    if rtu:
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=10, framer=ModbusRtuFramer)
    else:
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    client.connect()
    for _ in range(count):
        say("rtu" if rtu else "sync", client.read_holding_registers(100, 110, slave=unit))
    client.close()


async def async_reads(port, unit, count):
    client = AsyncModbusTcpClient("127.0.0.1", port=port, timeout=10)
    await client.connect()
    for _ in range(count):
        say("async", await client.read_holding_registers(100, 110, slave=unit))
    await client.close() if asyncio.iscoroutinefunction(client.close) else client.close()


def main():
    port, unit, count, framing = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    sync_reads(port, unit, count, framing == "rtu")
    if framing == "tcp":
        asyncio.run(async_reads(port, unit, count))


if __name__ == "__main__":
    main()
