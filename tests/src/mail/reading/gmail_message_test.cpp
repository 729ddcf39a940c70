// Gmail message conversion: which body text a MIME tree yields, HTML to text, the headers and the reply address,
// the attachment list and its checks, and the bounds of every walk, each at its edge.
#include "mail/reading/gmail_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace {

using namespace gmail_message;
using norvi::Json;

// The shape of one entry in a part's header list. Names are kept as given, so a test can vary
// their case.
Json header(const std::string& name, const std::string& value) { return Json{{"name", name}, {"value", value}}; }

// A leaf part holding `bytes` as base64url without padding.
Json leaf(const std::string& mime, const std::string& bytes, Json headers = Json::array(),
          const std::string& filename = "") {
  // The size is that of the raw bytes, not of the encoded text: "ab" has size 2 and data "YWI".
  // Tests that need the two to disagree overwrite one of them afterwards.
  return Json{{"mimeType", mime},
              {"filename", filename},
              {"headers", std::move(headers)},
              {"body", {{"size", bytes.size()}, {"data", norvi::crypto::base64url_encode(bytes)}}}};
}

// A container has a size of 0 and no data of its own; its content is in the parts.
Json multipart(const std::string& mime, Json children) {
  return Json{{"mimeType", mime}, {"filename", ""}, {"headers", Json::array()}, {"body", {{"size", 0}}},
              {"parts", std::move(children)}};
}

// An attachment part served apart (attachment id) or inline (data).
Json attachment(const std::string& name, std::uint64_t size, bool inline_data = false,
                const std::string& mime = "application/pdf") {
  // For a part served apart the size is only a claim, as no bytes come with it. That is why sizes
  // of more than a gigabyte cost nothing to test.
  Json body = {{"size", size}};
  // Inline data really holds that many bytes, so the claimed size and the decoded length agree.
  if (inline_data) body["data"] = norvi::crypto::base64url_encode(std::string(size, 'x'));
  else body["attachmentId"] = "ANGjdJ_" + std::to_string(size);
  return Json{{"mimeType", mime}, {"filename", name}, {"headers", Json::array()}, {"body", body}};
}

// A message whose payload is `payload` with the root headers added in front of its own.
Json message(Json payload, Json headers = Json::array({header("From", "Ann <Ann@Example.com>"),
                                                       header("Subject", "Hello"),
                                                       header("Date", "Mon, 7 Dec 2026 10:00:00 +0000"),
                                                       header("Message-ID", "<id-1@mail.example.com>")})) {
  // Reads the payload's own headers before the next line overwrites them, so payloads must carry a
  // header list, even an empty one. A header present in both lists ends up in the message twice.
  for (const auto& h : payload["headers"]) headers.push_back(h);
  payload["headers"] = headers;
  return Json{{"id", "m1"}, {"threadId", "t-1_A"}, {"payload", std::move(payload)}};
}

std::string outcome(const Json& m) {
  // The id asked for is the one message() writes. The result is either the text or the error code,
  // so a table needs one column for both.
  auto r = import_message(m, "m1");
  return r.ok() ? (*r)["text"].get<std::string>() : r.status().code();
}

Json nested(int depth) {
  Json part = leaf("text/plain", "deep");
  // The depth counts the containers around the leaf: nested(16) is a text inside sixteen
  // multiparts, and nested(0) is the bare text.
  for (int i = 0; i < depth; ++i) part = multipart("multipart/mixed", Json::array({part}));
  return part;
}

// The container counts as a part too, so 255 children make 256 parts.
Json many_parts(int children) {
  Json list = Json::array();
  for (int i = 0; i < children; ++i) list.push_back(leaf("text/plain", "x"));
  return multipart("multipart/mixed", list);
}

std::string lines_of_x(int n) {
  std::string s;
  // The line break goes in front of each x but the first, so there is none at the end: n = 3 gives
  // "x\nx\nx", the way the texts of sibling parts are joined.
  for (int i = 0; i < n; ++i) s += i ? "\nx" : "x";
  return s;
}

Json attachments(int n) {
  // The text part comes first and is not counted in n.
  Json list = Json::array({leaf("text/plain", "body")});
  for (int i = 0; i < n; ++i) list.push_back(attachment("a" + std::to_string(i) + ".pdf", 10));
  return multipart("multipart/mixed", list);
}

