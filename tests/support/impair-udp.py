#!/usr/bin/python3
"""Delays and drops the UDP packets of the network namespace it runs in.

A stand-in for `tc qdisc ... netem` on kernels built without netem: an
iptables rule hands every UDP packet leaving a local socket to netfilter
queue QUEUE, and this program holds each one DELAY_MS before letting it go,
or drops it with probability LOSS_PERCENT / 100. It speaks the queue's
netlink protocol itself, so it needs nothing but Python's standard library.

usage: impair-udp.py QUEUE DELAY_MS LOSS_PERCENT
It prints "ready" once bound, and runs until it is terminated.
"""
import heapq
import random
import select
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET, NFQNL_MSG_VERDICT, NFQNL_MSG_CONFIG = 0, 1, 2
NFQA_CFG_CMD, NFQA_CFG_PARAMS = 1, 2
NFQA_PACKET_HDR, NFQA_VERDICT_HDR = 1, 2
NFQNL_CFG_CMD_BIND = 1
NFQNL_COPY_META = 1
NLM_F_REQUEST, NLM_F_ACK = 1, 4
NLMSG_ERROR = 2
NF_DROP, NF_ACCEPT = 0, 1


def attr(kind, payload):
    length = 4 + len(payload)
    return struct.pack('=HH', length, kind) + payload + b'\0' * (-length % 4)


def message(msg_type, queue, attrs, flags=NLM_F_REQUEST):
    body = struct.pack('=BBH', socket.AF_UNSPEC, 0, socket.htons(queue)) + b''.join(attrs)
    kind = (NFNL_SUBSYS_QUEUE << 8) | msg_type
    return struct.pack('=IHHII', 16 + len(body), kind, flags, 0, 0) + body


def configure(sock, queue, attrs):
    sock.send(message(NFQNL_MSG_CONFIG, queue, attrs, NLM_F_REQUEST | NLM_F_ACK))
    reply = sock.recv(65536)
    _, kind, _, _, _ = struct.unpack_from('=IHHII', reply)
    if kind == NLMSG_ERROR and struct.unpack_from('=i', reply, 16)[0] != 0:
        raise OSError(-struct.unpack_from('=i', reply, 16)[0], 'netfilter queue refused the configuration')


def packet_ids(data):
    """The ids of the queued packets in one datagram from the kernel."""
    offset = 0
    while offset + 16 <= len(data):
        length, kind, _, _, _ = struct.unpack_from('=IHHII', data, offset)
        if length < 16:
            break
        if kind == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
            pos, end = offset + 20, offset + length
            while pos + 4 <= end:
                alen, akind = struct.unpack_from('=HH', data, pos)
                if alen < 4:
                    break
                if akind & 0x7fff == NFQA_PACKET_HDR:
                    yield struct.unpack_from('!I', data, pos + 4)[0]
                pos += alen + (-alen % 4)
        offset += length + (-length % 4)


def main():
    queue, delay_ms, loss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    sock.bind((0, 0))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    configure(sock, queue, [attr(NFQA_CFG_CMD, struct.pack('!BBH', NFQNL_CFG_CMD_BIND, 0, 0))])
    configure(sock, queue, [attr(NFQA_CFG_PARAMS, struct.pack('!IB', 0, NFQNL_COPY_META) + b'\0\0\0')])
    print('ready', flush=True)
    held = []  # (due, packet id), earliest first
    while True:
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else None
        if select.select([sock], [], [], timeout)[0]:
            now = time.monotonic()
            for pid in packet_ids(sock.recv(65536)):
                if random.random() * 100 < loss:
                    verdict(sock, queue, pid, NF_DROP)
                else:
                    heapq.heappush(held, (now + delay_ms / 1000, pid))
        now = time.monotonic()
        while held and held[0][0] <= now:
            verdict(sock, queue, heapq.heappop(held)[1], NF_ACCEPT)


def verdict(sock, queue, pid, decision):
    sock.send(message(NFQNL_MSG_VERDICT, queue, [attr(NFQA_VERDICT_HDR, struct.pack('!II', decision, pid))]))


if __name__ == '__main__':
    try:
        main()
    except KeyboardInterrupt:
        pass
