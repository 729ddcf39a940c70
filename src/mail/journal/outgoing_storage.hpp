// The outgoing journal's storage for this run: the initialiser the first Transmit outgoing request runs, and the
// journal cell of `GmailSetup` that keeps its outcome.
//
// The initialiser makes "outgoing-v1" in the Gmail setup folder when it is missing (mode 0700, the setup folder
// synced after it, so a power cut cannot lose the folder entry and the records in it), checks the folder's custody
// and opens the journal. Its failure is one text: "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED",
// "TRANSMIT_OUTGOING_STORAGE_CUSTODY", a sentence of gmail_oauth::check_setup_folder, or "TRANSMIT_OUTGOING_"
// followed by an open code. The cell keeps the opened journal for the life of the process, and so the refusal of a
// journal bound to another owner ("TRANSMIT_OUTGOING_JOURNAL_OWNER_CHANGED") for as long as the folder it refused
// stands at the journal's path: every request of the run gets the same journal or that text, until the folder is set
// aside as the refusal tells (a different folder, or none, stands there), when the next request opens anew. Any
// other failure is not kept (the journal locked by another process, a file of it that the owner mends by the command
// told with the refusal), and the next request opens again.
#pragma once

#include <optional>
#include <string>

#include "gmail/gmail_setup.hpp"
#include "mail/journal/journal_engine.hpp"

namespace gmail_outgoing {

inline constexpr char kOutgoingPrefix[] = "TRANSMIT_OUTGOING_";
inline constexpr char kJournalBusyText[] = "TRANSMIT_OUTGOING_JOURNAL_BUSY";
inline constexpr char kOwnerChangedText[] = "TRANSMIT_OUTGOING_JOURNAL_OWNER_CHANGED";

gmail_oauth::OutgoingJournalOpening transmit_outgoing_storage_init(
    const std::string& native_owner_root, const std::optional<std::string>& native_owner_text);

// The setup's journal cell, filled by transmit_outgoing_storage_init on the setup folder and native owner key.
gmail_oauth::OutgoingJournalOpening outgoing_journal(gmail_oauth::GmailSetup& setup);

}  // namespace gmail_outgoing