TEST(GmailMessageTest, TheBodyTextEachTreeYields) {
  // The charset is accepted in upper case here and in quotes on the next line.
  const Json plain = leaf("text/plain", "p", Json::array({header("Content-Type", "text/plain; charset=UTF-8")}));
  const Json html = leaf("text/html", "<b>h</b>", Json::array({header("Content-Type", "text/html; charset=\"utf-8\"")}));
  Json padded = leaf("text/plain", "ab");
  // Gives the same two bytes with the "=" added; the size of 2 set by leaf() still fits.
  padded["body"]["data"] = "YWI=";
  Json rfc822 = leaf("message/rfc822", "From: x\r\n\r\nhi");
  Json rfc822_attached = rfc822;
  // The disposition header alone makes this an attachment; the part's filename stays empty.
  // Without it the embedded message would belong to the body, and a body holding one is refused.
  rfc822_attached["headers"] = Json::array({header("Content-Disposition", "attachment; filename=x.eml")});
  Json calendar = leaf("text/calendar", "BEGIN:VCALENDAR");
  Json named_calendar = calendar;
  // Here the file name alone decides, with no disposition header. An unnamed calendar part counts
  // as body content of a kind that cannot be shown as text.
  named_calendar["filename"] = "invite.ics";
  // The expected column holds the text or, for a refused message, the code. A PDF by itself is no
  // refusal but a message with an empty text.
  struct Case {
    const char* name;
    Json payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"alternative keeps the plain text", multipart("multipart/alternative", Json::array({plain, html})), "p"},
      {"mixed keeps both in order", multipart("multipart/mixed", Json::array({plain, html})), "p\nh"},
      {"only HTML", leaf("text/html", "<p>a</p><p>b</p>"), "a\nb"},
      {"padded base64url", padded, "ab"},
      {"ISO-8859-1 refused", leaf("text/plain", "x", Json::array({header("Content-Type", "text/plain; charset=ISO-8859-1")})),
       kBodyUnsupported},
      {"an inline message/rfc822 refused", multipart("multipart/mixed", Json::array({plain, rfc822})), kBodyUnsupported},
      {"an attached message/rfc822 passed over", multipart("multipart/mixed", Json::array({plain, rfc822_attached})), "p"},
      {"an unnamed text/calendar refused", multipart("multipart/mixed", Json::array({plain, calendar})), kBodyUnsupported},
      {"a named text/calendar is an attachment", multipart("multipart/mixed", Json::array({plain, named_calendar})), "p"},
      {"only a PDF: no text", attachment("a.pdf", 3), ""},
      {"mixed without children", multipart("multipart/mixed", Json::array()), kBodyUnsupported},
      {"encrypted", multipart("multipart/encrypted", Json::array({plain})), kBodyUnsupported},
      {"a control character in the text", leaf("text/plain", "a\x01"), kBodyUnsupported},
      {"not UTF-8", leaf("text/plain", "\xff"), kBodyUnsupported},
      {"depth 16", nested(16), "deep"},
      {"depth 17", nested(17), kBodyUnsupported},
      {"256 parts", many_parts(255), lines_of_x(255)},
      {"257 parts", many_parts(256), kBodyUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(message(c.payload)), c.expected) << c.name;

  // Body data is length-checked before it is decoded: 349,533 characters reach the decoder (and a text of that
  // length is never base64), one more is too large.
  Json at_limit = leaf("text/plain", "");
  // 349,533 is 4 * 87,383 + 1, and a single leftover character carries six bits, too few for a
  // byte. So this length fails in the decoder, with the "unsupported" code, and not on the length
  // check.
  at_limit["body"]["data"] = std::string(kMaxEncodedBody, 'A');
  EXPECT_EQ(outcome(message(at_limit)), kBodyUnsupported);
  at_limit["body"]["data"] = std::string(kMaxEncodedBody + 1, 'A');
  EXPECT_EQ(outcome(message(at_limit)), kBodyTooLarge);
  // The largest body decodes; the size must be the decoded length.
  EXPECT_EQ(outcome(message(leaf("text/plain", std::string(kMaxBodyBytes, 'a')))), std::string(kMaxBodyBytes, 'a'));
  Json wrong_size = leaf("text/plain", "abc");
  // "abc" is three bytes. A claimed size of 4 refuses the whole message, as the text could have
  // been cut short.
  wrong_size["body"]["size"] = 4;
  EXPECT_EQ(outcome(message(wrong_size)), kBodyUnsupported);
}

