// Reading mail in the real window under Xvfb, tried as a new owner would, with pointer and keys: finish core setup,
// open Mail, connect a Gmail account, then page the inbox with More, search it, open a message, read its text
// attachment in place, save a reply draft, see it again after the page reloads, and discard it. Iconified, the next
// read says the window is hidden; shown again, the page reads once more. Each state is saved as a screenshot at
// 1280 x 820 or 960 x 640 (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/crypto.hpp"
#include "tests/gui/gmail_window_fixture.hpp"
#include "tests/gui/quiet_hub.hpp"
#include "tests/support/fs_fixtures.hpp"
// Xlib last: its macros would rename names of the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False
#undef Success

namespace velko_norvi {
namespace {

namespace fs = std::filesystem;
using norvi::Json;
using gui_harness::pump;
using test_support::slurp;

const char kAddress[] = "owner@example.com";
const char kNotes[] = "Bring the blue folder.\nSee you at ten.";

std::string b64url(const std::string& bytes) {
  std::string s = norvi::crypto::base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
// One message as Gmail answers it in format "full": a text body, and at most one attachment served apart.
Json gmail_message(const std::string& id, const std::string& subject, const std::string& text, bool notes) {
  Json parts = Json::array({Json{{"mimeType", "text/plain"},
                                 {"filename", ""},
                                 {"headers", Json::array({Json{{"name", "Content-Type"}, {"value", "text/plain"}}})},
                                 {"body", {{"size", text.size()}, {"data", b64url(text)}}}}});
  if (notes) {
    parts.push_back(Json{{"mimeType", "text/plain"},
                         {"filename", "notes.txt"},
                         {"headers", Json::array({Json{{"name", "Content-Disposition"},
                                                       {"value", "attachment; filename=\"notes.txt\""}}})},
                         {"body", {{"size", std::string(kNotes).size()}, {"attachmentId", "att-notes"}}}});
  }
  return Json{{"id", id},
              {"threadId", "t-" + id},
              {"labelIds", Json::array({"INBOX"})},
              {"snippet", text.substr(0, 40)},
              {"payload",
               {{"mimeType", "multipart/mixed"},
                {"filename", ""},
                {"headers", Json::array({Json{{"name", "From"}, {"value", "Ann <ann@example.com>"}},
                                         Json{{"name", "Subject"}, {"value", subject}},
                                         Json{{"name", "Date"}, {"value", "Mon, 7 Dec 2026 10:00:00 +0000"}},
                                         Json{{"name", "Message-ID"}, {"value", "<" + id + "@mail.example.com>"}}})},
                {"body", {{"size", 0}}},
                {"parts", parts}}}};
}

class TransmitWindow : public GmailWindowFixture {
 protected:
  void SetUp() override {
    // The mailbox: 44 short notes and one message to answer, with a text attachment.
    ASSERT_NO_FATAL_FAILURE(open_with_google("transmit", [this] {
      Json mailbox = Json::array();
      for (int i = 1; i <= 44; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "m%03d", i);
        mailbox.push_back(gmail_message(id, "Note " + std::to_string(i), "Plain text " + std::to_string(i), false));
      }
      mailbox.push_back(gmail_message("reply1", "Dinner on Friday?", "Are you free on Friday evening?", true));
      google_->set_knobs(Json{{"mailbox", mailbox}, {"attachments", {{"att-notes", b64url(kNotes)}}}});
    }));
  }

  std::string mailbox() { return js("document.querySelector('#view-local-mail .transmit-mailbox').textContent"); }
  std::string status() { return text_of("#view-local-mail .transmit-status"); }
  int rows() { return std::atoi(js("document.querySelectorAll('#view-local-mail .transmit-row').length").c_str()); }
  bool idle() {
    return wait_js("document.querySelector('#view-local-mail .transmit-mailbox').getAttribute('aria-busy') === 'false'");
  }
  void open_mail() {
    ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
    click("#norvi-shell-nav .lp-more");
    ASSERT_TRUE(wait_js("!document.getElementById('norvi-shell-more-menu').hidden"));
    click("#norvi-shell-more-menu [data-open=\"view-local-mail\"]");
    ASSERT_TRUE(wait_js("!document.getElementById('view-local-mail').hidden"));
  }
  Json stored_drafts() {
    const fs::path file = gmail_dir_ / "transmit-native-drafts" / "transmit-drafts-v1.json";
    if (!fs::exists(file)) return Json();
    return Json::parse(slurp(file))["drafts"];
  }
  // What a window manager does for an iconify request: the window goes from the screen (and back when shown).
  void iconify(bool away) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    if (away) {
      gtk_window_iconify(window_);
      XUnmapWindow(display, GDK_WINDOW_XID(gdk));
    } else {
      gtk_window_deiconify(window_);
      XMapWindow(display, GDK_WINDOW_XID(gdk));
    }
    XFlush(display);
    ASSERT_TRUE(gui_harness::run_until(
        [&] { return ((gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) == away; }, 5000));
  }
};

TEST_F(TransmitWindow, NewOwnerPagesSearchesReadsAndKeepsAReplyDraft) {
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 820);

