"""The line protocol between the libvexa stand-in and the simulated container.

One short connection per library call. The library sends one request line,
the container answers with one reply line and closes:

    request:  NAME <TAB> ARG1 <TAB> ARG2 ... <LF>
    reply:    "=" VALUE <LF>        the container's answer
              "!" REASON <LF>       no answer; the library returns its
                                    failure value (false, -1, NULL)

Fields are escaped so that a text may hold any byte but NUL: backslash,
tab, line feed and carriage return become \\\\, \\t, \\n and \\r. Integers
are decimal, booleans "1" or "0". A NULL text argument travels as an empty
field, like an empty text. libvexa.c holds the C half of this file.
"""

import os

SOCKET_NAME = "libvexa.sock"

# Entry point -> (argument kinds, result kind). "s" text, "i" 32-bit int,
# "b" boolean. The order of arguments is the C order.
COMMANDS = {
    "get_installed_applist": ("", "s"),
    "get_running_applist": ("", "s"),
    "request_drag_file": ("ssib", "b"),
    "update_display_size": ("iii", "i"),
    "update_network_proxy": ("bssi", "i"),
    "pause_all_apps": ("", "b"),
    "request_media_files": ("i", "b"),
    "focus_win_id": ("i", "b"),
    "send_clipboard": ("s", "b"),
    "control_app": ("isii", "b"),
    "rotation_changed": ("isiii", "b"),
    "remove_file": ("ss", "b"),
    "insert_file": ("ss", "b"),
    "update_app_window_size": ("siii", "i"),
    "close_app": ("ss", "b"),
    "get_system_prop": ("is", "s"),
    "launch_app": ("sbiii", "b"),
    "set_system_prop": ("iss", "b"),
    "uninstall_app": ("s", "b"),
    "install_app": ("sss", "b"),
}

_ESCAPES = {b"\\": b"\\\\", b"\t": b"\\t", b"\n": b"\\n", b"\r": b"\\r"}
_UNESCAPES = {ord("\\"): b"\\", ord("t"): b"\t", ord("n"): b"\n", ord("r"): b"\r"}


class ProtocolError(ValueError):
    pass


def escape(data: bytes) -> bytes:
    out = bytearray()
    for byte in data:
        piece = bytes((byte,))
        out += _ESCAPES.get(piece, piece)
    return bytes(out)


def unescape(data: bytes) -> bytes:
    out = bytearray()
    it = iter(data)
    for byte in it:
        if byte != ord("\\"):
            out.append(byte)
            continue
        nxt = next(it, None)
        if nxt not in _UNESCAPES:
            raise ProtocolError("bad escape in field")
        out += _UNESCAPES[nxt]
    return bytes(out)


def text(data: bytes) -> str:
    # surrogateescape keeps bytes that are not UTF-8 round-trippable, so a
    # caller's malformed text is journalled as what it was, not replaced.
    return data.decode("utf-8", "surrogateescape")


def parse_request(line: bytes):
    """Returns (name, [typed args]) or raises ProtocolError."""
    fields = line.split(b"\t")
    name = text(fields[0])
    if name not in COMMANDS:
        raise ProtocolError(f"unknown command {name!r}")
    kinds, _ = COMMANDS[name]
    raw = fields[1:]
    if len(raw) != len(kinds):
        raise ProtocolError(f"{name}: {len(raw)} arguments, expected {len(kinds)}")
    args = []
    for kind, field in zip(kinds, raw):
        value = unescape(field)
        if kind == "s":
            args.append(text(value))
        elif kind == "b":
            if value not in (b"0", b"1"):
                raise ProtocolError(f"{name}: bad boolean {value!r}")
            args.append(value == b"1")
        else:
            try:
                number = int(value.decode("ascii"), 10)
            except (UnicodeDecodeError, ValueError):
                raise ProtocolError(f"{name}: bad integer {value!r}") from None
            if not -2**31 <= number < 2**31:
                raise ProtocolError(f"{name}: integer out of range {number}")
            args.append(number)
    return name, args


def format_reply(kind: str, value) -> bytes:
    """The reply line for a result; None means "no answer"."""
    if value is None:
        return b"!no answer\n"
    if kind == "b":
        body = b"1" if value else b"0"
    elif kind == "i":
        body = str(int(value)).encode()
    else:
        body = escape(value.encode("utf-8", "surrogateescape"))
    return b"=" + body + b"\n"


def failure_reply(reason: str) -> bytes:
    return b"!" + escape(reason.encode("utf-8", "replace")) + b"\n"


def socket_path(container_dir: str) -> str:
    return os.path.join(container_dir, "sockets", SOCKET_NAME)
