"""The records component of the channel migration: moves the finalized conversations of the free channel into the
lite channel.

    records_upgrade.py --action preflight|export|import --free-app <free data root> --lite-app <lite data root>
                       [--manifest-sha256 <64 hex digits>]   (import only, and required there)

preflight  checks the arguments and that the component can run; answers the status document with "READY".
export     reads the free channel's "local-records-v1/records.sqlite3" read-only (in one read transaction) into the
           spool "<lite data root>/.channel-upgrade-v1/records" (folders 0700, files 0600): "conversations.jsonl"
           (one record a line, in conversation id order) and "manifest.json". The spool is written under a
           temporary name and put in place by a rename, so an interrupted export leaves only a temporary folder,
           which the next export removes; a spool left by an earlier export is replaced. A free channel without
           "local-records-v1" (or with it empty) exports no records.
import     checks that the spool's "manifest.json" has the given SHA-256 and that the payload matches the manifest,
           then inserts the records into the lite channel's "local-records-v1/records.sqlite3" (made 0700/0600 when
           absent) in one transaction keyed by conversation id: a record already there with the same digest counts
           as "existing"; one with a different digest refuses the whole import. Killed midway, it leaves all or
           none of its rows.

Every answer is one JSON object on standard output. A refusal is the status document with "ok" false and one of
the refusal codes, with exit status 3. Store paths are handed to SQLite as percent-encoded URIs, and every value
reaches SQL only as a bound parameter.
"""

import hashlib
import json
import os
import re
import secrets
import shutil
import stat
import sys
import urllib.parse

STATUS_TYPE = "NORVI_TYPED_RECORDS_UPGRADE_STATUS_V1"
EXPORT_TYPE = "NORVI_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"
IMPORT_TYPE = "NORVI_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1"
SPOOL_MANIFEST_TYPE = "NORVI_FINALIZED_CONVERSATIONS_SPOOL_MANIFEST_V1"
FREE_APP_ID = "org.velko.norvi.free"
LITE_APP_ID = "org.velko.norvi.lite"
RECORDS_DIR = "local-records-v1"
STORE_NAME = "records.sqlite3"
UPGRADE_DIR = ".channel-upgrade-v1"
SPOOL_NAME = "records"
PAYLOAD_NAME = "conversations.jsonl"
MANIFEST_NAME = "manifest.json"
TEMP_PREFIXES = (".records-tmp-", ".records-old-")
MAX_RECORDS = 10000
MAX_PAYLOAD = 64 * 1024 * 1024
MAX_MANIFEST = 8192
ID_PATTERN = re.compile(r"recc1-[0-9a-f]{64}")
DIGEST_PATTERN = re.compile(r"[0-9a-f]{64}")

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS conversations (conversation_id TEXT PRIMARY KEY, start_utc TEXT NOT NULL, "
    "text TEXT NOT NULL, sha256 TEXT NOT NULL)",
)


