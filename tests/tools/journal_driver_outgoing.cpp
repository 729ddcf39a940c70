// The outgoing-journal commands of journal_driver (see journal_driver.cpp for the toolkit's):
//
//   journal_driver preview <input-file>
//
// preview: the message builder on {"account", "context" (or null), "draft", "blobs", "budget": {"max_count",
// "max_each", "max_total"}, "operation_id", "created_at"}, each record in its record encoding. Answers
// {"ok":true,"mime":...,"preview_sha256":...}, the builder's code, or the record reader's description.
#include "tests/tools/journal_driver_outgoing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "mail/message_builder.hpp"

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

std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

Result<Json> read_json_file(const std::string& path) { return norvi::parse_strict(slurp(path)); }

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

}  // namespace

int run_outgoing(const std::vector<std::string>& a) {
  const std::string& op = a[0];
  if (op == "preview" && a.size() == 2) return preview(a[1]);
  return -1;
}

}  // namespace journal_driver
