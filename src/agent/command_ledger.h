// The host's durable record of the command message ids it accepted from
// the commands stream, and how each ended.
//
// A command is recorded as accepted before it runs and again with its exit
// code after it ran, each time by replacing the file atomically (fsync of
// the file and its directory), so a command the stream delivers again after
// a crash is found here and is not run a second time. The record keeps the
// newest kCapacity ids; older ones are forgotten (the stream delivers a
// message again only until it is acknowledged, and commands older than the
// age limit are not run anyway).
//
// File format, text: the line "ombrix-agent command ledger 1", then one line
// per id, oldest first: the id, a space, and "-" (accepted, end unknown) or
// the exit code in decimal. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/mutex.h"

namespace ombrix::agent {

class CommandLedger {
 public:
  static constexpr size_t kCapacity = 4096;
  static constexpr size_t kMaxIDBytes = 128;
  static constexpr std::string_view kHeader = "ombrix-agent command ledger 1";

  struct Entry {
    std::optional<int> exit_code;  // unknown when the run did not finish
    bool operator==(const Entry&) const = default;
  };

  // Reads the record at path; a missing file is an empty record (created
  // on the first write). Errors: "ledger: read %q: %w", "ledger: %q: %w"
  // around Parse's error.
  static Result<std::unique_ptr<CommandLedger>> Open(std::string path, size_t capacity = kCapacity);
  // Decodes a record's text (bounded: at most capacity lines of at most
  // kMaxIDBytes ids). Errors: "missing header", "line %d: malformed",
  // "more than %d entries".
  static Result<std::deque<std::pair<std::string, Entry>>> Parse(std::string_view text, size_t capacity = kCapacity);

  std::optional<Entry> Find(const std::string& message_id) const EXCLUDES(mu_);
  // Records message_id as accepted, durably. Errors: "ledger: message id
  // not recordable" (empty, too long, or with bytes outside 33..126), "ledger:
  // write %q: %w".
  Error Accept(const std::string& message_id) EXCLUDES(mu_);
  // Records message_id's exit code, durably; errors as Accept.
  Error Finish(const std::string& message_id, int exit_code) EXCLUDES(mu_);

 private:
  CommandLedger(std::string path, size_t capacity, std::deque<std::pair<std::string, Entry>> entries);
  Error record(const std::string& message_id, Entry entry) EXCLUDES(mu_);
  static std::string render(const std::deque<std::pair<std::string, Entry>>& entries);

  const std::string path_;
  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<std::pair<std::string, Entry>> order_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, Entry> index_ GUARDED_BY(mu_);
};

}  // namespace ombrix::agent
