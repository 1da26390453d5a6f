"""The programs' fixed log texts, read from each program's log-texts header
(manager/ManagerLogTexts.h, appstream/AppstreamLogTexts.h, ...): a test
pins the very text the code logs, and the two cannot drift apart.

    MANAGER["kCameraQueryFailed"]       the text (a printf format where it
                                        has conversions)
    as_logged(text)                     the text as the log's reader sees it
    pattern(text)                       a regular expression for the whole
                                        line, any text in each conversion
    inside(text)                        the same for the text anywhere in a
                                        line (behind a logger's own prefix)
    numbers(text)                       a regular expression for the text
                                        anywhere in a line, each %d captured
"""

import os
import re

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# inline constexpr char kName[] = "..." "...";  (literals may span lines)
_CONSTANT = re.compile(r'constexpr\s+char\s+(k\w+)\[\]\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;')
_LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def _unescape(body):
    return re.sub(r"\\(.)", lambda m: _ESCAPES[m.group(1)], body)


def load(header_path):
    """Every constant of the header at header_path (below the tree's root),
    by name."""
    with open(os.path.join(_ROOT, header_path), encoding="utf-8") as header:
        source = header.read()
    texts = {}
    for name, literals in _CONSTANT.findall(source):
        texts[name] = "".join(_unescape(body) for body in _LITERAL.findall(literals))
    if not texts:
        raise ValueError("no log texts in %s" % header_path)
    return texts


def as_logged(text):
    """The text as a reader of the log sees it: without the one line end it
    may carry."""
    return text[:-1] if text.endswith("\n") else text


def pattern(text):
    """A regular expression matching a whole line of the format text, with
    anything in place of each of its conversions."""
    return "^" + inside(text) + "$"


def inside(text):
    """A regular expression matching the format text anywhere in a line, with
    anything in place of each of its conversions."""
    parts = re.split(r"%[sdu]", as_logged(text))
    return ".+".join(re.escape(part) for part in parts)


def numbers(text):
    """A regular expression matching the format text anywhere in a line, with
    the digits in place of each of its %d conversions captured."""
    return re.escape(as_logged(text)).replace("%d", r"(\d+)")


# Every log-texts header, by the name its texts go by here; the golden test
# (test_log_texts.py) pins each of them byte for byte.
HEADERS = {
    "MANAGER": "manager/ManagerLogTexts.h",
}

MANAGER = load(HEADERS["MANAGER"])
