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
"""

import hashlib
import json
import os
import re
import sqlite3
import sys
import urllib.parse

EXIT_ARGUMENTS = 2
EXIT_STORE = 3
EXIT_UNKNOWN = 4

ID_PATTERN = re.compile(r"recc1-[0-9a-f]{64}")
MAX_OFFSET = 20971520
MIN_READ, MAX_READ = 4, 262144
MIN_PAGE, MAX_PAGE = 1, 100


class Refusal(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def is_conversation_id(text):
    return isinstance(text, str) and ID_PATTERN.fullmatch(text) is not None


def decimal(text, low, high):
    if not re.fullmatch(r"0|[1-9][0-9]{0,9}", text or ""):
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


def open_store(folder):
    path = os.path.join(folder, "records.sqlite3")
    if not os.path.isfile(path):
        raise Refusal(EXIT_STORE)
    uri = "file:" + urllib.parse.quote(path, safe="/") + "?mode=ro"
    connection = sqlite3.connect(uri, uri=True, isolation_level=None)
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


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def catalog(connection, _options):
    connection.execute("BEGIN")
    info = meta(connection)
    rows = [index_row(i, s) for i, s in connection.execute(
        "SELECT conversation_id, start_utc FROM conversations ORDER BY conversation_id")]
    connection.execute("COMMIT")
    digest = hashlib.sha256(compact(rows).encode("utf-8")).hexdigest()
    return {"snapshot_id": info["snapshot_id"], "captured_at_utc": info["captured_at_utc"],
            "catalog_sha256": digest, "conversations": rows}


def list_page(connection, options):
    limit = options["limit"]
    after = options["after"] if options["after"] is not None else ""
    found = connection.execute(
        "SELECT conversation_id, start_utc FROM conversations WHERE conversation_id > ? "
        "ORDER BY conversation_id LIMIT ?", (after, limit + 1)).fetchall()
    rows = [index_row(i, s) for i, s in found[:limit]]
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
    digest = hashlib.sha256(data).hexdigest()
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
    except (sqlite3.Error, UnicodeError, ValueError, OSError):
        return EXIT_STORE
    out = compact(answer).encode("utf-8")
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