class Refusal(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def emit(document, status=0):
    sys.stdout.buffer.write(compact(document).encode("utf-8") + b"\n")
    sys.stdout.buffer.flush()
    return status


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# ---- Arguments ----

def parse_arguments(argv):
    if len(argv) % 2:
        raise Refusal("ARGUMENTS_INVALID")
    options = {}
    for key, value in zip(argv[0::2], argv[1::2]):
        if key not in ("--action", "--free-app", "--lite-app", "--manifest-sha256") or key in options:
            raise Refusal("ARGUMENTS_INVALID")
        options[key] = value
    action = options.get("--action")
    if action not in ("preflight", "export", "import") or "--free-app" not in options or "--lite-app" not in options:
        raise Refusal("ARGUMENTS_INVALID")
    digest = options.get("--manifest-sha256")
    if (action == "import") != (digest is not None):
        raise Refusal("ARGUMENTS_INVALID")
    if digest is not None and not DIGEST_PATTERN.fullmatch(digest):
        raise Refusal("ARGUMENTS_INVALID")
    free_root, lite_root = options["--free-app"], options["--lite-app"]
    for root, name in ((free_root, FREE_APP_ID), (lite_root, LITE_APP_ID)):
        parts = [p for p in root.split("/") if p]
        if not root.startswith("/") or "." in parts or ".." in parts or not parts or parts[-1] != name:
            raise Refusal("CHANNEL_PATH_INVALID")
    if os.path.dirname(os.path.normpath(free_root)) != os.path.dirname(os.path.normpath(lite_root)):
        raise Refusal("CHANNEL_PATH_INVALID")
    for root in (free_root, lite_root):
        if not private_directory(root):
            raise Refusal("CHANNEL_PATH_INVALID")
    return action, free_root, lite_root, digest


# ---- Owner-private folders and files ----

def private_directory(path):
    """An existing folder of ours with mode 0700, not a link."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) == 0o700


def ensure_private_directory(path, code):
    try:
        os.mkdir(path, 0o700)
        fsync_directory(os.path.dirname(path))
    except FileExistsError:
        pass
    except OSError:
        raise Refusal(code)
    if not private_directory(path):
        raise Refusal(code)


def fsync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_private_file(folder, name, data):
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600)
    try:
        os.fchmod(fd, 0o600)
        view = memoryview(data)
        while view:
            written = os.write(fd, view)
            view = view[written:]
        os.fsync(fd)
    finally:
        os.close(fd)


def read_private_file(folder, name, limit):
    try:
        fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    try:
        st = os.fstat(fd)
        if (not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) != 0o600
                or st.st_nlink != 1 or st.st_size > limit):
            raise Refusal("UPGRADE_JOB_UNSAFE")
        chunks, total = [], 0
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            total += len(chunk)
            if total > limit:
                raise Refusal("RECORDS_UPGRADE_REFUSED")
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


# ---- Stores ----

def store_uri(path, mode):
    return "file:" + urllib.parse.quote(path, safe="/") + "?mode=" + mode


def import_sqlite():
    try:
        import sqlite3
    except ImportError:
        raise Refusal("RECORDS_COMPONENT_UNAVAILABLE")
    return sqlite3


def read_source(free_root):
    """The free channel's records in conversation id order, with its snapshot id and capture time."""
    sqlite3 = import_sqlite()
    folder = os.path.join(free_root, RECORDS_DIR)
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        return None, []
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        raise Refusal("UPGRADE_JOB_UNSAFE")
    path = os.path.join(folder, STORE_NAME)
    if not os.listdir(folder):
        return None, []
    if not os.path.isfile(path) or os.path.islink(path):
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    try:
        connection = sqlite3.connect(store_uri(path, "ro"), uri=True, isolation_level=None)
        try:
            connection.execute("PRAGMA query_only = ON")
            connection.execute("BEGIN")
            meta = dict(connection.execute("SELECT key, value FROM meta WHERE key IN (?, ?)",
                                           ("snapshot_id", "captured_at_utc")).fetchall())
            count = connection.execute("SELECT count(*) FROM conversations").fetchone()[0]
            if count > MAX_RECORDS:
                raise Refusal("RECORDS_UPGRADE_REFUSED")
            rows = connection.execute("SELECT conversation_id, start_utc, text, sha256 FROM conversations "
                                      "ORDER BY conversation_id").fetchall()
            connection.execute("COMMIT")
        finally:
            connection.close()
    except sqlite3.Error:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    if not isinstance(meta.get("snapshot_id"), str) or not isinstance(meta.get("captured_at_utc"), str):
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    records = [checked_record({"conversation_id": i, "start_utc": s, "text": t, "sha256": d}) for i, s, t, d in rows]
    return meta, records


def checked_record(record):
    if (not isinstance(record, dict) or set(record) != {"conversation_id", "start_utc", "text", "sha256"}
            or not isinstance(record["conversation_id"], str) or not ID_PATTERN.fullmatch(record["conversation_id"])
            or not isinstance(record["start_utc"], str) or not isinstance(record["text"], str)
            or not isinstance(record["sha256"], str)):
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    if sha256_hex(record["text"].encode("utf-8")) != record["sha256"]:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    return record


def snapshot_digest(snapshot_id, captured_at_utc, payload):
    head = compact(["NORVI_FINALIZED_CONVERSATIONS_SNAPSHOT_V1", snapshot_id, captured_at_utc]).encode("utf-8")
    return sha256_hex(head + b"\n" + payload)


# ---- Actions ----

def preflight(free_root, lite_root, _digest):
    import_sqlite()
    return emit({"type": STATUS_TYPE, "ok": True, "code": "READY"})


def export(free_root, lite_root, _digest):
    meta, records = read_source(free_root)
    if meta is None:
        meta = {"snapshot_id": "", "captured_at_utc": ""}
    payload = b"".join(compact(r).encode("utf-8") + b"\n" for r in records)
    if len(payload) > MAX_PAYLOAD:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    manifest = compact({
        "type": SPOOL_MANIFEST_TYPE, "snapshot_id": meta["snapshot_id"], "captured_at_utc": meta["captured_at_utc"],
        "records": len(records), "payload_bytes": len(payload), "payload_sha256": sha256_hex(payload),
        "snapshot_sha256": snapshot_digest(meta["snapshot_id"], meta["captured_at_utc"], payload),
    }).encode("utf-8")

    upgrade = os.path.join(lite_root, UPGRADE_DIR)
    ensure_private_directory(upgrade, "UPGRADE_JOB_UNSAFE")
    # What an interrupted export left behind: temporary folders of ours.
    for name in os.listdir(upgrade):
        if name.startswith(TEMP_PREFIXES) and private_directory(os.path.join(upgrade, name)):
            remove_tree(os.path.join(upgrade, name))
    spool = os.path.join(upgrade, SPOOL_NAME)
    if os.path.lexists(spool) and not private_directory(spool):
        raise Refusal("EXPORT_SPOOL_ALREADY_EXISTS")
    temp = os.path.join(upgrade, TEMP_PREFIXES[0] + secrets.token_hex(16))
    try:
        os.mkdir(temp, 0o700)
        write_private_file(temp, PAYLOAD_NAME, payload)
        write_private_file(temp, MANIFEST_NAME, manifest)
        fsync_directory(temp)
        if os.path.lexists(spool):
            old = os.path.join(upgrade, TEMP_PREFIXES[1] + secrets.token_hex(16))
            os.rename(spool, old)
            os.rename(temp, spool)
            fsync_directory(upgrade)
            remove_tree(old)
        else:
            os.rename(temp, spool)
        fsync_directory(upgrade)
    except OSError:
        remove_tree(temp)
        raise Refusal("UPGRADE_JOB_UNSAFE")
    return emit({"type": EXPORT_TYPE, "manifest_sha256": sha256_hex(manifest),
                 "snapshot_sha256": json.loads(manifest)["snapshot_sha256"], "records": len(records),
                 "payload_bytes": len(payload)})


def read_spool(lite_root, digest):
    spool = os.path.join(lite_root, UPGRADE_DIR, SPOOL_NAME)
    if not private_directory(os.path.join(lite_root, UPGRADE_DIR)) or not private_directory(spool):
        raise Refusal("UPGRADE_JOB_UNSAFE")
    manifest_bytes = read_private_file(spool, MANIFEST_NAME, MAX_MANIFEST)
    if sha256_hex(manifest_bytes) != digest:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    try:
        manifest = json.loads(manifest_bytes.decode("utf-8"))
    except ValueError:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    if not isinstance(manifest, dict) or manifest.get("type") != SPOOL_MANIFEST_TYPE:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    payload = read_private_file(spool, PAYLOAD_NAME, MAX_PAYLOAD)
    if len(payload) != manifest.get("payload_bytes") or sha256_hex(payload) != manifest.get("payload_sha256"):
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    if snapshot_digest(manifest.get("snapshot_id"), manifest.get("captured_at_utc"), payload) != \
            manifest.get("snapshot_sha256"):
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    try:
        records = [checked_record(json.loads(line)) for line in payload.decode("utf-8").splitlines()]
    except ValueError:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    if len(records) != manifest.get("records") or len(records) > MAX_RECORDS:
        raise Refusal("RECORDS_UPGRADE_REFUSED")
    return manifest, records


def open_destination(lite_root):
    sqlite3 = import_sqlite()
    folder = os.path.join(lite_root, RECORDS_DIR)
    ensure_private_directory(folder, "DESTINATION_STORE_UNSAFE")
    path = os.path.join(folder, STORE_NAME)
    try:
        st = os.lstat(path)
        if (not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) != 0o600
                or st.st_nlink != 1):
            raise Refusal("DESTINATION_STORE_UNSAFE")
    except FileNotFoundError:
        pass
    os.umask(0o077)  # the store and its journal are made 0600
    try:
        connection = sqlite3.connect(store_uri(path, "rwc"), uri=True, isolation_level=None)
    except sqlite3.Error:
        raise Refusal("DESTINATION_STORE_UNSAFE")
    return sqlite3, connection


