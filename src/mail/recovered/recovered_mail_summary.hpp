// What tells one recovered item from another in the list: its subject, the other party and its date, read from
// the item's own data file. A list page carries, beside each row's manifest members, these members:
//   subject      the item's subject (a text; "" when it has none)
//   party        the other party: for a reply draft the sender of the message it answers, for a written message
//                its first recipient (To, then Cc, then Bcc); null when the data names none
//   others       how many further recipients a written message had (0 for a reply draft)
//   written_at   a written message's creation time in Unix seconds; null for a reply draft
//   received_at  a reply draft's recorded arrival of the message it answers, the stored text as it is; null when
//                none was recorded and for a written message
// Only reads: the page is read under the root's lock like any other read, every data file proved as the item
// reader proves it.
#pragma once

#include <cstdint>
#include <vector>

#include "mail/recovered/recovered_mail_import.hpp"

namespace recovered_mail {

// The summary members of one validated `RecoveredMailData` object.
Json item_summary(const Json& data);

struct SummarizedItem {
  RecoveredListItem row;
  Json summary;
};

// One page of committed items, each with its summary; the same bounds and codes as `read_page`, and the item
// reader's codes for a data file that no longer proves.
Result<std::vector<SummarizedItem>> read_summarized_page(const RecoveryRoot& root, std::uint64_t offset,
                                                         std::uint64_t limit);

}  // namespace recovered_mail
