#!/usr/bin/python3
"""An independent Modbus TCP server for tests (pymodbus): each read of holding
registers is answered with what the Modbus RTU slave on a serial device
answers to the same read, the way a TCP gateway in front of a meter does.

usage: modbus_tcp_gateway.py SERIAL-DEVICE PORT   (prints "ready" once it listens)
"""
import asyncio
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

# How long a read waits for the meter's reply, in seconds (pymodbus counts
# its timeout in seconds): what a busy machine needs, not a line's usual wait.
REPLY_TIMEOUT_S = 5.0

device, port = sys.argv[1], int(sys.argv[2])
serial = ModbusSerialClient(port=device, baudrate=9600, timeout=REPLY_TIMEOUT_S)
if not serial.connect():
    sys.exit("cannot open " + device)


class ForwardedRegisters(ModbusSequentialDataBlock):
    def getValues(self, address, count=1):
        reply = serial.read_holding_registers(address, count, slave=1)
        if reply.isError():
            raise RuntimeError(str(reply))
        return reply.registers


store = ModbusSlaveContext(hr=ForwardedRegisters(0, [0] * 300), zero_mode=True)


async def serve():
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True), address=("127.0.0.1", port))
    serving = asyncio.create_task(server.serve_forever())
    await server.serving
    # Said once the port takes connections: the test connects at once.
    print("ready", flush=True)
    await serving


asyncio.run(serve())