  // Mail, with no account yet: an empty mailbox.
  ASSERT_NO_FATAL_FAILURE(open_mail());
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-draft-list').textContent === 'No reply drafts.'"))
      << mailbox() << status();
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(text_of("#view-local-mail .transmit-empty"), "\"No messages here.\"");

  // Connect an account; the mailbox reads it: the first page of 40.
  fill("#view-local-mail input[name=\"address\"]", kAddress);
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"CONNECTED\"]') !== null",
                      30000));
  // (Gmail's own pages hold 20 previews: the page shows the rows of each as they come, at most 40 a page.)
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 20", 30000))
      << mailbox() << status();
  ASSERT_TRUE(idle());
  EXPECT_NE(js("document.querySelector('#view-local-mail .transmit-folder[data-folder=\"INBOX\"]')"), "null");
  EXPECT_EQ(js("/^[0-9a-f]{64}$/.test(document.querySelector('#view-local-mail .transmit-generation').textContent)"), "true");
  shot("1-inbox");

  // More, twice: the other 25.
  click("#view-local-mail .transmit-more");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 40")) << status();
  ASSERT_TRUE(idle());
  click("#view-local-mail .transmit-more");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 45")) << status();
  ASSERT_TRUE(idle());
  // Each message once.
  EXPECT_EQ(js("new Set(Array.from(document.querySelectorAll('#view-local-mail .transmit-row')).map(r => r.getAttribute('data-id'))).size"), "45");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-more').hidden"), "true");

  // Search.
  fill("#view-local-mail .transmit-query", "Dinner");
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 1")) << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(text_of("#view-local-mail .transmit-row-subject"), "\"Dinner on Friday?\"");
  EXPECT_EQ(text_of("#view-local-mail .transmit-query-shown"), "\"Dinner\"");
  shot("2-search");

  // The message, and its text attachment read in place.
  click("#view-local-mail .transmit-row-open");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-message-body') !== null")) << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(text_of("#view-local-mail .transmit-message-body"), "\"Are you free on Friday evening?\"");
  EXPECT_EQ(js("Array.from(document.querySelectorAll('#view-local-mail .transmit-attachment-line span')).map(s => s.textContent).join('|')"),
            "\"notes.txt|text/plain|38 B\"");
  click("#view-local-mail .transmit-attachment-open");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-attachment-text') !== null")) << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(text_of("#view-local-mail .transmit-attachment-text"), Json(kNotes).dump());
  EXPECT_EQ(text_of("#view-local-mail .transmit-attachment-sha code"), Json(norvi::crypto::sha256_hex(kNotes)).dump());
  shot("3-message");

  // A reply draft, saved on this computer.
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-draft-subject').value"), "\"Re: Dinner on Friday?\"");
  fill("#view-local-mail .transmit-draft-text", "Yes, Friday works.");
  click("#view-local-mail .transmit-draft-save");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-status').textContent === 'Reply draft saved on this computer.'"))
      << status();
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-draft').length === 1")) << status();
  ASSERT_TRUE(idle());
  const Json stored = stored_drafts();
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["text"], "Yes, Friday works.");
  EXPECT_EQ(stored[0]["state"], "UNSENT");
  shot("4-draft");

  // After the page reloads, in the smallest window, the draft is still there.
  gtk_window_resize(window_, 10, 10);
  ASSERT_TRUE(gui_harness::run_until(
      [&] {
        gtk_window_get_size(window_, &w, &h);
        return w < 1280;
      },
      3000));
  ASSERT_EQ(w, 960);
  ASSERT_EQ(h, 640);
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  ASSERT_NO_FATAL_FAILURE(open_mail());
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-draft').length === 1", 30000))
      << mailbox() << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(text_of("#view-local-mail .transmit-draft-subject-shown"), "\"Re: Dinner on Friday?\"");
  EXPECT_EQ(text_of("#view-local-mail .transmit-draft-text-shown"), "\"Yes, Friday works.\"");
  EXPECT_EQ(rows(), 20);
  pump(300);
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  shot("5-after-reload");
  click("#view-local-mail .transmit-draft-open");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-draft-text') !== null")) << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-draft-text').value"), "\"Yes, Friday works.\"");
  shot("6-draft-opened");

  // Discard it.
  click("#view-local-mail .transmit-draft-list .transmit-draft-discard");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-status').textContent === 'Reply draft discarded.'"))
      << status();
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-draft-list').textContent === 'No reply drafts.'"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(stored_drafts(), Json::array());
  shot("7-discarded");

  // Iconified, the next read says the window is hidden and nothing more is read; shown again, the page reads.
  ASSERT_NO_FATAL_FAILURE(iconify(true));
  js("document.querySelector('#view-local-mail .transmit-reload').click(); 0");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-status').getAttribute('title') === 'TRANSMIT_WINDOW_HIDDEN'"))
      << status();
  EXPECT_EQ(status(), "\"The Norvi window was hidden, so mail was not read. Norvi reads it again when the window shows.\"");
  ASSERT_NO_FATAL_FAILURE(iconify(false));
  gui_harness::send_focus_in(view_);
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-status').textContent === ''")) << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(rows(), 20);
  shot("8-shown-again");
}

