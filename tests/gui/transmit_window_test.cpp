// Reading mail in the real window under Xvfb, tried as a new owner would, with pointer and keys: finish core setup,
// open Mail, connect a Gmail account, then page the inbox with More, search it, open a message, read its text
// attachment in place, save a reply draft, see it again after the page reloads, and discard it. Iconified, the next
// read says the window is hidden; shown again, the page reads once more. Each state is saved as a screenshot at
// 1280 x 820 or 960 x 640 (to NORVI_SHOT_DIR when set).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

class TransmitWindow : public GmailWindowFixture {
 protected:
  void SetUp() override {
    // The mailbox: 44 short notes over two months in no order of date (the first, the newest, with a PDF) and one
    // message to answer, with a text attachment.
    ASSERT_NO_FATAL_FAILURE(open_with_google("transmit", [this] {
      Json mailbox = Json::array();
      for (int i = 1; i <= 44; ++i) {
        char id[8], date[64];
        std::snprintf(id, sizeof id, "m%03d", i);
        std::snprintf(date, sizeof date, "%d %s 2026 %02d:%02d:00 +0000", i == 1 ? 28 : 1 + (i * 7) % 28,
                      i == 1 || i % 2 ? "Dec" : "Nov", (i * 5) % 24, i);
        mailbox.push_back(gmail_message(id, "Note " + std::to_string(i), "Plain text " + std::to_string(i), false,
                                        date, i == 1));
      }
      mailbox.push_back(gmail_message("reply1", "Dinner on Friday?", "Are you free on Friday evening?", true));
      mailbox_ = mailbox;
      google_->set_knobs(Json{{"mailbox", mailbox}, {"attachments", {{"att-notes", b64url(kNotes)}}}});
    }));
  }
  // What Gmail holds from now on: the mailbox of the start with `more` added, and each message whose id `changed`
  // names with its text replaced.
  void gmail_holds(const Json& more, const Json& changed = Json::object()) {
    Json mailbox = Json::array();
    for (Json m : mailbox_) {
      const std::string id = m["id"];
      if (changed.contains(id)) {
        const std::string text = changed[id];
        m["payload"]["parts"][0]["body"] = Json{{"size", text.size()}, {"data", b64url(text)}};
      }
      mailbox.push_back(m);
    }
    for (const Json& m : more) mailbox.push_back(m);
    google_->set_knobs(Json{{"mailbox", mailbox}, {"attachments", {{"att-notes", b64url(kNotes)}}}});
  }
  Json mailbox_;

