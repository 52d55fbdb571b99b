#include "agent/command_ledger.h"

#include <algorithm>
#include <charconv>

#include "common/atomic_file.h"
#include "common/gotext.h"
#include "platform/read_file.h"

namespace ombrix::agent {
namespace {

// Header plus the largest lines: an id, a space, a sign and ten digits.
size_t MaxFileBytes(size_t capacity) {
  return CommandLedger::kHeader.size() + 1 + capacity * (CommandLedger::kMaxIDBytes + 14);
}

bool RecordableID(std::string_view id) {
  if (id.empty() || id.size() > CommandLedger::kMaxIDBytes) return false;
  for (const char c : id) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

}  // namespace

CommandLedger::CommandLedger(std::string path, size_t capacity, std::deque<std::pair<std::string, Entry>> entries)
    : path_(std::move(path)), capacity_(capacity), order_(std::move(entries)) {
  for (const auto& [id, e] : order_) index_[id] = e;
}

Result<std::deque<std::pair<std::string, CommandLedger::Entry>>> CommandLedger::Parse(std::string_view text,
                                                                                         size_t capacity) {
  std::deque<std::pair<std::string, Entry>> out;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (line_no == 1) {
      if (line != kHeader) return Fail("missing header");
      continue;
    }
    if (out.size() >= capacity) return Fail("more than " + std::to_string(capacity) + " entries");
    const size_t sp = line.find(' ');
    const std::string_view id = line.substr(0, sp);
    const std::string_view end = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    Entry e;
    bool ok = RecordableID(id) && !end.empty();
    if (ok && end != "-") {
      int code = 0;
      const auto [p, ec] = std::from_chars(end.data(), end.data() + end.size(), code);
      ok = ec == std::errc() && p == end.data() + end.size();
      e.exit_code = code;
    }
    if (!ok) return Fail("line " + std::to_string(line_no) + ": malformed");
    out.emplace_back(std::string(id), e);
  }
  if (line_no == 0) return Fail("missing header");
  return out;
}

Result<std::unique_ptr<CommandLedger>> CommandLedger::Open(std::string path, size_t capacity) {
  capacity = std::max<size_t>(1, capacity);
  auto text = platform::ReadFileIfExists(path, MaxFileBytes(capacity));
  if (!text) return Fail(Wrap("ledger: read " + Quote(path), text.error()));
  std::deque<std::pair<std::string, Entry>> entries;
  if (text->has_value()) {
    auto parsed = Parse(**text, capacity);
    if (!parsed) return Fail(Wrap("ledger: " + Quote(path), parsed.error()));
    entries = std::move(*parsed);
  }
  return std::unique_ptr<CommandLedger>(new CommandLedger(std::move(path), capacity, std::move(entries)));
}

std::optional<CommandLedger::Entry> CommandLedger::Find(const std::string& message_id) const {
  MutexLock lock(mu_);
  auto it = index_.find(message_id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

Error CommandLedger::Accept(const std::string& message_id) { return record(message_id, Entry{}); }

Error CommandLedger::Finish(const std::string& message_id, int exit_code) {
  return record(message_id, Entry{exit_code});
}

Error CommandLedger::record(const std::string& message_id, Entry entry) {
  if (!RecordableID(message_id)) return Error::New("ledger: message id not recordable");
  MutexLock lock(mu_);
  // Changed in memory only once the file holds it: a record that failed to
  // be written must not answer a later delivery.
  std::deque<std::pair<std::string, Entry>> next = order_;
  std::optional<std::string> forgotten;
  if (index_.count(message_id) != 0) {
    for (auto& [id, e] : next) {
      if (id == message_id) e = entry;
    }
  } else {
    next.emplace_back(message_id, entry);
    if (next.size() > capacity_) {
      forgotten = std::move(next.front().first);
      next.pop_front();
    }
  }
  // Written under the lock: two records must not overtake each other.
  if (Error err = ReplaceFileAtomically(path_, render(next), 0600)) return Wrap("ledger: write " + Quote(path_), err);
  order_ = std::move(next);
  index_[message_id] = entry;
  if (forgotten) index_.erase(*forgotten);
  return Error();
}

std::string CommandLedger::render(const std::deque<std::pair<std::string, Entry>>& entries) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [id, e] : entries) {
    out += id;
    out += ' ';
    out += e.exit_code ? std::to_string(*e.exit_code) : "-";
    out += '\n';
  }
  return out;
}

}  // namespace ombrix::agent