TEST(GmailMessageTest, HtmlBecomesTextInOnePass) {
  // Neighbouring block ends and line breaks collapse into one newline, and the ends are trimmed. A
  // ">" inside quotes does not close its tag. References that name no character stay as they were
  // written: D800 is a surrogate, and 99999999999 lies far above the last code point, 10FFFF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"a<br><br/>b", "a\nb"},
      {"a&nbsp;b", "a b"},
      {"&#65;&#x41;&#X41;&#+65;&#x+41;", "AAAAA"},
      {"&lt;&gt;&quot;&apos;&amp;&#39;", "<>\"'&'"},
      {"&copy; &; &#xD800; &#99999999999; a & b", "&copy; &; &#xD800; &#99999999999; a & b"},
      {"&abcdefghijklmnopq;", "&abcdefghijklmnopq;"},  // no ";" within seventeen bytes
      {"<style>p{}</style><script>if (a) x(\"<i>\")</script><head><title>t</title></head>x", "x"},
      {"<template>t</template>a<!-- <p>c</p> -->b", "ab"},
      {"<blockquote>quoted</blockquote>", "quoted"},
      {"<a href='x>y' title=\"q>\">link</a>", "link"},
      {"<SCRIPT>x</script >y", "y"},
      {"  <div> spaced </div>  ", "spaced"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) {
    auto r = html_to_text(html);
    ASSERT_TRUE(r.ok()) << html;
    EXPECT_EQ(*r, text) << html;
  }
  // Anything opened and not closed is refused instead of guessed at. The bare "<" in "a < b" opens
  // a tag that never ends, and in "<script>x<y</script>" the tag starting at "<y" swallows the
  // closing one.
  for (const std::string bad : {"<style>open", "a<!-- open", "a < b", "<script>x<y</script>", "<p",
                           // "<b) x()</script>" is one tag inside the script, which then never closes
                           "<script>if (a<b) x()</script>after"}) {
    EXPECT_EQ(html_to_text(bad).status().code(), kBodyUnsupported) << bad;
  }
  // A NUL from an entity is text the message then refuses.
  EXPECT_EQ(*html_to_text("a&#0;b"), std::string("a\0b", 3));
  // The converter lets the NUL through; the message's own test for control characters, which plain
  // text goes through as well, is what refuses it.
  EXPECT_EQ(outcome(message(leaf("text/html", "a&#0;b"))), kBodyUnsupported);
  // The letters alone would just fit, so the three bytes of the tag are what takes this over the
  // limit, even though no tag appears in the text.
  EXPECT_EQ(html_to_text(std::string(kMaxBodyBytes, 'a') + "<p>").status().code(), kBodyTooLarge);
  EXPECT_EQ(html_to_text(std::string(kMaxBodyBytes + 1, 'a')).status().code(), kBodyTooLarge);
}

