// The outgoing journal's private-file toolkit (`gmail_outgoing::journal`): private roots and file custody, the
// journal and source locks, the compare-and-swap commit, and transfer staging and exports. The outgoing journal
// engine, the mail transfer and the recovered-mail store all include this header.
#pragma once

#include "mail/toolkit/journal_commit.hpp"
#include "mail/toolkit/journal_custody.hpp"
#include "mail/toolkit/journal_locks.hpp"
#include "mail/toolkit/journal_transfer.hpp"
#include "mail/toolkit/syntax.hpp"
