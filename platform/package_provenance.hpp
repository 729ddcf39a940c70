// Package provenance: whether a file is the one a Debian package installed, by the package manager's own records.
//
// This stands where another platform checks a vendor's code signature. The trust root is dpkg's database, a
// root-owned folder: its "status" file must list the package as "install ok installed", the package's file list
// ("info/<package>.list", or "info/<package>:<arch>.list" for a multi-arch package) must name the file, and the
// MD5 of the bytes the caller read must equal the file's line in "info/<package>.md5sums". The folder and each
// record are reached without following links and must be owned by user 0 and writable by nobody else; records
// are read with a byte bound. MD5 only compares with what dpkg recorded; it is weak, which is why the database's
// custody is checked first.
#pragma once

#include <string_view>

namespace norvi::packages {

enum class Provenance {
  kMatches,              // installed, listed, and the bytes have the recorded MD5
  kDatabaseUnavailable,  // the database folder or one of its records is missing, unsafe or unreadable
  kNotMatching,          // not installed, not listed, no recorded sum, or another sum
};

// `dpkg_dir` is the database folder ("/var/lib/dpkg", or the same under a test root); `installed_path` the file's
// absolute path as the package names it ("/usr/lib/libreoffice/program/oosplash"); `bytes` what was read of it.
Provenance check_installed_file(std::string_view dpkg_dir, std::string_view package, std::string_view installed_path,
                                std::string_view bytes);

}  // namespace norvi::packages