  // Before an account: the connect step first, the mailbox and sending out of the way.
  void expect_unconnected() {
    ASSERT_TRUE(wait_js("document.getElementById('view-local-mail').classList.contains('mail-unconnected')"))
        << mailbox() << status();
    EXPECT_EQ(js("!document.querySelector('#view-local-mail .gmail-connect-lead').hidden"), "true");
    EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-mailbox').hidden"), "true");
    EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-outgoing').hidden"), "true");
    EXPECT_EQ(js("document.querySelector('#view-local-mail .gmail-settings').getBoundingClientRect().top < "
                 "document.querySelector('#view-local-mail .gmail-connect').getBoundingClientRect().top"), "true");
  }
  // Core setup completed, the quiet paired hub answering, Mail opened with no account yet, then the account
  // connected: the inbox's first page shown and the mailbox at rest.
  void connect_mailbox() {
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  ASSERT_NO_FATAL_FAILURE(open_mail());
  ASSERT_NO_FATAL_FAILURE(expect_unconnected());
  fill("#view-local-mail input[name=\"address\"]", kAddress);
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .gmail-flow[data-flow-state=\"CONNECTED\"]') !== null",
                      30000));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 20", 30000)) << status();
  ASSERT_TRUE(idle());
  }
  std::string mailbox() { return js("document.querySelector('#view-local-mail .transmit-mailbox').textContent"); }
  std::string status() { return text_of("#view-local-mail .transmit-status"); }
  int rows() { return std::atoi(js("document.querySelectorAll('#view-local-mail .transmit-row').length").c_str()); }
  bool idle() {
    return wait_js("document.querySelector('#view-local-mail .transmit-mailbox').getAttribute('aria-busy') === 'false'");
  }
  // Searches the mailbox for `words`, which find one message, and opens it: `opened` is a page expression that holds
  // once the page has answered the open.
  void open_found(const std::string& words, const std::string& opened) {
    const std::string query = "#view-local-mail .transmit-query";
    if (js("document.querySelector('" + query + "').value") != "\"\"") clear_field(query);
    fill(query, words);
    key(GDK_KEY_Return);
    ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 1")) << status();
    ASSERT_TRUE(idle());
    click("#view-local-mail .transmit-row-open");
    ASSERT_TRUE(wait_js(opened)) << status();
    ASSERT_TRUE(idle());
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

  // Mail, with no account yet: the next step first, and no mailbox to read.
  ASSERT_NO_FATAL_FAILURE(open_mail());
  ASSERT_NO_FATAL_FAILURE(expect_unconnected());
  EXPECT_EQ(rows(), 0);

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
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-attachment-name').title"),
            Json("SHA-256 " + norvi::crypto::sha256_hex(kNotes)).dump());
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
  std::tie(w, h) = shrink_window();
  ASSERT_LT(w, 1280);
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
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-status').getAttribute('data-code') === 'TRANSMIT_WINDOW_HIDDEN'"))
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
  ASSERT_NO_FATAL_FAILURE(connect_mailbox());
  auto out_idle = [&] {
    return wait_js("document.querySelector('#view-local-mail .transmit-outgoing').getAttribute('aria-busy') !== 'true'");
  };
  auto out_status = [&] { return text_of("#view-local-mail .transmit-out-status"); };

  // The message to answer.
  ASSERT_NO_FATAL_FAILURE(open_found("Dinner", "document.querySelector('#view-local-mail .transmit-reply') !== null"));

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
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-preview-attachment .transmit-attachment-name').title"),
            Json("SHA-256 " + norvi::crypto::sha256_hex(kNotes)).dump());
  shot("send-1-preview");

  // Confirm, once: the button leaves with the preview.
  click("#view-local-mail .transmit-confirm");
  EXPECT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-confirm') === null"));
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
  std::tie(w, h) = shrink_window();
  ASSERT_LT(w, 1280);
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  shot("send-5-small");
}

// The mail views as a person meets them, in English and in Arabic, in whatever window the screen gives (run under a
// 1440 x 900 and an 800 x 600 screen): the inbox newest first with local dates and senders' names, a PDF that says
// it cannot be shown here (no "Open here", no connection sentence), a reply started from its saved draft, text typed
// while the reply is sent kept, the sent reply's draft gone, status rows naming the recipient and the subject, a
// prepared message whose Abandon takes its preview away, an invalid address named at its field, a message with an
// attachment whose name hides its end told in words, and a reply to a message that changed in Gmail refused in view.
class TransmitPerson : public TransmitWindow, public ::testing::WithParamInterface<const char*> {};

