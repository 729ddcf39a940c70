// The outgoing-journal commands of journal_driver (see journal_driver.cpp for the toolkit's):
//
//   journal_driver preview <input-file>
//   journal_driver outgoing-init <setup-folder> [<owner-text>]
//   journal_driver prepare <setup-folder> <owner-text> <scenario-file>
//   journal_driver confirm <setup-folder> <owner-text> <scenario-file> <operation-id> <preview-sha256> <token>
//   journal_driver send <setup-folder> <owner-text> <scenario-file> [<operation-id> <preview-sha256> <token>]
//   journal_driver abandon <setup-folder> <owner-text> <scenario-file> <operation-id>
//   journal_driver status <setup-folder> <owner-text> <scenario-file> [<operation-id>]
//   journal_driver drafts <setup-folder> <owner-text> <scenario-file>
//   journal_driver export-draft <setup-folder> <owner-text> <scenario-file> <operation-id> <text|eml>
//   journal_driver seed <journal-folder> <owner-text> <first> <count> <PREPARED|SENT|ABANDONED|UNKNOWN|SENDING>
//
// preview: the message builder on {"account", "context" (or null), "draft", "blobs", "budget": {"max_count",
// "max_each", "max_total"}, "operation_id", "created_at"}, each record in its record encoding. Answers
// {"ok":true,"mime":...,"preview_sha256":...}, the builder's code, or the record reader's description.
//
// outgoing-init: the storage initialiser (no owner text: none); {"ok":true} or {"code":<its error text>}.
//
// The engine commands open the journal of the setup folder as a request of a fresh run would, then run the steps of
// the Transmit requests with the scenario's records and a fake request authority: {"account", "context",
// "draft", "blobs" (records as for preview), "scope", "now" (Unix seconds; absent: the clock), "address" (the
// authority's account address), "owner_fail_at", "live_fail_at" (that check fails from its Nth call on; 0 or
// absent: never), "google": {"token_url", "gmail_origin", "ca_file"}, "refresh_token" (granted at that peer)}.
// A send reaches Gmail through the live transport with a bearer the peer's token endpoint gave for the refresh
// token.
//   prepare: prepare and verify_prepared; {"ok":true,"operation_id","preview_sha256","confirm_token","expires_at"}.
//   confirm: the saved draft read, then confirm_operation; {"ok":true}.
//   send: without an operation, first a prepare whose answer is printed at once as one line {"prepared":{...}};
//     then the draft read, the confirmation, the access token and send_operation; {"ok":true,"operation_id",
//     "summary","status"} (the status read afterwards in the same run).
//   abandon, status, drafts, export-draft: the reads and abandon of the Transmit requests.
// seed: verifiable records written straight into a journal folder (no sync), for journals of many records.
#include "tests/tools/journal_driver_outgoing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "mail/journal/journal_reads.hpp"
#include "mail/journal/message_builder.hpp"
#include "mail/journal/outgoing_storage.hpp"

