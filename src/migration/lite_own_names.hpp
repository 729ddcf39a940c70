// The names this lite channel keeps for itself in the two folders the carry-over writes the free folders' plain
// files into, beyond those it leaves out as a free edition's own as well (twin_local_scan.hpp): at the top of the
// lite data folder the recovered mail, its exports and the mail job's work folder; in the lite state folder the
// layout's own folders; and in both the names this program's writers give what they leave there while they write
// (the move's ".mig-" temporaries and its copies of a corrupt receipt, the hub client's publication temporaries, the
// family ledger's). A free file under such a name is never carried: it would stand where this channel's own entry
// belongs, or be taken for one of its leftovers and removed. The move names it for the owner to move out.
#pragma once

#include "twin_local/twin_local.hpp"
#include "twin_local/twin_local_scan.hpp"

namespace twin_local {

ReservedNames lite_reserved_names(const TwinLayout& layout);

}  // namespace twin_local
