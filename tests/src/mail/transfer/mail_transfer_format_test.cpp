/*
 * Pins down the byte-level format of the spool: which JSON text is let in, which typed records are
 * read from it, how lines are written and how ids and names are derived. Text goes through
 * strict_json_gate, then a typed reader, and a manifest finally through validate_manifest; each
 * stage refuses with its own code. The derived values form a chain from job id and source cut to
 * recovery id and payload file name, so an early change alters what follows. Python recomputes
 * that chain, and the manifest cases rebuild parts of it to reach the check they aim at.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "mail/transfer/mail_transfer.hpp"
#include "tests/src/mail/transfer/transfer_fixture.hpp"

namespace format = mail_transfer_format;
using norvi::Json;
using transfer_test::code_of;
using transfer_test::python3;

namespace {

// nested_arrays(2) gives "[[]]"; the depth counts the outermost array too.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A manifest with no items and three absent proofs, written by the encoder.
format::Manifest empty_manifest() {
  // Byte totals and the item list stay at their defaults, which validate_manifest accepts for a
  // manifest without items.
  format::Manifest m;
  m.schema = format::kSpoolSchema;
  m.job_id = std::string(64, 'a');
  // Placeholder bindings are enough here: validate_manifest does not compare them with real
  // owners.
  m.source_binding = Json{{"type", "source"}};
  m.destination_binding = Json{{"type", "destination"}};
  // Follows the order of kVariants, which is part of the hashed text; later tests also rely on it
  // when they pick a proof by index.
  for (const char* kind : format::kVariants) m.proofs.push_back({kind, format::kAbsent, {}});
  // The cut is a digest over the proofs, so it can be taken only once they are complete. Whoever
  // edits a proof afterwards has to compute it again.
  m.source_cut_sha256 = *format::source_cut_sha256(m.proofs);
  return m;
}

}  // namespace

TEST(StrictJsonGate, AcceptsExactlyOneStrictValue) {
  struct Case {
    std::string text;
    const char* kind;  // nullptr: refused
  } cases[] = {
      {R"({"a":1,"\u0061":2})", nullptr},
      {R"([{"a":1},{"a":2}])", "array"},
      {nested_arrays(127), "array"},
      {nested_arrays(128), nullptr},
      {"\xEF\xBB\xBF{}", nullptr},
      {"{}\n", "object"},
      {std::string("{}\0", 3), nullptr},
      {"{},", nullptr},
      {"{} {}", nullptr},
      {" \t\r\n1 ", "unsigned"},
      {"", nullptr},
      {" ", nullptr},
      {"1e400", nullptr},
      {"18446744073709551615", "unsigned"},
      {"18446744073709551616", "float"},
      {"-0", "float"},
      {"-5", "integer"},
      {"5.0", "float"},
      {"01", nullptr},
      {"+1", nullptr},
      {"\"\\udc00\"", nullptr},
      {"\"\x01\"", nullptr},
      {"\"\xC3\x28\"", nullptr},
      {"[1,]", nullptr},
      {R"({"a":1,})", nullptr},
      {"NaN", nullptr},
  };
  for (const auto& c : cases) {
    auto r = mail_transfer::strict_json_gate(c.text);
    if (c.kind == nullptr) {
      EXPECT_EQ(code_of(r), "MAIL_TRANSFER_STRICT_JSON") << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    // is_number_integer is also true for unsigned values, so unsigned has to be asked first.
    // "object" is what remains when no other kind matches.
    const std::string kind = r->is_number_float()      ? "float"
                             : r->is_number_unsigned() ? "unsigned"
                             : r->is_number_integer()  ? "integer"
                             : r->is_array()           ? "array"
                                                       : "object";
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

// Each text passes the strict gate, so the refusals come from read_stamp itself. Values are not
// converted: 5.0 is no integer, and -0 arrives as a float. The ranges belong to the field:
// 4294967296 is one too many for a 32-bit uid, 9223372036854775808 one too many for a signed
// 64-bit time. The positional form needs its ten values, so nine are refused.
TEST(TypedReaders, FieldsOfTheirKindOnly) {
  const std::string stamp =
      R"({"dev":1,"ino":2,"uid":3,"mode":33152,"links":1,"bytes":5,"mt":-1,"mtn":0,"ct":7,"ctn":8})";
  EXPECT_EQ(format::read_stamp(*mail_transfer::strict_json_gate(stamp))->modified, -1);
  // The positional form: the ten values in field order.
  EXPECT_EQ(format::read_stamp(*mail_transfer::strict_json_gate("[1,2,3,33152,1,5,-1,0,7,8]"))->bytes, 5u);
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {R"({"dev":-5,"ino":2,"uid":3,"mode":1,"links":1,"bytes":5,"mt":0,"mtn":0,"ct":0,"ctn":0})", "SHAPE"},
      {R"({"dev":5.0,"ino":2,"uid":3,"mode":1,"links":1,"bytes":5,"mt":0,"mtn":0,"ct":0,"ctn":0})", "SHAPE"},
      {R"({"dev":1,"ino":2,"uid":3,"mode":1,"links":1,"bytes":5,"mt":5.0,"mtn":0,"ct":0,"ctn":0})", "SHAPE"},
      {R"({"dev":18446744073709551616,"ino":2,"uid":3,"mode":1,"links":1,"bytes":5,"mt":0,"mtn":0,"ct":0,"ctn":0})",
       "SHAPE"},
      {R"({"dev":1,"ino":2,"uid":4294967296,"mode":1,"links":1,"bytes":5,"mt":0,"mtn":0,"ct":0,"ctn":0})", "SHAPE"},
      {R"({"dev":1,"ino":2,"uid":3,"mode":1,"links":1,"bytes":5,"mt":9223372036854775808,"mtn":0,"ct":0,"ctn":0})",
       "SHAPE"},
      {R"({"dev":1,"ino":2,"uid":3,"mode":1,"links":1,"bytes":5,"mt":-0,"mtn":0,"ct":0,"ctn":0})", "SHAPE"},
      {"[1,2,3,33152,1,5,-1,0,7]", "SHAPE"},
      {R"("stamp")", "SHAPE"},
  };
  for (const auto& c : cases) {
    // The table holds the end of the code only: "SHAPE" stands for MAIL_TRANSFER_SHAPE.
    EXPECT_EQ(code_of(format::read_stamp(*mail_transfer::strict_json_gate(c.text))),
              std::string("MAIL_TRANSFER_") + c.code)
        << c.text;
  }
  EXPECT_EQ(format::read_stamp(*mail_transfer::strict_json_gate(stamp))->mode, 33152u);
}

// Parsing checks the shape, meaning the fields and their kinds; whether the values fit together is
// left to validate_manifest.
TEST(TypedReaders, ManifestHasExactlyItsFields) {
  const format::Manifest m = empty_manifest();
  const std::string bytes = *format::encode_manifest(m);
  auto back = format::parse_manifest(bytes);
  ASSERT_TRUE(back.ok()) << code_of(back);
  // Compares bytes rather than fields, since the manifest is identified by its digest and a
  // different spelling would be a different manifest.
  EXPECT_EQ(*format::encode_manifest(*back), bytes);
  EXPECT_EQ(code_of(format::validate_manifest(*back)), "OK");

  // Edits the generic JSON form, because the typed Manifest can neither hold an unknown field nor
  // lack one.
  Json extra = *mail_transfer::strict_json_gate(bytes);
  extra["comment"] = "hi";
  EXPECT_EQ(code_of(format::parse_manifest(*format::encode_value(extra))), "MAIL_TRANSFER_SHAPE");
  Json missing = *mail_transfer::strict_json_gate(bytes);
  missing.erase("payload_bytes");
  EXPECT_EQ(code_of(format::parse_manifest(*format::encode_value(missing))), "MAIL_TRANSFER_SHAPE");
  // Cut-off text already fails at the gate, hence a code other than the shape one.
  EXPECT_EQ(code_of(format::parse_manifest("{\"schema\":")), "MAIL_TRANSFER_STRICT_JSON");
  EXPECT_EQ(code_of(format::parse_origin_key("{\"a\":\"b\"}")), "MAIL_TRANSFER_SHAPE");
  // An origin key must be an array, but its elements may be of mixed kinds.
  EXPECT_EQ(format::parse_origin_key("[\"a\",1]")->size(), 2u);
}

// Equal values have to give equal bytes, since the lines are hashed. Keys are sorted, "/" and
// non-ASCII text stay as they are, and 0x1f is escaped while 0x7f is not. Floats are refused
// altogether, even -0.0, and so is invalid UTF-8.
TEST(JsonLines, CompactSortedOneLineFeed) {
  struct Case {
    Json value;
    const char* text;  // nullptr: MAIL_TRANSFER_JSON
  } cases[] = {
      {Json{{"b", 1}, {"a", "x/y"}}, "{\"a\":\"x/y\",\"b\":1}\n"},
      {Json("\x1f"), "\"\\u001f\"\n"},
      {Json("\x7f"), "\"\x7f\"\n"},
      {Json("\b\f\n\r\t\"\\"), "\"\\b\\f\\n\\r\\t\\\"\\\\\"\n"},
      {Json("Zoë ✓"), "\"Zoë ✓\"\n"},
      {Json{{"z", Json::array({nullptr, true, false, -3, 18446744073709551615ULL})}, {"é", Json::object()}},
       "{\"z\":[null,true,false,-3,18446744073709551615],\"é\":{}}\n"},
      {Json{{"a", 1.5}}, nullptr},
      {Json(-0.0), nullptr},
      {Json(std::string("\xC3\x28")), nullptr},
  };
  for (const auto& c : cases) {
    auto r = format::encode_value(c.value);
    if (c.text == nullptr) {
      EXPECT_EQ(code_of(r), "MAIL_TRANSFER_JSON") << c.value.dump();
    } else {
      EXPECT_EQ(code_of(r), "OK") << c.value.dump();
      if (r) {
        EXPECT_EQ(*r, c.text);
      }
    }
  }
  // Typed records keep their field order.
  format::SourceStamp s;
  // The fields left unset are written as 0, so a record does not get shorter.
  s.device = 1;
  s.inode = 2;
  s.modified = -4;
  format::JsonLine line;
  line.stamp(s);
  EXPECT_EQ(*std::move(line).finish(),
            "{\"dev\":1,\"ino\":2,\"uid\":0,\"mode\":0,\"links\":0,\"bytes\":0,\"mt\":-4,\"mtn\":0,\"ct\":0,"
            "\"ctn\":0}\n");
  // The quote inside the second string is escaped, so a name cannot end its string early and pass
  // for another input.
  EXPECT_EQ(*format::encode_payload_name_input("T", "x\"y"), "[\"T\",\"x\\\"y\"]\n");
}

// The derived values against python3's own reading of their definitions.
TEST(DerivedValues, MatchAnIndependentComputation) {
  // Job id and cut feed the recovery id, and that feeds the file name, so one wrong step shows in
  // the later values too.
  const std::string job = mail_transfer::typed_mail_job_id(Json(nullptr));
  std::vector<format::SourceProof> absent;
  for (const char* kind : format::kVariants) absent.push_back({kind, format::kAbsent, {}});
  const std::string cut = *format::source_cut_sha256(absent);
  // The origin key is itself JSON text. It goes into the id's hashed line as a string, with its
  // quotes escaped, not as a nested array.
  const std::string origin = "[\"" + std::string(32, 'a') + "\"]";
  const std::string id = *format::recovery_id_of(job, cut, "OUTGOING_AUTHORED", origin, std::string(64, 'b'));
  const std::string name = *format::payload_file_name(id);

  // Spells out the prefixes, the separators and the closing line feed instead of calling the
  // encoder, so a change in the encoder cannot hide itself. The file name is the first 32 hex
  // digits of a digest plus ".json".
  const std::string expected = python3(R"(
import hashlib, json
h = lambda s: hashlib.sha256(s.encode()).hexdigest()
line = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False) + "\n"
job = h("NORVI_TYPED_MAIL_JOB_V1|null")
kinds = ("TARVE_REPLY", "NATIVE_GMAIL_REPLY", "OUTGOING_AUTHORED")
cut = h(line([{"kind": k, "status": "ABSENT", "files": []} for k in kinds]))
origin = json.dumps(["a" * 32]).replace(" ", "")
rid = h(line(["NORVI_RECOVERED_MAIL_ID_V1", job, cut, "OUTGOING_AUTHORED", origin, "b" * 64]))
name = h(line(["NORVI_RECOVERED_MAIL_PAYLOAD_V1", rid]))[:32] + ".json"
print(job, cut, rid, name, end="")
)");
  EXPECT_EQ(job + " " + cut + " " + id + " " + name, expected);
}

// The cases start from a manifest that passes and break one rule each. Since the cut covers the
// proofs and the recovery id covers the cut, a case that edits a proof has to renew the cut, or
// the binding check would refuse it first.
TEST(ManifestCheck, RefusesWhatTheSpoolCannotHold) {
  format::Manifest base = empty_manifest();
  // One outgoing item under a VERIFIED proof, named from its own fields.
  base.proofs[2].status = format::kVerified;
  // A VERIFIED outgoing proof needs both files; a case below removes the second one.
  for (const char* n : {".outgoing-owner-v1", ".outgoing-session-v1"}) {
    format::FileProof f{n, std::string(64, 'c'), {}};
    f.generation.links = 1;
    f.generation.mode = 0100600;
    base.proofs[2].files.push_back(f);
  }
  base.source_cut_sha256 = *format::source_cut_sha256(base.proofs);
  // Derives id and file name from the item's own fields and adds its 10 bytes to the total, so the
  // added item is consistent in itself. It reads the manifest's cut and must therefore run after
  // the cut is set.
  auto add_item = [&](format::Manifest& m, const char* variant, std::string origin, const char* state) {
    format::Item item{"", "", variant, origin, std::string(64, 'd'), 10, state};
    item.recovery_id = *format::recovery_id_of(m.job_id, m.source_cut_sha256, variant, origin, item.payload_sha256);
    item.filename = *format::payload_file_name(item.recovery_id);
    m.items.push_back(item);
    m.payload_bytes += 10;
  };
  add_item(base, "OUTGOING_AUTHORED", "[\"op1\"]", "SENT");
  ASSERT_EQ(code_of(format::validate_manifest(base)), "OK");

  struct Case {
    const char* what;
    std::function<void(format::Manifest&)> change;
    const char* code;
  } cases[] = {
      {"schema", [](auto& m) { m.schema = "X"; }, "MANIFEST_BINDING"},
      {"job id", [](auto& m) { m.job_id = std::string(64, 'A'); }, "MANIFEST_BINDING"},
      {"cut", [](auto& m) { m.source_cut_sha256 = std::string(64, '0'); }, "MANIFEST_BINDING"},
      {"source bytes", [](auto& m) { m.source_bytes = format::kSourceBudget + 1; }, "MANIFEST_BINDING"},
      {"payload bytes", [](auto& m) { m.payload_bytes += 1; }, "ITEM_LIMIT"},
      {"variant", [](auto& m) { m.items[0].variant = "OTHER"; }, "ITEM_VARIANT"},
      {"manifest name", [](auto& m) { m.items[0].filename = format::kManifestName; }, "ITEM_SHAPE"},
      {"absent proof", [&add_item](auto& m) { add_item(m, "TARVE_REPLY", "[\"a\",\"b\",\"c\"]", "UNSENT"); },
       "ITEM_SHAPE"},
      {"same origin twice", [&add_item](auto& m) { add_item(m, "OUTGOING_AUTHORED", "[\"op1\"]", "SENT"); },
       "ITEM_SHAPE"},
      {"origin length", [&add_item](auto& m) {
         // Drops the first item together with its bytes, leaving the new item as the only one and
         // the total at 10.
         m.items.clear();
         m.payload_bytes = 0;
         add_item(m, "OUTGOING_AUTHORED", "[\"op1\",\"x\"]", "SENT");
       }, "ITEM_ORIGIN"},
      {"origin not JSON", [&add_item](auto& m) {
         // Deriving the id does not parse the origin, so the unclosed array gets as far as the
         // validator and is refused there.
         m.items.clear();
         m.payload_bytes = 0;
         add_item(m, "OUTGOING_AUTHORED", "[\"op1\"", "SENT");
       }, "STRICT_JSON"},
      {"recovery id", [](auto& m) { m.items[0].payload_sha256 = std::string(64, 'e'); }, "ITEM_BINDING"},
      {"state", [](auto& m) { m.items[0].source_state = "UNSENT"; }, "ITEM_STATE"},
      {"proof kind", [](auto& m) {
         // With the cut renewed, the binding check passes and the repeated kind is what gets
         // refused.
         m.proofs[0].kind = "NATIVE_GMAIL_REPLY";
         m.source_cut_sha256 = *format::source_cut_sha256(m.proofs);
       }, "SOURCE_PROOF"},
      {"absent proof with files", [](auto& m) {
         m.proofs[0].files.push_back(m.proofs[2].files[0]);
         m.source_cut_sha256 = *format::source_cut_sha256(m.proofs);
       }, "SOURCE_PROOF"},
      {"outgoing proof without its session", [](auto& m) {
         m.proofs[2].files.pop_back();
         m.source_cut_sha256 = *format::source_cut_sha256(m.proofs);
       }, "SOURCE_PROOF"},
  };
  for (const auto& c : cases) {
    format::Manifest m = base;
    c.change(m);
    EXPECT_EQ(code_of(format::validate_manifest(m)), std::string("MAIL_TRANSFER_") + c.code) << c.what;
  }
}