// Sending, as the owner would: read the message to answer, reply with its attachment taken along, read exactly
// what will go out, confirm once; Gmail gets one send and the status says Sent. A new message is prepared and kept
// as a prepared draft, resumed and abandoned; another is prepared and its send never answers, so the status says it
// may have been sent and offers no way to send it again.
TEST_F(TransmitWindow, OwnerRepliesWithAnAttachmentConfirmsOnceAndKeepsDrafts) {
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  ASSERT_NO_FATAL_FAILURE(open_mail());
  // The mailbox's first read settles before the owner types (it draws the Gmail panel again when it ends).
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-draft-list').textContent === 'No reply drafts.'"))
      << mailbox() << status();
  fill("#view-local-mail input[name=\"address\"]", kAddress);
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"CONNECTED\"]') !== null",
                      30000));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 20", 30000)) << status();
  ASSERT_TRUE(idle());
  auto out_idle = [&] {
    return wait_js("document.querySelector('#view-local-mail .transmit-outgoing').getAttribute('aria-busy') !== 'true'");
  };
  auto out_status = [&] { return text_of("#view-local-mail .transmit-out-status"); };

  // The message to answer.
  fill("#view-local-mail .transmit-query", "Dinner");
  key(GDK_KEY_Return);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 1")) << status();
  ASSERT_TRUE(idle());
  click("#view-local-mail .transmit-row-open");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-reply') !== null")) << status();
  ASSERT_TRUE(idle());

  // Reply, with the message's attachment taken along.
  click("#view-local-mail .transmit-reply");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-compose-to').value === 'ann@example.com'"));
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-compose-subject').value"), "\"Re: Dinner on Friday?\"");
  click("#view-local-mail .transmit-import");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-compose-blob').length === 1")) << out_status();
  ASSERT_TRUE(out_idle());
  fill("#view-local-mail .transmit-compose-body", "Yes, Friday works. The notes are attached.");
  click("#view-local-mail .transmit-prepare");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-confirm') !== null")) << out_status();
  ASSERT_TRUE(out_idle());
  EXPECT_EQ(js("Array.from(document.querySelectorAll('#view-local-mail .transmit-preview-facts dd')).map(d => d.textContent).join('|')"),
            "\"owner@example.com|ann@example.com|Re: Dinner on Friday?\"");
  EXPECT_EQ(text_of("#view-local-mail .transmit-preview-body"), "\"Yes, Friday works. The notes are attached.\"");
  EXPECT_EQ(text_of("#view-local-mail .transmit-preview-attachment code"), Json(norvi::crypto::sha256_hex(kNotes)).dump());
  shot("send-1-preview");

  // Confirm, once: the button leaves with the preview.
  click("#view-local-mail .transmit-confirm");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-confirm')"), "null");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-receipt').getAttribute('data-state') === 'SENT'"))
      << out_status();
  ASSERT_TRUE(out_idle());
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-operation[data-state=\"SENT\"]') !== null"));
  auto sends = google_->sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends.begin()->second.size(), 1u);
  EXPECT_NE(sends.begin()->second[0].find("In-Reply-To: <reply1@mail.example.com>"), std::string::npos)
      << sends.begin()->second[0];
  shot("send-2-sent");

  // Two new messages prepared and left: one resumed and sent later, one abandoned.
  for (const char* text : {"First plan.", "Second plan."}) {
    click("#view-local-mail .transmit-compose-new");
    ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-compose-body').value === ''"));
    fill("#view-local-mail .transmit-compose-to", "bob@example.com");
    fill("#view-local-mail .transmit-compose-subject", text);
    fill("#view-local-mail .transmit-compose-body", text);
    click("#view-local-mail .transmit-prepare");
    ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-confirm') !== null")) << out_status();
    ASSERT_TRUE(out_idle());
    click("#view-local-mail .transmit-preview-back");
  }
  click("#view-local-mail .transmit-operations-reload");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-saved-draft').length === 2")) << out_status();
  ASSERT_TRUE(out_idle());
  shot("send-3-drafts");
  js("Array.from(document.querySelectorAll('#view-local-mail .transmit-saved-draft')).find(d => "
     "d.querySelector('.transmit-saved-subject').textContent === 'Second plan.').querySelector('.transmit-saved-abandon').click(); 0");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-saved-draft').length === 1")) << out_status();
  ASSERT_TRUE(out_idle());
  click("#view-local-mail .transmit-saved-resume");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-compose-body').value === 'First plan.'"));

  // Its send never answers: the owner is told it may have been sent, and nothing offers to send it again.
  google_->set_knobs(Json{{"send", {{"drop_connection", true}}}});
  click("#view-local-mail .transmit-prepare");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-confirm') !== null")) << out_status();
  ASSERT_TRUE(out_idle());
  click("#view-local-mail .transmit-confirm");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-receipt').getAttribute('data-state') === 'UNKNOWN'"))
      << out_status();
  ASSERT_TRUE(out_idle());
  EXPECT_EQ(text_of("#view-local-mail .transmit-receipt-line"),
            "\"This message may have been sent. Check your Sent folder in Gmail; Norvi will not send it again.\"");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-confirm')"), "null");
  shot("send-4-may-have-been-sent");

  int w = 0, h = 0;
  gtk_window_resize(window_, 10, 10);
  ASSERT_TRUE(gui_harness::run_until(
      [&] {
        gtk_window_get_size(window_, &w, &h);
        return w < 1280;
      },
      3000));
  pump(300);
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  shot("send-5-small");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