def import_(free_root, lite_root, digest):
    manifest, records = read_spool(lite_root, digest)
    sqlite3, connection = open_destination(lite_root)
    imported = existing = 0
    try:
        connection.execute("BEGIN IMMEDIATE")
        for statement in SCHEMA:  # inside the transaction too: a store made by a killed import is empty
            connection.execute(statement)
        if records:  # a store keeps the snapshot it first received
            for key in ("snapshot_id", "captured_at_utc"):
                connection.execute("INSERT OR IGNORE INTO meta (key, value) VALUES (?, ?)", (key, manifest[key]))
        for record in records:
            cursor = connection.execute(
                "INSERT INTO conversations (conversation_id, start_utc, text, sha256) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (conversation_id) DO NOTHING",
                (record["conversation_id"], record["start_utc"], record["text"], record["sha256"]))
            if cursor.rowcount == 1:
                imported += 1
                continue
            there = connection.execute("SELECT sha256 FROM conversations WHERE conversation_id = ?",
                                       (record["conversation_id"],)).fetchone()
            if there is None or there[0] != record["sha256"]:
                raise Refusal("RECORDS_UPGRADE_REFUSED")
            existing += 1
        connection.execute("COMMIT")
    except sqlite3.Error:
        raise Refusal("DESTINATION_STORE_UNSAFE")
    finally:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        connection.close()
    return emit({"type": IMPORT_TYPE, "snapshot_sha256": manifest["snapshot_sha256"], "imported": imported,
                 "existing": existing, "source_authority_imported": False})


ACTIONS = {"preflight": preflight, "export": export, "import": import_}


def main(argv):
    try:
        action, free_root, lite_root, digest = parse_arguments(argv)
        return ACTIONS[action](free_root, lite_root, digest)
    except Refusal as refusal:
        return emit({"type": STATUS_TYPE, "ok": False, "code": refusal.code}, 3)
    except (OSError, UnicodeError, ValueError):
        return emit({"type": STATUS_TYPE, "ok": False, "code": "RECORDS_UPGRADE_REFUSED"}, 3)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
