/*
 * Tests the validation of a single stored draft as a table of small edits. Each row takes a valid
 * draft from the fixture, changes it through a function and compares the resulting code with what
 * is expected. A refusal has one code whatever the reason, so the row's text, printed on failure,
 * tells which rule was touched.
 */
#include "mail/draft_store/stored_draft.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/src/mail/draft_store/store_fixture.hpp"

using norvi::Json;
using store_test::code_of;
using store_test::make_draft;

TEST(StoredDraft, ValidationTable) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool valid;
  };
  // Repeats a unit and not a byte, so limits are tried in characters: 16384 of U+00E9 make 32768
  // bytes in UTF-8 and must still pass.
  auto text_of = [](std::size_t n, const std::string& unit) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Length limits come in pairs, the last accepted and the first refused, such as 512 and 513 for
  // the subject. The rows that borrow from draft 99 use well-formed values, so they fail because
  // they don't belong to this message.
  const std::vector<Case> cases = {
      {"as made", [](Json&) {}, true},
      {"a 24th key", [](Json& d) { d["extra"] = 1; }, false},
      {"a key missing", [](Json& d) { d.erase("references"); }, false},
      {"a key renamed", [](Json& d) { d.erase("references"); d["reference"] = ""; }, false},
      {"connected_at 1.0", [](Json& d) { d["connected_at"] = 1.0; }, false},
      {"connected_at -1", [](Json& d) { d["connected_at"] = -1; }, false},
      {"connected_at as text", [](Json& d) { d["connected_at"] = "1"; }, false},
      {"connected_at 2^64-1", [](Json& d) { d["connected_at"] = UINT64_MAX; }, true},
      {"connected_at 0", [](Json& d) { d["connected_at"] = 0; }, true},
      {"text of spaces and newlines", [](Json& d) { d["text"] = " \n\r\n  "; }, false},
      {"text of ideographic spaces", [](Json& d) { d["text"] = "\u3000\u2028"; }, false},
      {"empty text", [](Json& d) { d["text"] = ""; }, false},
      {"text with a TAB inside", [](Json& d) { d["text"] = "a\tb"; }, true},
      {"text with a form feed", [](Json& d) { d["text"] = "a\fb"; }, false},
      {"text of 16384 wide characters", [&](Json& d) { d["text"] = text_of(16384, "\u00e9"); }, true},
      {"text of 16385 characters", [&](Json& d) { d["text"] = text_of(16385, "a"); }, false},
      {"subject with a TAB", [](Json& d) { d["subject"] = "a\tb"; }, false},
      {"subject of 512 characters", [&](Json& d) { d["subject"] = text_of(512, "\u4e2d"); }, true},
      {"subject of 513 characters", [&](Json& d) { d["subject"] = text_of(513, "a"); }, false},
      {"sender with U+0085", [](Json& d) { d["sender"] = "a\u0085b"; }, false},
      {"empty sender", [](Json& d) { d["sender"] = ""; }, true},
      {"empty recipient", [](Json& d) { d["recipient"] = ""; }, false},
      {"upper-case hex generation", [](Json& d) { d["generation"] = std::string(64, 'F'); }, true},
      {"generation of 63 digits", [](Json& d) { d["generation"] = std::string(63, 'a'); }, false},
      {"generation with a letter past f", [](Json& d) { d["generation"] = std::string(63, 'a') + "g"; }, false},
      {"thread id with a dot", [](Json& d) { d["thread_id"] = "a.b"; }, false},
      {"thread id of 129 bytes", [](Json& d) { d["thread_id"] = std::string(129, 'a'); }, false},
      {"body not available", [](Json& d) { d["body_available"] = false; }, false},
      {"delivery available", [](Json& d) { d["delivery_available"] = true; }, false},
      {"state SENT", [](Json& d) { d["state"] = "SENT"; }, false},
      {"send_default as given", [](Json& d) { d["send_default"] = "SEND"; }, false},
      {"id of another message", [](Json& d) { d["id"] = make_draft(99)["id"]; }, false},
      {"projection of another message", [](Json& d) { d["projection_sha256"] = make_draft(99)["projection_sha256"]; },
       false},
      {"source_ref of another account", [](Json& d) { d["source_ref"] = "local-gmail-message:acct-2:msg0"; }, false},
      {"id in upper-case hex",
       [](Json& d) {
         std::string id = d["id"];
         // The cast matters because toupper is undefined for negative values of a plain char.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The loop also raised the prefix, so "mail-" is put back and the hex digits remain as
         // the sole change. Unlike generation, which may be upper case, the id must equal the
         // digest exactly.
         d["id"] = "mail-" + id.substr(5);
       },
       false},
  };
  for (const Case& c : cases) {
    // A new draft for each row keeps one edit from leaking into the next.
    Json draft = make_draft(0);
    c.change(draft);
    EXPECT_EQ(code_of(transmit::validate_stored_draft(draft)), c.valid ? "OK" : "TRANSMIT_STORED_DRAFT_HELD")
        << c.what;
  }
  // A value that is not an object gets the same code instead of an exception.
  EXPECT_EQ(code_of(transmit::validate_stored_draft(Json::array())), "TRANSMIT_STORED_DRAFT_HELD");
}