namespace journal_driver {

namespace {

namespace types = gmail_outgoing::types;
namespace mime = gmail_outgoing::mime;
using norvi::Json;
using norvi::Result;
using norvi::Status;

int print(const Json& reply) {
  std::printf("%s\n", norvi::dump_compact(reply).c_str());
  std::fflush(stdout);
  return 0;
}

int print_code(const Status& status) { return print(Json{{"code", status.code()}}); }

std::string slurp_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

Result<Json> read_json_file(const std::string& path) { return norvi::parse_strict(slurp_file(path)); }

std::uint64_t number_or(const Json& object, const char* key, std::uint64_t fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  return norvi::json_unsigned(object.at(key)).value_or(fallback);
}

// The records of a builder input.
struct BuildInput {
  types::AccountData account;
  std::optional<types::ContextData> context;
  types::DraftInput draft;
  std::vector<types::BlobData> blobs;
  mime::AttachmentBudget budget = mime::kPrepareBudget;
};

Result<BuildInput> read_build_input(const Json& in) {
  if (!in.is_object() || !in.contains("account") || !in.contains("draft")) return Status::Error("INPUT");
  BuildInput out;
  auto account = types::read_account(in.at("account"));
  if (!account) return account.status();
  out.account = std::move(*account);
  if (in.contains("context") && !in.at("context").is_null()) {
    auto context = types::read_context(in.at("context"));
    if (!context) return context.status();
    out.context = std::move(*context);
  }
  auto draft = types::read_draft(in.at("draft"));
  if (!draft) return draft.status();
  out.draft = std::move(*draft);
  if (in.contains("blobs")) {
    for (const Json& b : in.at("blobs")) {
      auto blob = types::read_blob(b);
      if (!blob) return blob.status();
      out.blobs.push_back(std::move(*blob));
    }
  }
  if (in.contains("budget")) {
    const Json& b = in.at("budget");
    out.budget = mime::AttachmentBudget{number_or(b, "max_count", 0), number_or(b, "max_each", 0),
                                        number_or(b, "max_total", 0)};
  }
  return out;
}

// The request authority of the driver: checks that fail from their Nth call on.
class ScenarioAuthority final : public gmail_delivery::RequestAuthority {
 public:
  explicit ScenarioAuthority(const Json& scenario)
      : address_(scenario.value("address", std::string("a@example.com"))),
        owner_fail_at_(number_or(scenario, "owner_fail_at", 0)),
        live_fail_at_(number_or(scenario, "live_fail_at", 0)) {}

  Status owner_authority() const override {
    return ++owner_calls_ >= owner_fail_at_ && owner_fail_at_ != 0 ? Status::Error("OWNER_AWAY") : Status();
  }
  Status live_source() const override {
    return ++live_calls_ >= live_fail_at_ && live_fail_at_ != 0 ? Status::Error("TRANSMIT_OUTGOING_SOURCE_CHANGED")
                                                                : Status();
  }
  std::string account_address() const override { return address_; }
  Result<types::ContextData> reply_context(const types::AccountData&, const std::string&, const std::string&,
                                           types::Kind) const override {
    if (!context) return Status::Error("TRANSMIT_OUTGOING_REPLY_UNAVAILABLE");
    return *context;
  }

  std::optional<types::ContextData> context;

 private:
  std::string address_;
  std::uint64_t owner_fail_at_;
  std::uint64_t live_fail_at_;
  mutable std::uint64_t owner_calls_ = 0;
  mutable std::uint64_t live_calls_ = 0;
};

int preview(const std::string& input_file) {
  auto in = read_json_file(input_file);
  if (!in) return print_code(in.status());
  auto input = read_build_input(*in);
  if (!input) return print_code(input.status());
  const std::string operation_id = in->value("operation_id", std::string());
  auto frozen = mime::build_preview(input->account, input->context, std::move(input->draft), std::move(input->blobs),
                                    input->budget, operation_id, number_or(*in, "created_at", 0));
  if (!frozen) return print_code(frozen.status());
  return print(Json{{"ok", true}, {"mime", frozen->mime}, {"preview_sha256", frozen->preview_sha256}});
}

namespace core = gmail_outgoing::core;

Json prepared_json(const core::PreparedSend& p) {
  return Json{{"operation_id", p.operation_id},
              {"preview_sha256", p.preview_sha256},
              {"confirm_token", p.confirm_token},
              {"expires_at", p.expires_at}};
}

// One run's view of the journal: the scenario, its authority, and the journal as this run opened it.
struct Run {
  Json scenario;
  BuildInput input;
  std::unique_ptr<ScenarioAuthority> authority;
  core::OpenJournal journal;
  std::string setup_folder;
  std::uint64_t now = 0;