TEST(GmailMessageTest, HeadersAndTheReplyAddress) {
  // Replaces the default root headers entirely, so a case has the headers it lists and no others.
  // The leaf adds none.
  auto local = [](Json headers) {
    return import_message(message(leaf("text/plain", "x"), std::move(headers)), "m1");
  };
  // The other headers are valid, so the 700-character subject is the reason for the refusal. It is
  // not shortened to fit.
  auto full = local(Json::array({header("from", "Ann <Ann@Example.com>"), header("Subject", std::string(700, 's')),
                                 header("Message-ID", "<id-1@mail.example.com>"), header("References", "<r@x>")}));
  EXPECT_EQ(full.status().code(), kBodyUnsupported);  // a subject over 512 characters
  // Header names match in any case. The sender keeps its spelling, while the recipient taken from
  // it is reduced to the address and put in lower case.
  auto ok = local(Json::array({header("from", "Ann <Ann@Example.com>"), header("SUBJECT", "Hi"),
                               header("Message-ID", "<id-1@mail.example.com>"), header("References", "<r@x>")}));
  ASSERT_TRUE(ok.ok()) << ok.status().code();
  // Twelve members and no more, so a field added to the result has to be added here. Without a
  // Date header, received_at is empty instead of absent.
  EXPECT_EQ(ok->size(), 12u);
  EXPECT_EQ(*ok, (Json{{"provider_message_id", "m1"}, {"thread_id", "t-1_A"}, {"sender", "Ann <Ann@Example.com>"},
                       {"subject", "Hi"}, {"received_at", ""}, {"text", "x"}, {"recipient", "ann@example.com"},
                       {"reply_eligible", true}, {"message_id_header", "<id-1@mail.example.com>"},
                       {"references", "<r@x>"}, {"content_kind", "GMAIL_FULL_TEXT"}, {"body_available", true}}));

  // A doubled or malformed From refuses the message. Doubt about where a reply would go only
  // switches replying off: the recipient is then empty. With a bad Message-ID the recipient is
  // still known, but the message cannot be replied to.
  struct Case {
    const char* name;
    Json headers;
    std::string recipient;  // or the code
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"two From headers", Json::array({header("From", "a@x.com"), header("FROM", "b@x.com")}), kBodyUnsupported, false},
      {"a tab in From", Json::array({header("From", "a@x.com\t")}), kBodyUnsupported, false},
      {"two Reply-To headers", Json::array({header("From", "a@x.com"), header("Reply-To", "r@x.com"),
                                            header("Reply-To", "s@x.com"), header("Message-ID", "<i@x>")}),
       "", false},
      {"a blank Reply-To", Json::array({header("From", "a@x.com"), header("Reply-To", "  "),
                                        header("Message-ID", "<i@x>")}),
       "a@x.com", true},
      {"Reply-To wins", Json::array({header("From", "a@x.com"), header("Reply-To", "R <R@X.com>"),
                                     header("Message-ID", "<i@x>")}),
       "r@x.com", true},
      {"a list is never replied to", Json::array({header("From", "a@x.com, b@x.com"), header("Message-ID", "<i@x>")}),
       "", false},
      {"a Message-ID without an at sign", Json::array({header("From", "a@x.com"), header("Message-ID", "<ix>")}),
       "a@x.com", false},
      {"a Message-ID with a space", Json::array({header("From", "a@x.com"), header("Message-ID", "<i @x>")}),
       "a@x.com", false},
      {"angle brackets out of place", Json::array({header("From", "a> <b@x.com>"), header("Message-ID", "<i@x>")}),
       "", false},
  };
  for (const Case& c : cases) {
    auto r = local(c.headers);
    // A refused row has no fields to look at, so its recipient column is compared with the code
    // and its eligible flag is not used.
    if (!r.ok()) {
      EXPECT_EQ(r.status().code(), c.recipient) << c.name;
      continue;
    }
    EXPECT_EQ((*r)["recipient"], c.recipient) << c.name;
    EXPECT_EQ((*r)["reply_eligible"], c.eligible) << c.name;
  }
  // The message says "m1" and the request says "m2"; content for another id must not be taken for
  // the one asked for.
  Json other = message(leaf("text/plain", "x"));
  EXPECT_EQ(import_message(other, "m2").status().code(), kBodyUnsupported);  // not the requested id
}

TEST(GmailMessageTest, AttachmentsAreListedWithoutTheirBytesAndCheckedInOrder) {
  // Part paths are child indexes counted from 0 below the root, itself "0". The text is 0.0, the
  // image 0.1 and the related container 0.2, so the PDF inside it is 0.2.0.
  Json tree = multipart("multipart/mixed",
                        Json::array({leaf("text/plain", "body"), attachment("", 3, true, "Image/PNG"),
                                     multipart("multipart/related", Json::array({attachment("r.pdf", 5242881)}))}));
  auto listed = list_attachments(message(tree));
  ASSERT_TRUE(listed.ok()) << listed.status().code();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].part_path, "0.1");
  // An attachment without a name is listed under a fixed one instead of being left out.
  EXPECT_EQ((*listed)[0].filename, kUnnamedAttachment);
  EXPECT_EQ((*listed)[0].mime_type, "image/png");
  // Inline data is handed on still encoded; the listing does not replace it with the decoded
  // bytes.
  EXPECT_EQ((*listed)[0].data, norvi::crypto::base64url_encode("xxx"));
  EXPECT_FALSE((*listed)[0].attachment_id.has_value());
  EXPECT_EQ((*listed)[1].part_path, "0.2.0");
  // 5 * 1,048,576 + 1, one byte over 5 MiB. Served apart it is still listed; the same size inline
  // is refused further down.
  EXPECT_EQ((*listed)[1].size, 5242881u);
  EXPECT_EQ((*listed)[1].attachment_id, "ANGjdJ_5242881");

  // Puts the part beside a plain text, so the code returned is about the attachment and not about
  // a message without a body.
  auto refused = [](Json part) {
    auto r = list_attachments(message(multipart("multipart/mixed", Json::array({leaf("text/plain", "b"), part}))));
    return r.ok() ? std::string("listed") : r.status().code();
  };
  // The bytes must come from exactly one place. With both an attachment id and data, or with
  // neither, the attachment is held.
  Json both = attachment("a.pdf", 3, true);
  both["body"]["attachmentId"] = "id1";
  Json neither = attachment("a.pdf", 3);
  neither["body"].erase("attachmentId");
  // Three bytes of data against a claimed size of 4.
  Json short_data = attachment("a.pdf", 3, true);
  short_data["body"]["size"] = 4;
  // Empty data counts as no data, so the id remains the one source and the part is listed.
  Json id_with_empty_data = attachment("a.pdf", 3);
  id_with_empty_data["body"]["data"] = "";
  Json fractional = attachment("a.pdf", 3);
  // A size has to be an integer in the JSON; 3.0 is refused although its value is whole.
  fractional["body"]["size"] = 3.0;
  EXPECT_EQ(refused(both), kAttachmentHeld);
  EXPECT_EQ(refused(neither), kAttachmentHeld);
  EXPECT_EQ(refused(short_data), kAttachmentSizeChanged);
  EXPECT_EQ(refused(attachment("a.pdf", 5242881, true)), kAttachmentTooLarge);
  EXPECT_EQ(refused(id_with_empty_data), "listed");
  EXPECT_EQ(refused(fractional), kAttachmentSizeChanged);
  EXPECT_EQ(refused(attachment("a.pdf", 3, false, "application/")), kAttachmentMimeHeld);
  EXPECT_EQ(refused(attachment("con.txt", 3)), kAttachmentNameHeld);
  // 1,073,741,824 is 1 GiB, and this is one byte more. Such a size is treated as a wrong claim,
  // with the "size changed" code, not as a file that is too large.
  EXPECT_EQ(refused(attachment("a.pdf", 1073741825)), kAttachmentSizeChanged);

  // The text part does not use up one of the forty places.
  EXPECT_EQ(list_attachments(message(attachments(40)))->size(), 40u);
  EXPECT_EQ(list_attachments(message(attachments(41))).status().code(), kBodyUnsupported);
}

