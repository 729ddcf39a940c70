// The account store's test program: build/tests/gmail_accounts_tool FOLDER load | save N
// "load" prints {"count": n, "digest": hex or null} or {"error": text}; "save N" loads, then saves N accounts
// (user0@example.com ...) against the loaded digest and prints {"ok": true} or {"ok": false, "text": text,
// "written_unconfirmed": bool}. The folder must hold a valid registration. Used under strace by the crash tests.
#include <cstdio>
#include <string>

#include "gmail/gmail_accounts.hpp"

int main(int argc, char** argv) {
  using norvi::Json;
  if (argc < 3) return 2;
  const std::string folder = argv[1], op = argv[2];
  auto registration = gmail_oauth::load_registration(folder);
  if (!registration) {
    std::printf("%s\n", norvi::dump_compact(Json{{"error", registration.status().text()}}).c_str());
    return 1;
  }
  auto loaded = gmail_oauth::load_accounts(folder, *registration);
  if (!loaded) {
    std::printf("%s\n", norvi::dump_compact(Json{{"error", loaded.status().text()}}).c_str());
    return 1;
  }
  if (op == "load") {
    Json out{{"count", loaded->document.accounts.size()},
             {"digest", loaded->digest ? Json(*loaded->digest) : Json(nullptr)}};
    std::printf("%s\n", norvi::dump_compact(out).c_str());
    return 0;
  }
  if (op != "save" || argc < 4) return 2;
  gmail_oauth::Accounts doc = loaded->document;
  doc.accounts.clear();
  for (int i = 0; i < std::stoi(argv[3]); ++i) {
    gmail_oauth::Account a;
    a.address = "user" + std::to_string(i) + "@example.com";
    a.id = gmail_oauth::account_id_for(*registration, a.address);
    a.name = "Account " + std::to_string(i);
    a.category = "OTHER";
    a.connected_at = 1700000000 + i;
    doc.accounts.push_back(a);
  }
  norvi::Status saved = gmail_oauth::save_accounts(folder, doc, loaded->digest, nullptr);
  Json out = saved.ok() ? Json{{"ok", true}}
                        : Json{{"ok", false},
                               {"text", saved.text()},
                               {"written_unconfirmed", gmail_oauth::accounts_written_unconfirmed(saved)}};
  std::printf("%s\n", norvi::dump_compact(out).c_str());
  return saved.ok() ? 0 : 1;
}
