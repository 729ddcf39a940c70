/*
 * Builds two name tests, one for the top of the lite data folder and one for the lite state
 * folder. The first depends only on constants and the shape of the name, the second also on where
 * the layout puts its folders.
 */
#include "migration/lite_own_names.hpp"

#include <algorithm>

#include "desktop/tarve-client/src/unix_private.hpp"
#include "family/store.hpp"
#include "mail/recovered/recovered_mail_exports.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "migration/typed_mail_job.hpp"
#include "twin_local/twin_local_journal.hpp"

namespace twin_local {

ReservedNames lite_reserved_names(const TwinLayout& layout) {
  ReservedNames out;
  out.data = [](std::string_view name) {
    for (const char* own : {recovered_mail::kRootName, recovered_mail::kExportsName, kUpgradeDirName}) {
      if (name == own) return true;
    }
    return parse_migration_temp_name(name).has_value() || corrupt_copy_shape(name) ||
           tarve_client::unix_private::is_publication_temporary(name) || family::is_write_temporary(name);
  };
  // The layout's folders that lie in the state folder, by their names there.
  NameList folders;
  for (const std::string* dir : {&layout.logs_dir, &layout.route_receipts_dir, &layout.experiments_dir}) {
    // A folder set outside the state folder reserves no name there, nor does a path that does not
    // split.
    auto split = split_path(*dir);
    if (split && same_path(split->parent, layout.state_dir)) folders.push_back(split->name);
  }
  // The list moves into the lambda because the test outlives this call.
  out.state = [folders = std::move(folders)](std::string_view name) {
    return std::find(folders.begin(), folders.end(), name) != folders.end() ||
           parse_migration_temp_name(name).has_value();
  };
  return out;
}

}  // namespace twin_local
