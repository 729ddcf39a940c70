"""The family ledger's calendar and care hand-off exports through its test program; every calendar is read back
by Debian's python3-icalendar under /usr/bin/python3, and the hand-off's digest is checked with hashlib.

Usage: family_ledger_export_test.py build/tests/family_ledger
"""
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from family_ledger_client import LedgerCase, compact, fresh_mail, new_data, read_bytes, write_ledger  # noqa: E402

ICALENDAR_PYTHON = "/usr/bin/python3"


class ExportTest(LedgerCase):
    def parse_calendar(self, content):
        """Reads the calendar with Debian's python3-icalendar in a separate interpreter."""
        script = ("import icalendar, json, sys\n"
                  "cal = icalendar.Calendar.from_ical(sys.stdin.buffer.read())\n"
                  "events = [{k: str(v.to_ical(), 'utf-8') if hasattr(v, 'to_ical') else str(v)\n"
                  "           for k, v in e.property_items(recursive=False) if k not in ('BEGIN', 'END')}\n"
                  "          for e in cal.walk('VEVENT')]\n"
                  "print(json.dumps({'calendar': str(cal.get('PRODID')), 'events': events,\n"
                  "                  'summaries': [str(e.get('SUMMARY')) for e in cal.walk('VEVENT')],\n"
                  "                  'descriptions': [str(e.get('DESCRIPTION')) for e in cal.walk('VEVENT')]}))\n")
        out = subprocess.run([ICALENDAR_PYTHON, "-c", script], input=content.encode(), capture_output=True)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        return json.loads(out.stdout)

    def calendar(self):
        return self.ledger.ok({"op": "calendar_export"})["calendar"]

    def test_an_empty_ledger_gives_the_bare_calendar(self):
        calendar = self.calendar()
        self.assertEqual(calendar["content"],
                         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//VelkoArray//Norvi Local Calendar//EN\r\n"
                         "CALSCALE:GREGORIAN\r\nEND:VCALENDAR\r\n")
        self.assertEqual(len(calendar["content"].encode()), 113)
        self.assertEqual({k: v for k, v in calendar.items() if k != "content"},
                         {"filename": "norvi-calendar.ics", "status": "LOCAL_EXPORT"})
        self.assertEqual(self.parse_calendar(calendar["content"])["events"], [])

    def test_events_are_written_folded_escaped_and_readable(self):
        data = new_data()
        data["events"] = [
            {"id": "e1", "title": "a" * 100, "start": "2024-05-01T09:30:00Z", "end": "2024-05-01T10:00:00Z",
             "notes": "x"},
            {"id": "e2", "title": "a,b;c\\d\n", "start": 5, "notes": None},
            {"id": "e3", "title": "é" * 40, "start": "2024-05-01T09:30:00Z", "end": "2024-05-01T10:00:00Z",
             "notes": "line one\nline two\r"},
            {"id": "x\r\nATTENDEE:y", "title": "t", "start": "2024-05-01T09:30:00Z\nX-A:1",
             "end": "2024-05-01\u0085T10:00:00Z", "notes": ""},
        ]
        write_ledger(self.root, data)
        content = self.calendar()["content"]
        lines = content.split("\r\n")
        self.assertEqual(lines[-1], "")
        self.assertTrue(all(len(line.encode()) <= 75 for line in lines))
        self.assertIn("SUMMARY:" + "a" * 67 + "\r\n " + "a" * 33 + "\r\n", content)
        self.assertIn("\r\nDTSTART:20240501T093000Z\r\nDTEND:20240501T100000Z\r\n", content)
        self.assertIn("\r\nSUMMARY:a\\,b\\;c\\\\d\\n\r\nDESCRIPTION:\r\n", content)
        self.assertIn("\r\nDTSTART:\r\nDTEND:\r\n", content)
        # 40 two-octet letters: the 34th would end at octet 76, so it starts the continuation line.
        self.assertIn("SUMMARY:" + "é" * 33 + "\r\n " + "é" * 7 + "\r\n", content)
        self.assertIn("\r\nUID:xATTENDEE:y@", content)
        self.assertIn("\r\nDTSTART:20240501T093000ZXA1\r\nDTEND:20240501T100000Z\r\n", content)
        parsed = self.parse_calendar(content)
        self.assertEqual(parsed["calendar"], "-//VelkoArray//Norvi Local Calendar//EN")
        self.assertEqual(len(parsed["events"]), 4)
        self.assertEqual(parsed["summaries"][:3], ["a" * 100, "a,b;c\\d\n", "é" * 40])
        self.assertEqual(parsed["descriptions"][2], "line one\nline two")
        self.assertFalse(any("ATTENDEE" in event or "X-A" in event for event in parsed["events"]))
        self.assertEqual(self.gen(), 0)

    def test_approved_events_export_and_parse(self):
        queued = self.ok("queue", action="CALENDAR_EVENT",
                         payload={"title": "Zoo; with kids, 🦒", "start": "2024-02-29T23:00:00Z",
                                  "end": "2024-02-29T23:59:59Z", "notes": "Tickets\nat the gate"})["queued"]
        self.ok("approve", id=queued["id"], token=queued["approval_token"])
        parsed = self.parse_calendar(self.calendar()["content"])
        self.assertEqual(parsed["summaries"], ["Zoo; with kids, 🦒"])
        self.assertEqual(parsed["descriptions"], ["Tickets\nat the gate"])
        self.assertTrue(parsed["events"][0]["UID"].startswith(queued["id"] + "@"))

    def test_the_care_handoff_carries_only_family_records_and_its_digest(self):
        data = fresh_mail(new_data())
        data["generation"] = 4
        data["accounts"] = [{"id": "acc1", "address": "a@b"}]
        data["interests"] = [{"id": "i1", "topic": "t", "label": "Bikes", "status": "USER", "provenance": [1]},
                             {"id": "i2", "provenance": []}]
        data["memories"] = [{"id": "m", "title": "T", "text": "x", "created_at": 1}]
        data["mobile"] = [{"id": "n1", "note": "call grandma"}]
        data["events"] = [{"id": "e1", "title": "é"}]
        data["projects"] = [{"id": "p1", "title": "Garden"}]
        data["queue"] = [{"id": "q"}]
        data["products"] = [{"id": "pr"}]
        write_ledger(self.root, data)
        before = read_bytes(self.root)
        reply = self.ledger.ok({"op": "mobile_export"})
        mobile = reply["mobile"]
        self.assertEqual(reply["data"], data)
        self.assertEqual((mobile["filename"], mobile["status"]), ("norvi-care-handoff.json", "LOCAL_EXPORT"))
        self.assertEqual(mobile["integrity_sha256"], hashlib.sha256(mobile["content"].encode()).hexdigest())
        tampered = mobile["content"].replace("Garden", "Gardem")
        self.assertNotEqual(hashlib.sha256(tampered.encode()).hexdigest(), mobile["integrity_sha256"])
        doc = json.loads(mobile["content"])
        self.assertEqual(list(doc), ["authority", "created_at", "delivery", "events", "generation", "interests",
                                     "memories", "note", "projects", "schema"])
        self.assertEqual(mobile["content"], compact(doc))
        self.assertEqual(doc, {
            "authority": "NONE", "created_at": doc["created_at"], "delivery": "MANUAL_PRIVATE_HANDOFF",
            "events": data["events"], "generation": 4,
            "interests": [{"label": "Bikes", "status": "USER"}, {"label": None, "status": None}],
            "memories": [{"text": "x", "title": "T"}], "note": data["mobile"], "projects": data["projects"],
            "schema": "velko.norvi.care-handoff.v1"})
        self.assertGreater(doc["created_at"], 1700000000)
        self.assert_unchanged(before)


def main():
    LedgerCase.program = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)


if __name__ == "__main__":
    main()
