"""The largest frames of every hostile shape the gateway can send: what the
agent reads, stores and expands. Shared by the memory test
(test_frame_memory.py) and the memory benchmark (bench/frame_memory.py).

Each shape is (name, frame body, request_id of the reply it must get or None).
Every body is exactly the frame limit, 16 MiB."""

import base64

MAX_FRAME = 16 * 1024 * 1024


def _filled(head, unit, tail, size=MAX_FRAME):
    """head + as many units as fit + tail, padded with blanks to `size`."""
    n = (size - len(head) - len(tail)) // len(unit)
    body = head + unit * n + tail
    return body + b" " * (size - len(body))


def _header_names(size=MAX_FRAME):
    head = b'{"type":"request","request_id":"names","headers":{'
    parts, used, i = [], len(head) + 2, 0
    while True:
        part = b'"n%x":null,' % i
        if used + len(part) > size:
            break
        parts.append(part)
        used += len(part)
        i += 1
    parts[-1] = parts[-1][:-1]
    return _filled(head + b"".join(parts), b" ", b"}}", size)


def shapes():
    body_len = (MAX_FRAME - 200) // 4 * 3
    return [
        ("unknown array of zeros", _filled(b'{"type":"x","junk":[', b"0,", b"0]}"), None),
        ("unknown object members", _filled(b'{"type":"x","junk":{', b'"a":0,', b'"a":0}}'), None),
        ("unknown array of empty arrays", _filled(b'{"type":"x","junk":[', b"[],", b"[]]}"), None),
        ("unknown string", _filled(b'{"type":"x","junk":"', b"a", b'"}'), None),
        ("unknown key", _filled(b'{"type":"x","', b"\xff", b'":0}'), None),
        ("path of invalid UTF-8",
         _filled(b'{"type":"request","request_id":"path","path":"/', b"\xff", b'"}'), "path"),
        ("method of invalid UTF-8",
         _filled(b'{"type":"request","request_id":"badmethod","path":"/","method":"', b"\xff", b'"}'), "badmethod"),
        ("body of invalid UTF-8",
         _filled(b'{"type":"request","request_id":"badbody","path":"/","body":"', b"\xff", b'"}'), "badbody"),
        ("request_id of invalid UTF-8", _filled(b'{"type":"request","path":"/","request_id":"', b"\xff", b'"}'), None),
        ("path of escaped lone surrogates",
         _filled(b'{"type":"request","request_id":"esc","path":"/', b"\\ud800", b'"}'), "esc"),
        ("header value of invalid UTF-8",
         _filled(b'{"type":"request","request_id":"value","headers":{"X":["', b"\xff", b'"]}}'), "value"),
        ("empty header values",
         _filled(b'{"type":"request","request_id":"values","headers":{"X":[', b'"",', b'""]}}'), "values"),
        ("header names", _header_names(), "names"),
        ("method of 16 MiB", _filled(b'{"type":"request","request_id":"method","method":"', b"A", b'"}'), "method"),
        ("body of 12 MiB",
         _filled(b'{"type":"request","request_id":"body","method":"POST","path":"/","body":"'
                 + base64.b64encode(b"\x00" * body_len) + b'"}', b" ", b""), "body"),
    ]
