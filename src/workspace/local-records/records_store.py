"""The records reader: answers one question about the local records store and exits.

    records_store.py --store <folder> catalog
    records_store.py --store <folder> list --limit <1..100> [--after <conversation id>]
    records_store.py --store <folder> read --conversation-id <id> --offset <0..20971520> --limit <4..262144>

The store is "records.sqlite3" in the folder, opened read-only (a URI with mode=ro, the path percent-encoded so that
no part of it can read as a URI parameter); every argument reaches SQL only as a bound parameter. The answer is one
JSON value on standard output, exit status 0. A store that cannot be read (missing, not a database, without its
tables, or holding a record whose digest does not match its text), an unknown conversation, or arguments out of
their bounds end with a non-zero status and nothing on standard output.

Store tables:
    meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)   -- "snapshot_id" and "captured_at_utc"
    conversations(conversation_id TEXT PRIMARY KEY, start_utc TEXT NOT NULL, text TEXT NOT NULL,
                  sha256 TEXT NOT NULL)               -- sha256: hex SHA-256 of the text's UTF-8 bytes

A read's slice never splits a UTF-8 sequence: a start inside a sequence moves forward to the next character, an end
inside one moves back to the character's start (a limit of at least 4 bytes always makes progress).

Each row of a list page carries the conversation's title beside its id and start: the first line of its text that
holds more than white space, each run of white space a single space, at most 80 characters (a longer line is cut and
ends in an ellipsis); "" when the first 1,024 bytes of the text hold no such line or cannot be read as text. The title
is read from the start of the text alone (the rest is never loaded), so it is not checked against the text's digest:
a read checks that.
"""

import os
import sys

# The C modules themselves where the interpreter has them: the packages around them (datetime adapters, the
# OpenSSL bindings) would cost every question more than its own work.
try:
    from _sqlite3 import Error as StoreError, connect
except ImportError:
    from sqlite3 import Error as StoreError, connect
try:
    from _sha256 import sha256
except ImportError:
    from hashlib import sha256

EXIT_ARGUMENTS = 2
EXIT_STORE = 3
EXIT_UNKNOWN = 4

HEX = frozenset("0123456789abcdef")
MAX_OFFSET = 20971520
MIN_READ, MAX_READ = 4, 262144
MIN_PAGE, MAX_PAGE = 1, 100


