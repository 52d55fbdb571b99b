// The command ledger's decoder on arbitrary bytes (the file lives on the
// host's disk). Besides not crashing, what decodes holds recordable ids only,
// within the capacity, and decodes to the same entries once written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/command_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ombrix::agent::CommandLedger;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = CommandLedger::Parse(text, 8);
  if (!parsed) return 0;
  if (parsed->size() > 8) std::abort();
  std::string again(CommandLedger::kHeader);
  again += '\n';
  for (const auto& [id, e] : *parsed) {
    if (id.empty() || id.size() > CommandLedger::kMaxIDBytes) std::abort();
    again += id + ' ' + (e.exit_code ? std::to_string(*e.exit_code) : "-") + '\n';
  }
  auto reparsed = CommandLedger::Parse(again, 8);
  if (!reparsed || *reparsed != *parsed) std::abort();
  return 0;
}
