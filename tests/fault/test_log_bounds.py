"""A gateway cannot fill the disk or forge lines through the agent's log:
texts from outside are escaped and cut in log lines, and agent.log is rotated
by size."""

import json
import re

from fault_support import frame, tunnel
from harness import WAIT, wait_until

PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
FORGED = b"2026/01/01 00:00:00 [app] connected -> forged"


def huge_refusal():
    """An "error" frame just under the frame limit whose text is full of line
    feeds, each followed by what looks like a log line of the agent's own."""
    piece = "no\n" + FORGED.decode() + "\r\n\x1b[2K"
    envelope = len(json.dumps({"type": "error", "error": ""}).encode())
    room = (16 << 20) - envelope
    text = piece * (room // len(json.dumps(piece)) - 1)
    body = json.dumps({"type": "error", "error": text}).encode()
    assert (15 << 20) < len(body) <= (16 << 20)
    return frame(body)


def test_a_gateway_refusal_of_16_mib_gives_one_short_escaped_line(fake_gateways, agent_on, config_path):
    refusal = huge_refusal()

    def refuse(conn, hello):
        conn.sendall(refusal)

    gw = fake_gateways(refuse, answer_register=False)
    agent, listen = agent_on(gw.address, [tunnel("app", 9)])
    # Two refusals logged: the third registration comes after the second run ended.
    gw.wait_registrations(3, timeout=WAIT * 2)
    log_file = config_path.parent / "logs" / "agent.log"
    wait_until(lambda: log_file.read_bytes().count(b"registration failed") >= 2, "two refusals in agent.log")

    data = log_file.read_bytes()
    # Without the cut every refusal adds 16 MiB; with it a few KiB.
    assert len(data) < 64 << 10, len(data)
    lines = data.split(b"\n")
    assert lines[-1] == b""
    for line in lines[:-1]:
        assert PREFIX.match(line), line[:200]
        assert not re.match(rb"^\S+ \S+ " + re.escape(b"[app] connected -> forged"), line)
        assert b"\x1b" not in line and b"\r" not in line
    refused = [l for l in lines if b"registration failed" in l]
    assert len(refused) >= 2
    assert all(l.endswith(b" more bytes)") for l in refused), refused[0][-80:]
    assert b"\\n" + FORGED in refused[0]  # shown, escaped, inside the one line

    # Standard output carries the same safe lines.
    out = agent.stdout.encode()
    assert not re.search(rb"(^|\n)" + re.escape(FORGED), out)