class Refusal(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def is_conversation_id(text):
    return isinstance(text, str) and len(text) == 70 and text.startswith("recc1-") and set(text[6:]) <= HEX


def decimal(text, low, high):
    if not (text and text.isascii() and text.isdigit() and len(text) <= 10 and (text == "0" or text[0] != "0")):
        raise Refusal(EXIT_ARGUMENTS)
    value = int(text)
    if value < low or value > high:
        raise Refusal(EXIT_ARGUMENTS)
    return value


def parse_arguments(argv):
    if len(argv) < 3 or argv[0] != "--store" or not os.path.isabs(argv[1]):
        raise Refusal(EXIT_ARGUMENTS)
    store, operation, rest = argv[1], argv[2], argv[3:]
    if operation == "catalog" and not rest:
        return store, operation, {}
    if operation == "list" and len(rest) in (2, 4) and rest[0] == "--limit":
        options = {"limit": decimal(rest[1], MIN_PAGE, MAX_PAGE), "after": None}
        if len(rest) == 4:
            if rest[2] != "--after" or not is_conversation_id(rest[3]):
                raise Refusal(EXIT_ARGUMENTS)
            options["after"] = rest[3]
        return store, operation, options
    if operation == "read" and len(rest) == 6 and rest[0::2] == ["--conversation-id", "--offset", "--limit"]:
        if not is_conversation_id(rest[1]):
            raise Refusal(EXIT_ARGUMENTS)
        return store, operation, {"id": rest[1], "offset": decimal(rest[3], 0, MAX_OFFSET),
                                  "limit": decimal(rest[5], MIN_READ, MAX_READ)}
    raise Refusal(EXIT_ARGUMENTS)


URI_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/")


def percent_encoded(path):
    """The path as a URI path: every byte but the unreserved ones and "/" percent-encoded."""
    return "".join(chr(b) if b in URI_SAFE else "%%%02X" % b for b in os.fsencode(path))


def open_store(folder):
    path = os.path.join(folder, "records.sqlite3")
    if not os.path.isfile(path):
        raise Refusal(EXIT_STORE)
    uri = "file:" + percent_encoded(path) + "?mode=ro"
    connection = connect(uri, uri=True, isolation_level=None)
    connection.execute("PRAGMA query_only = ON")
    return connection


def meta(connection):
    rows = dict(connection.execute("SELECT key, value FROM meta WHERE key IN (?, ?)",
                                   ("snapshot_id", "captured_at_utc")).fetchall())
    if not isinstance(rows.get("snapshot_id"), str) or not isinstance(rows.get("captured_at_utc"), str):
        raise Refusal(EXIT_STORE)
    return rows


def index_row(conversation_id, start_utc):
    if not is_conversation_id(conversation_id) or not isinstance(start_utc, str):
        raise Refusal(EXIT_STORE)
    return {"conversation_id": conversation_id, "start_utc": start_utc}


# Compact JSON with keys sorted, written here rather than by the json module, whose import (with re) would
# cost every question more than the question itself.
STRING_ESCAPES = {i: "\\u%04x" % i for i in range(0x20)}
STRING_ESCAPES.update({ord('"'): '\\"', ord("\\"): "\\\\", ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"})


class Encoded(str):
    """JSON text already written, placed as it is."""


def compact(value):
    if isinstance(value, Encoded):
        return value
    if isinstance(value, str):
        return '"' + value.translate(STRING_ESCAPES) + '"'
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(compact(k) + ":" + compact(value[k]) for k in sorted(value)) + "}"
    raise ValueError("not a JSON value")


def catalog(connection, _options):
    connection.execute("BEGIN")
    info = meta(connection)
    rows = [index_row(i, s) for i, s in connection.execute(
        "SELECT conversation_id, start_utc FROM conversations ORDER BY conversation_id")]
    connection.execute("COMMIT")
    rows_text = compact(rows)
    digest = sha256(rows_text.encode("utf-8")).hexdigest()
    return {"snapshot_id": info["snapshot_id"], "captured_at_utc": info["captured_at_utc"],
            "catalog_sha256": digest, "conversations": Encoded(rows_text)}


TITLE_BYTES = 1024
TITLE_LENGTH = 80


def title_of(head):
    """The title in the first characters of a conversation's text (see the module's note)."""
    for line in head.splitlines():
        # Runs of white space become one space; a control character is no part of a title.
        words = " ".join("".join(c if c >= " " and c != "\x7f" else " " for c in line).split())
        if words:
            return words if len(words) <= TITLE_LENGTH else words[:TITLE_LENGTH - 1].rstrip() + "\u2026"
    return ""


def head_of(connection, rowid):
    """The first TITLE_BYTES bytes of a conversation's UTF-8 text as text, read through the incremental blob reader
    so that a long text is never loaded whole; "" when the value cannot be read as text."""
    try:
        blob = connection.blobopen("conversations", "text", rowid, readonly=True)
        try:
            data = blob.read(TITLE_BYTES)
        finally:
            blob.close()
    except StoreError:
        return ""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as cut:
        # A character cut by the end of what was read is left out; any other fault means it is not text.
        return data[:cut.start].decode("utf-8") if cut.reason == "unexpected end of data" else ""


def list_page(connection, options):
    limit = options["limit"]
    after = options["after"] if options["after"] is not None else ""
    found = connection.execute(
        "SELECT rowid, conversation_id, start_utc FROM conversations WHERE conversation_id > ? "
        "ORDER BY conversation_id LIMIT ?", (after, limit + 1)).fetchall()
    # The incremental reader gives the stored bytes, which are UTF-8 only in a UTF-8 database.
    utf8 = connection.execute("PRAGMA encoding").fetchone()[0] == "UTF-8"
    rows = []
    for rowid, i, s in found[:limit]:
        row = index_row(i, s)
        row["title"] = title_of(head_of(connection, rowid)) if utf8 else ""
        rows.append(row)
    return {"conversations": rows, "has_more": len(found) > limit}


def slice_bounds(data, offset, limit):
    length = len(data)
    start = min(offset, length)
    while start < length and (data[start] & 0xC0) == 0x80:
        start += 1
    end = min(start + limit, length)
    while start < end < length and (data[end] & 0xC0) == 0x80:
        end -= 1
    return start, end


def read_conversation(connection, options):
    row = connection.execute("SELECT text, sha256 FROM conversations WHERE conversation_id = ?",
                             (options["id"],)).fetchone()
    if row is None:
        raise Refusal(EXIT_UNKNOWN)
    text, recorded = row
    if not isinstance(text, str) or not isinstance(recorded, str):
        raise Refusal(EXIT_STORE)
    data = text.encode("utf-8")
    digest = sha256(data).hexdigest()
    if digest != recorded:
        raise Refusal(EXIT_STORE)
    start, end = slice_bounds(data, options["offset"], options["limit"])
    return {"conversation_id": options["id"], "text": data[start:end].decode("utf-8"), "offset": start,
            "end_offset": end, "next_offset": end, "eof": end >= len(data),
            "source_pointer": {"conversation_id": options["id"], "sha256": digest}}


OPERATIONS = {"catalog": catalog, "list": list_page, "read": read_conversation}


def main(argv):
    try:
        store, operation, options = parse_arguments(argv)
        connection = open_store(store)
        try:
            answer = OPERATIONS[operation](connection, options)
        finally:
            connection.close()
    except Refusal as refusal:
        return refusal.status
    except (StoreError, UnicodeError, ValueError, OSError):
        return EXIT_STORE
    out = compact(answer).encode("utf-8")
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
