// The recovered-mail store of the edition migration. This header gathers its parts:
//   recovered_mail_root.hpp     the recovery root: records, prepare and open, checks, guards, the view
//   recovered_mail_import.hpp   the import of the spool, the terminal receipt, item reads and pages
//   recovered_mail_exports.hpp  the authored export object and the export files
#pragma once

#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