TEST_P(TransmitPerson, MailboxAndSendingAsAPersonUsesThem) {
  const std::string lang = GetParam();
  const bool en = lang == "en";
  ASSERT_NO_FATAL_FAILURE(complete_core_setup());
  gui_harness::answer_as_quiet_paired_hub();
  webkit_web_view_reload(view_);
  ASSERT_TRUE(gui_harness::wait_for_load(view_));
  gui_harness::send_focus_in(view_);
  js("NorviI18n.setLanguage('" + lang + "'); 0");
  const std::string p = "person-" + lang + "-";
  auto out_idle = [&] {
    return wait_js("document.querySelector('#view-local-mail .transmit-outgoing').getAttribute('aria-busy') !== 'true'");
  };
  auto out_status = [&] { return text_of("#view-local-mail .transmit-out-status"); };
  const std::string in_view = "(e => { const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < window.innerHeight; })";

  ASSERT_NO_FATAL_FAILURE(open_mail());
  ASSERT_NO_FATAL_FAILURE(expect_unconnected());
  shot(p + "1-no-account");
  fill("#view-local-mail input[name=\"address\"]", kAddress);
  fill("#view-local-mail input[name=\"name\"]", "Home");
  click("#view-local-mail .gmail-connect-button");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 20", 30000)) << status();
  ASSERT_TRUE(idle());

  // Newest first; dates short and local in the page's language, the full date on hover; senders by name.
  EXPECT_EQ(js("(() => { const t = Array.from(document.querySelectorAll('#view-local-mail .transmit-row-date'))"
               ".map(e => Date.parse(e.getAttribute('datetime'))); return t.every((x, i) => i === 0 || t[i - 1] >= x); })()"),
            "true");
  EXPECT_EQ(text_of("#view-local-mail .transmit-row-subject"), "\"Note 1\"");
  EXPECT_EQ(js("(() => { const e = document.querySelector('#view-local-mail .transmit-row-date');"
               " const tag = NorviI18n.LANGUAGES.find(l => l.code === '" + lang + "').tag;"
               " return e.textContent === new Intl.DateTimeFormat(tag, { month: 'short', day: 'numeric' })"
               ".format(new Date(e.getAttribute('datetime'))) && !/\\+0000/.test(e.textContent) && e.title !== ''; })()"),
            "true");
  EXPECT_EQ(text_of("#view-local-mail .transmit-row-sender"), "\"Ann\"");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-row-sender').title"), "\"ann@example.com\"");
  EXPECT_EQ(js("Array.from(document.querySelectorAll('#view-local-mail .transmit-row-open > span, #view-local-mail .transmit-row-open > time'))"
               ".filter(e => !e.classList.contains('transmit-row-date')).every(e => e.getAttribute('dir') === 'auto')"),
            "true");
  shot(p + "2-inbox");

  // More shows what it added, and how many are shown: the 40 held rows newest first as a whole (Gmail's second page
  // holds messages older and newer than the first's), the newest row it added in view with the focus.
  click("#view-local-mail .transmit-more");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 40")) << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("(() => { const t = Array.from(document.querySelectorAll('#view-local-mail .transmit-row-date'))"
               ".map(e => Date.parse(e.getAttribute('datetime'))); return t.every((x, i) => i === 0 || t[i - 1] >= x); })()"),
            "true");
  EXPECT_EQ(js("(() => { const r = document.activeElement.closest('#view-local-mail .transmit-row'); return !!r && " + in_view +
               "(r); })()"),
            "true");
  if (en) EXPECT_EQ(text_of("#view-local-mail .transmit-count"), "\"Messages shown: 40\"");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-count span:last-child').textContent"), "\"40\"");
  shot(p + "3-more");

  // The newest message carries a PDF: nothing offers to open it here, and no connection sentence appears.
  click("#view-local-mail .transmit-row-open");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-attachment[data-attachment] .transmit-attachment-unshown') !== null"))
      << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(js("document.querySelectorAll('#view-local-mail .transmit-attachment-open').length"), "0");
  if (en) EXPECT_EQ(text_of("#view-local-mail .transmit-attachment-unshown"), "\"This attachment can\u2019t be shown here.\"");
  EXPECT_EQ(js("/Check your connection/.test(document.getElementById('view-local-mail').textContent)"), "false");
  EXPECT_EQ(js("document.querySelector('#view-local-mail [data-problem=\"error\"]')"), "null");
  shot(p + "4-pdf");

  // A reply draft saved, then "Reply" starts from it.
  ASSERT_NO_FATAL_FAILURE(open_found("Dinner", "document.querySelector('#view-local-mail .transmit-draft-text') !== null"));
  fill("#view-local-mail .transmit-draft-text", "Yes, Friday works.");
  // A change of language keeps the reply, its focus and its selection ("works" selected with the keys), and so
  // does leaving Mail to choose a language and coming back.
  key(GDK_KEY_Left);
  for (int i = 0; i < 5; ++i) key(GDK_KEY_Left, GDK_SHIFT_MASK);
  const std::string reply = "document.querySelector('#view-local-mail .transmit-draft-text')";
  const std::string kept = "(() => { const e = " + reply + "; return e.value === 'Yes, Friday works.' && "
                           "document.activeElement === e && e.selectionStart === 12 && e.selectionEnd === 17; })()";
  ASSERT_TRUE(wait_js(kept)) << js(reply + ".selectionStart") << " " << js(reply + ".selectionEnd");
  const std::string other = en ? "ar" : "hi";
  for (const std::string& l : {other, lang}) {
    js("NorviI18n.setLanguage('" + l + "'); 0");
    pump(200);
    EXPECT_EQ(js(kept), "true") << l << ": " << js(reply + ".value") << " " << focused();
  }
  click("#view-local-mail .transmit-back");
  ASSERT_TRUE(wait_js("!document.getElementById('view-realm').hidden"));
  js("NorviI18n.setLanguage('" + other + "'); 0");
  ASSERT_NO_FATAL_FAILURE(open_mail());
  // Shown again, the view reads the mailbox once more.
  ASSERT_TRUE(wait_js("NorviTransmit.mailbox.state.opened === true"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(js(reply + ".value"), "\"Yes, Friday works.\"");
  js("NorviI18n.setLanguage('" + lang + "'); 0");
  // The mailbox read anew, the message is opened again from the list before its reply is saved; the reply stays.
  click("#view-local-mail .transmit-row-open");
  ASSERT_TRUE(idle());
  EXPECT_EQ(js(reply + ".value"), "\"Yes, Friday works.\"");
  click("#view-local-mail .transmit-draft-save");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-draft').length === 1")) << status();
  ASSERT_TRUE(idle());
  click("#view-local-mail .transmit-reply");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-compose-body').value === 'Yes, Friday works.'"))
      << out_status();
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-compose-to').value"), "\"ann@example.com\"");
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-compose-file').hidden"), "true");
  shot(p + "5-reply-from-draft");

  // Sent; what the owner typed while it went stays; the receipt names no id; the draft is done with, in the reply
  // drafts and in the earlier drafts (the same store, listed there too) without checking again.
  click("#view-local-mail .transmit-prepare");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-confirm') !== null")) << out_status();
  ASSERT_TRUE(out_idle());
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-legacy-draft').length === 1")) << out_status();
  js("document.querySelector('#view-local-mail .transmit-legacy').scrollIntoView({ block: 'center' }); 0");
  shot(p + "6-earlier-draft-before-send");
  js("(() => { const b = document.querySelector('#view-local-mail .transmit-compose-body');"
     " document.querySelector('#view-local-mail .transmit-confirm').click();"
     " b.value += ' See you then.'; b.dispatchEvent(new Event('input', { bubbles: true })); })(); 0");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-receipt').getAttribute('data-state') === 'SENT'"))
      << out_status();
  ASSERT_TRUE(out_idle());
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-compose-body').value"), "\"See you then.\"");
  EXPECT_EQ(js("/[0-9a-f]{12}/.test(document.querySelector('#view-local-mail .transmit-receipt').textContent)"), "false");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-draft').length === 0")) << status();
  ASSERT_TRUE(idle());
  EXPECT_EQ(stored_drafts(), Json::array());
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-operation[data-state=\"SENT\"]') !== null"));
  EXPECT_EQ(text_of("#view-local-mail .transmit-operation[data-state=\"SENT\"] .transmit-operation-subject"),
            "\"Re: Dinner on Friday?\"");
  EXPECT_EQ(text_of("#view-local-mail .transmit-operation[data-state=\"SENT\"] .transmit-operation-to"), "\"ann@example.com\"");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-legacy-draft').length === 0 && "
                      "document.querySelector('#view-local-mail .transmit-legacy').hidden"))
      << text_of("#view-local-mail .transmit-legacy");
  ASSERT_TRUE(out_idle());
  js("document.querySelector('#view-local-mail .transmit-operations').scrollIntoView(); 0");
  shot(p + "6-sent-status");

  // An address that is not one is named right under its field, both in view, and the field is marked: a frame
  // unlike an unmarked field's, aria-invalid, the sentence tied to it by aria-describedby. "New message" empties the
  // form first.
  click("#view-local-mail .transmit-compose-new");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-compose-body').value === '' && "
                      "document.querySelector('#view-local-mail .transmit-receipt').hidden"))
      << js("document.querySelector('#view-local-mail .transmit-compose-new').disabled") << " "
      << js("document.querySelector('#view-local-mail .transmit-compose-body').value");
  fill("#view-local-mail .transmit-compose-to", "bob@@example.com");
  fill("#view-local-mail .transmit-compose-subject", "Plans");
  fill("#view-local-mail .transmit-compose-body", "See you.");
  click("#view-local-mail .transmit-prepare");
  const std::string to = "document.querySelector('#view-local-mail .transmit-compose-to')";
  const std::string cc = "document.querySelector('#view-local-mail .transmit-compose-cc')";
  const std::string line = "document.getElementById('transmit-compose-to-problem')";
  // Shown whole: nothing else (the page's header, the window's edge) over its top or its bottom.
  const std::string whole_in_view =
      "(e => { const r = e.getBoundingClientRect(), x = r.left + Math.min(20, r.width / 2);"
      " return [r.top + 1, r.bottom - 1].every(y => { const h = document.elementFromPoint(x, y); return !!h && e.contains(h); }); })";
  ASSERT_TRUE(wait_js(to + ".getAttribute('aria-invalid') === 'true'"));
  EXPECT_EQ(js(to + ".getAttribute('aria-describedby')"), "\"transmit-compose-to-problem\"");
  EXPECT_EQ(js(line + ".previousElementSibling.contains(" + to + ")"), "true");
  EXPECT_EQ(js(line + ".textContent.includes('bob@@example.com')"), "true");
  if (en) {
    EXPECT_EQ(js(line + ".textContent"), "\"This address is not valid: bob@@example.com\"");
  }
  EXPECT_EQ(text_of("#view-local-mail .transmit-compose-problem"), "\"\"");
  EXPECT_TRUE(wait_js(whole_in_view + "(" + to + ") && " + whole_in_view + "(" + line + ")"))
      << js(to + ".getBoundingClientRect().top") << " " << js(line + ".getBoundingClientRect().bottom");
  EXPECT_EQ(js("getComputedStyle(" + to + ").borderTopColor !== getComputedStyle(" + cc + ").borderTopColor && " +
               "getComputedStyle(" + to + ").boxShadow !== getComputedStyle(" + cc + ").boxShadow"),
            "true");
  EXPECT_EQ(focused(), "\"transmit-compose-to\"");
  shot(p + "7-invalid-address");

  // Prepared, then abandoned from the prepared drafts: the preview goes with it; the status row says so. The address
  // is corrected as a person does it: all of it selected and erased, then typed again.
  clear_field("#view-local-mail .transmit-compose-to");
  fill("#view-local-mail .transmit-compose-to", "bob@example.com");
  click("#view-local-mail .transmit-prepare");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-confirm') !== null")) << out_status();
  ASSERT_TRUE(out_idle());
  // The preview is the answer: its Send button whole in view, with the focus.
  EXPECT_TRUE(wait_js("document.activeElement === document.querySelector('#view-local-mail .transmit-confirm') && " +
                      whole_in_view + "(document.activeElement)"))
      << focused();
  shot(p + "7-preview");
  EXPECT_EQ(js(to + ".hasAttribute('aria-invalid') || " + to + ".hasAttribute('aria-describedby') || " + line +
               ".textContent !== ''"),
            "false");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-saved-draft').length === 1")) << out_status();
  click("#view-local-mail .transmit-saved-abandon");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-preview').hidden")) << out_status();
  ASSERT_TRUE(out_idle());
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-confirm')"), "null");
  ASSERT_TRUE(wait_js("document.querySelector('#view-local-mail .transmit-operation[data-state=\"ABANDONED\"]') !== null"));
  EXPECT_EQ(text_of("#view-local-mail .transmit-operation[data-state=\"ABANDONED\"] .transmit-operation-subject"), "\"Plans\"");
  EXPECT_EQ(text_of("#view-local-mail .transmit-operation[data-state=\"ABANDONED\"] .transmit-operation-to"), "\"bob@example.com\"");
  js("document.querySelector('#view-local-mail .transmit-operations').scrollIntoView(); 0");
  shot(p + "8-abandoned");
  pump(200);
  EXPECT_EQ(js("document.documentElement.scrollWidth <= window.innerWidth"), "true");

  // A message with an attachment whose name hides its end (U+202E) is not opened: the owner reads why, and that it
  // opens in Gmail on the web, in the page's language, whole in view with the focus.
  Json invoice = gmail_message("invoice1", "Invoice for May", "The invoice is attached.", false);
  invoice["payload"]["parts"].push_back(Json{{"mimeType", "application/octet-stream"},
                                             {"filename", "invoice\u202Egpj.exe"},
                                             {"headers", Json::array()},
                                             {"body", {{"size", 2048}, {"attachmentId", "att-invoice"}}}});
  gmail_holds(Json::array({invoice}));
  ASSERT_NO_FATAL_FAILURE(
      open_found("Invoice", "document.querySelector('#view-local-mail .transmit-status').getAttribute('data-problem') === 'error'"));
  EXPECT_EQ(js("document.querySelector('#view-local-mail .transmit-status').textContent === "
               "NorviI18n.t(NorviTransmitContract.MAIL_SENTENCES.TRANSMIT_ATTACHMENT_NAME_HELD)"),
            "true")
      << status();
  EXPECT_TRUE(wait_js(whole_in_view + "(document.querySelector('#view-local-mail .transmit-status')) && "
                      "document.activeElement === document.querySelector('#view-local-mail .transmit-status')"))
      << focused();
  shot(p + "9-attachment-name-refused");

  // A reply to a message that changed in Gmail while it was written: the refusal under the form, whole in view
  // with the focus.
  ASSERT_NO_FATAL_FAILURE(open_found("Dinner", "document.querySelector('#view-local-mail .transmit-reply') !== null"));
  click("#view-local-mail .transmit-reply");
  fill("#view-local-mail .transmit-compose-body", "Yes, Friday works.");
  gmail_holds(Json::array({invoice}), Json{{"reply1", "Are you free on Saturday evening instead?"}});
  click("#view-local-mail .transmit-prepare");
  const std::string refusal = "document.querySelector('#view-local-mail .transmit-compose-problem')";
  ASSERT_TRUE(wait_js(refusal + ".getAttribute('data-problem') === 'error'")) << out_status();
  ASSERT_TRUE(out_idle());
  EXPECT_EQ(js(refusal + ".textContent === NorviI18n.t('The message you answer changed in Gmail. Open it again and write your answer anew.')"),
            "true")
      << text_of("#view-local-mail .transmit-compose-problem");
  EXPECT_TRUE(wait_js(whole_in_view + "(" + refusal + ") && document.activeElement === " + refusal)) << focused();
  shot(p + "10-reply-source-changed");
}

