// The typed mail transfer of the edition migration: the free channel's unsent and outgoing mail carried once into
// a verified passive spool in the lite channel. This header gathers its parts:
//   mail_transfer_format.hpp   strict JSON reading, the spool's records, the JSON line encoders, derived values
//   mail_transfer_data.hpp     the recovered mail data object and its validator
//   mail_transfer_roots.hpp    the transfer's roots, owner bindings and guards, the error adapters
//   mail_transfer_sources.hpp  the free channel's three mail stores, their scan and proofs
//   mail_transfer_spool.hpp    writing and reading the spool, the space checks
#pragma once

#include "mail/transfer/mail_transfer_data.hpp"
#include "mail/transfer/mail_transfer_format.hpp"
#include "mail/transfer/mail_transfer_roots.hpp"
#include "mail/transfer/mail_transfer_sources.hpp"
#include "mail/transfer/mail_transfer_spool.hpp"
