# A scripted DNS responder for tests in a network namespace: answers A and AAAA queries from a
# JSON table {name: {"A": [[addresses of the 1st query], [of the 2nd], ...], "AAAA": [...]}}; the
# last list answers every later query. Unknown names get NXDOMAIN. Each query is logged.
import ipaddress
import json
import socket
import struct
import sys

table_path, log_path, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(table_path) as f:
    table = json.load(f)
asked = {}
log = open(log_path, "a", buffering=1)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", port))
log.write("ready\n")

TYPES = {1: "A", 28: "AAAA"}

while True:
    data, peer = sock.recvfrom(4096)
    if len(data) < 12:
        continue
    qid, flags, qd = struct.unpack(">HHH", data[:6])
    i, labels = 12, []
    while i < len(data) and data[i] != 0:
        n = data[i]
        labels.append(data[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    qtype = struct.unpack(">H", data[i + 1:i + 3])[0]
    question = data[12:i + 5]
    name = ".".join(labels).lower()
    kind = TYPES.get(qtype, str(qtype))
    entry = table.get(name)
    answers = []
    rcode = 3
    if entry is not None:
        rcode = 0
        seq = entry.get(kind, [[]])
        n = asked.get((name, kind), 0)
        asked[(name, kind)] = n + 1
        answers = seq[min(n, len(seq) - 1)]
    log.write("%s %s %s\n" % (name, kind, ",".join(answers)))
    body = b""
    for a in answers:
        raw = ipaddress.ip_address(a).packed
        body += b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 5, len(raw)) + raw
    head = struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, len(answers), 0, 0)
    sock.sendto(head + question + body, peer)