INSTANTIATE_TEST_SUITE_P(Languages, TransmitPerson, ::testing::Values("en", "ar"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The resident memory, in kB, of this program's web process (the window's one WebKit web process, a child of this
// process), or 0 when there is none.
long web_process_rss_kb() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(line.substr(name_end + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream rollup(entry.path() / "smaps_rollup");
    while (std::getline(rollup, line)) {
      if (line.rfind("Rss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
  }
  return 0;
}

// Reading message after message as an owner does over long days: a message opened from the list and closed again,
// 1,000 times to settle, then 5,000 times more. What each message took is given back: after the 5,000 the web
// process, at rest for three seconds, has grown less than 50 MB, after the first 1,000 less than 100 MB, and the
// page holds as many elements as before (it grew by hundreds of megabytes when every render made new date
// formatters, list rows and reply fields).
// Label leak: it takes minutes.
TEST_F(TransmitWindow, ReadingMessageAfterMessageGivesTheMemoryBack) {
  ASSERT_NO_FATAL_FAILURE(connect_mailbox());
  click("#view-local-mail .transmit-more");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#view-local-mail .transmit-row').length === 40")) << status();
  ASSERT_TRUE(idle());
  // Row after row in turn: Open, the message shown and the mailbox at rest, then Close, the reader gone.
  js(R"JS(window.__reading = { done: 0, error: null };
window.__read = async function (n) {
  const box = document.querySelector('#view-local-mail .transmit-mailbox');
  const reader = box.querySelector('.transmit-message');
  const until = (f) => new Promise((resolve, reject) => {
    if (f()) return resolve();
    const watch = new MutationObserver(() => { if (f()) { clearTimeout(bound); watch.disconnect(); resolve(); } });
    const bound = setTimeout(() => { watch.disconnect(); reject('no answer within 300 s'); }, 300000);
    watch.observe(box, { subtree: true, childList: true, attributes: true });
  });
  for (let i = 0; i < n; i++) {
    const rows = box.querySelectorAll('.transmit-row');
    const row = rows[i % rows.length];
    row.querySelector('.transmit-row-open').click();
    await until(() => box.getAttribute('aria-busy') === 'false' && !reader.hidden &&
      reader.getAttribute('data-id') === row.getAttribute('data-id') && reader.querySelector('.transmit-message-body'));
    reader.querySelector('.transmit-message-close').click();
    await until(() => reader.hidden);
    window.__reading.done++;
  }
};
0)JS");
  // Each message is awaited for 300 s at most, a bound only against an answer that never comes (on eight cores
  // beside four busy loops and the other lanes, one took over 30 s); the whole only against a page that stops
  // reading: 5,000 messages took about 4 minutes on two or eight cores, and up to 16 on two beside other work.
  auto read = [&](int n) {
    js("window.__reading.done = 0; window.__read(" + std::to_string(n) +
       ").catch(e => { window.__reading.error = String(e); }); 0");
    ASSERT_TRUE(wait_js("window.__reading.done === " + std::to_string(n) + " || window.__reading.error !== null",
                        50 * 60 * 1000));
    ASSERT_EQ(js("window.__reading.error"), "null") << status();
  };
  const std::string elements = "document.getElementsByTagName('*').length";
  pump(3000);
  const long start = web_process_rss_kb();
  ASSERT_GT(start, 0);
  ASSERT_NO_FATAL_FAILURE(read(1000));
  pump(3000);
  const long settled = web_process_rss_kb();
  const std::string settled_elements = js(elements);
  ASSERT_NO_FATAL_FAILURE(read(5000));
  pump(3000);
  const long after = web_process_rss_kb();
  std::fprintf(stderr, "web process: %ld kB with the inbox shown, %ld kB after 1,000 messages read, %ld kB after 5,000 more\n",
               start, settled, after);
  EXPECT_LT(after - settled, 50 * 1024);
  // The first 1,000 leave what the engine keeps once (compiled code, caches), not hundreds of megabytes.
  EXPECT_LT(settled - start, 100 * 1024);
  EXPECT_EQ(js(elements), settled_elements);
  shot("memory-after-6000-messages");
}

}  // namespace
}  // namespace velko_norvi

int main(int argc, char** argv) { return gui_harness::run_window_tests(argc, argv); }