  core::ConfirmationBinding binding() const {
    return core::ConfirmationBinding{input.account, scenario.value("scope", std::string("scope-1")), input.context};
  }
};

Result<Run> start_run(const std::string& setup_folder, const std::string& owner, const std::string& scenario_file) {
  Run run;
  auto scenario = read_json_file(scenario_file);
  if (!scenario) return scenario.status();
  run.scenario = std::move(*scenario);
  auto input = read_build_input(run.scenario);
  if (!input) return input.status();
  run.input = std::move(*input);
  run.authority = std::make_unique<ScenarioAuthority>(run.scenario);
  run.authority->context = run.input.context;
  run.setup_folder = setup_folder;
  run.now = number_or(run.scenario, "now", static_cast<std::uint64_t>(std::time(nullptr)));
  auto opened = gmail_outgoing::transmit_outgoing_storage_init(setup_folder, owner);
  if (!opened) return opened.status();
  run.journal = *opened;
  return run;
}

Result<core::PreparedSend> prepare_in(Run& run) {
  auto prepared = core::prepare_operation(*run.journal, run.input.account, run.input.context, run.input.draft,
                                          run.input.blobs, mime::kPrepareBudget, run.binding().scope, run.now,
                                          number_or(run.scenario, "expiry", 300), *run.authority);
  if (!prepared) return prepared.status();
  auto verified = core::verify_prepared(*run.journal, *prepared, run.binding(), run.now, *run.authority);
  if (!verified) return verified.status();
  return prepared;
}

// The Transmit confirm request: the saved draft, the confirmation, and (for a send) the access token and the send.
Result<Json> confirm_in(Run& run, const std::string& operation_id, const std::string& preview_sha256,
                        const std::string& token, bool send) {
  auto draft = core::read_prepared_operation(*run.journal, operation_id, run.input.account, *run.authority);
  if (!draft) return draft.status();
  auto confirmation = core::confirm_operation(*run.journal, operation_id, preview_sha256, token, run.binding(),
                                              run.now, *run.authority);
  if (!confirmation) return confirmation.status();
  if (!send) return Json{{"ok", true}};
  const Json google = run.scenario.value("google", Json::object());
  gmail_oauth::LiveGmailTransport transport(
      run.setup_folder, gmail_oauth::GoogleEndpoints{google.value("token_url", std::string()),
                                                   google.value("gmail_origin", std::string()),
                                                   google.value("ca_file", std::string())});
  auto access = transport.refresh_access_token(gmail_oauth::ClientRegistration{"norvi-driver", std::nullopt},
                                               run.scenario.value("refresh_token", std::string()));
  if (!access) return Status::Error("ACCESS_FAILED");
  core::DeliveryContext delivery{*run.authority,        transport,         std::move(access->access_token),
                                 run.input.context,     run.input.account, run.input.draft.kind};
  auto summary = core::send_operation(*run.journal, *confirmation, run.binding(), run.now, *run.authority, delivery);
  if (!summary) return summary.status();
  Json out{{"ok", true}, {"operation_id", operation_id}, {"summary", core::summary_json(*summary)}};
  auto status = core::operation_status(*run.journal, operation_id, *run.authority);
  out["status"] = status ? core::summary_json(*status) : Json{{"code", status.status().code()}};
  return out;
}

int engine_command(const std::vector<std::string>& a) {
  const std::string& op = a[0];
  auto run = start_run(a[1], a[2], a[3]);
  if (!run) return print_code(run.status());
  if (op == "prepare") {
    auto prepared = prepare_in(*run);
    if (!prepared) return print_code(prepared.status());
    Json out = prepared_json(*prepared);
    out["ok"] = true;
    return print(out);
  }
  if (op == "confirm" || op == "send") {
    std::string id, sha, token;
    if (a.size() == 7) {
      id = a[4], sha = a[5], token = a[6];
    } else {
      auto prepared = prepare_in(*run);
      if (!prepared) return print_code(prepared.status());
      print(Json{{"prepared", prepared_json(*prepared)}});
      id = prepared->operation_id, sha = prepared->preview_sha256, token = prepared->confirm_token;
    }
    auto out = confirm_in(*run, id, sha, token, op == "send");
    return out ? print(*out) : print_code(out.status());
  }
  if (op == "abandon") {
    auto summary = core::abandon_operation(*run->journal, a[4], run->input.account, *run->authority);
    return summary ? print(Json{{"ok", true}, {"summary", core::summary_json(*summary)}}) : print_code(summary.status());
  }
  if (op == "status") {
    Json list = Json::array();
    if (a.size() == 5) {
      auto one = core::operation_status(*run->journal, a[4], *run->authority);
      if (!one) return print_code(one.status());
      list.push_back(core::summary_json(*one));
    } else {
      auto all = core::list_operations(*run->journal, std::nullopt, *run->authority);
      if (!all) return print_code(all.status());
      for (const auto& s : *all) list.push_back(core::summary_json(s));
    }
    return print(Json{{"ok", true}, {"operations", list}});
  }
  if (op == "drafts") {
    auto drafts = core::list_drafts(*run->journal, std::nullopt, *run->authority);
    if (!drafts) return print_code(drafts.status());
    Json ids = Json::array();
    for (const auto& d : *drafts) ids.push_back(d.operation_id);
    return print(Json{{"ok", true}, {"drafts", ids}});
  }
  auto text = core::export_draft(*run->journal, a[4], a[5] == "eml", *run->authority);
  if (!text) return print_code(text.status());
  return print(Json{{"ok", true}, {"text", *text}});
}

std::optional<core::DeliveryState> state_named(const std::string& name) {
  for (auto s : {core::DeliveryState::PREPARED, core::DeliveryState::SENDING, core::DeliveryState::SENT,
                 core::DeliveryState::UNKNOWN, core::DeliveryState::ABANDONED}) {
    if (name == core::state_name(s)) return s;
  }
  return std::nullopt;
}

int seed(const std::string& folder, const std::string& owner, unsigned first, unsigned count,
         const std::string& state_text) {
  const auto state = state_named(state_text);
  if (!state) return print_code(Status::Error("STATE"));
  const types::AccountData account{"acct-1", "a@example.com", 1700000000, std::string(64, '0')};
  for (unsigned n = first; n < first + count; ++n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    types::DraftInput draft;
    draft.to = {"b@example.com"};
    draft.body = "Seeded " + std::to_string(n);
    auto frozen = mime::build_preview(account, std::nullopt, draft, {}, mime::kPrepareBudget, id, 1000 + n);
    if (!frozen) return print_code(frozen.status());
    core::Record r;
    r.owner = core::owner_binding_of(owner);
    r.frozen = std::move(*frozen);
    r.session = std::string(32, 'a');
    r.nonce = std::string(32, 'b');
    r.window = "scope-1";
    r.expires_at = r.frozen.created_at + 300;
    r.state = *state;
    if (*state == core::DeliveryState::SENT) r.provider_message_id = "m" + std::to_string(n);
    if (*state == core::DeliveryState::SENT) r.provider_thread_id = "t" + std::to_string(n);
    if (*state == core::DeliveryState::UNKNOWN) r.reason = core::DeliveryReason::TRANSPORT_AMBIGUOUS;
    const std::string bytes = *core::serialize_record(r);
    const std::string path = folder + "/" + id + ".json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return print_code(Status::Error("SEED_WRITE"));
    }
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  return print(Json{{"ok", true}});
}

}  // namespace

int run_outgoing(const std::vector<std::string>& a) {
  const std::string& op = a[0];
  if (op == "preview" && a.size() == 2) return preview(a[1]);
  if (op == "outgoing-init" && (a.size() == 2 || a.size() == 3)) {
    auto opened = gmail_outgoing::transmit_outgoing_storage_init(
        a[1], a.size() == 3 ? std::optional<std::string>(a[2]) : std::nullopt);
    return opened ? print(Json{{"ok", true}}) : print_code(opened.status());
  }
  const bool engine = (op == "prepare" && a.size() == 4) || (op == "confirm" && a.size() == 7) ||
                      (op == "send" && (a.size() == 4 || a.size() == 7)) || (op == "abandon" && a.size() == 5) ||
                      (op == "status" && (a.size() == 4 || a.size() == 5)) || (op == "drafts" && a.size() == 4) ||
                      (op == "export-draft" && a.size() == 6);
  if (engine) return engine_command(a);
  if (op == "seed" && a.size() == 6) {
    return seed(a[1], a[2], static_cast<unsigned>(std::stoul(a[3])), static_cast<unsigned>(std::stoul(a[4])), a[5]);
  }
  return -1;
}

}  // namespace journal_driver