TEST(GmailMessageTest, AttachmentNames) {
  std::string accented180, accented181;
  // 180 letters of two bytes each are 360 bytes and still pass, so the limit counts characters;
  // the 181st is one too many.
  for (int i = 0; i < 180; ++i) accented180 += "\u00e9";
  accented181 = accented180 + "\u00e9";
  // An empty name is valid here, unlike in the rules for outgoing files, because the listing gives
  // such a part a name of its own.
  const std::vector<std::pair<std::string, bool>> names = {
      {"report.pdf", true},      {"", true},           {"COM0.txt", true},      {"LPT0", true},
      {accented180, true},       {"co.txt", true},     {"con.txt", false},      {"Com1 .pdf", false},
      {"NUL", false},            {"lpt9.log", false},  {"com\u00b9.txt", false}, {"CONOUT$.x", false},
      {"name.", false},          {" lead.txt", false}, {"trail.txt ", false},   {accented181, false},
      {"a/b", false},            {"a:b", false},       {".", false},            {"..", false},
      {"a\u200bb.txt", false},   {"a\x7f.txt", false}, {std::string(721, 'a'), false},
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(valid_attachment_name(name), valid) << name;
}

TEST(GmailMessageTest, InlineDataIsBoundedBeforeItIsDecoded) {
  // Three characters hold 18 bits, two bytes and two unused bits. On success the decoded bytes
  // come back, and the padding may be there or not.
  EXPECT_EQ(*check_attachment_size("YWI", 2), "ab");
  EXPECT_EQ(*check_attachment_size("YWI=", 2), "ab");
  // J is 001001, so its last two bits are 01 where I, 001000, has zeros. Both would decode to
  // "ab", and only one spelling is accepted.
  EXPECT_EQ(check_attachment_size("YWJ", 2).status().code(), kAttachmentHeld);  // non-zero unused bits
  EXPECT_EQ(check_attachment_size("YWI==", 2).status().code(), kAttachmentHeld);
  // The data decodes well, but to two bytes and not the three that were claimed.
  EXPECT_EQ(check_attachment_size("YWI", 3).status().code(), kAttachmentSizeChanged);
  // The claimed size is tested against the limit before it is compared with the data, so two real
  // bytes still get the "too large" code.
  EXPECT_EQ(check_attachment_size("YWI", 5242881).status().code(), kAttachmentTooLarge);
  // The encoded length is bounded as well, so a small claimed size does not get a huge string into
  // the decoder.
  EXPECT_EQ(check_attachment_size(std::string(kMaxInlineData + 1, 'A'), 1).status().code(), kAttachmentTooLarge);
}

}  // namespace
