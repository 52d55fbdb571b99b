// ombrix-cmd: run one command on one agent, several, or every live agent,
// and show the answers.
//
//   ombrix-cmd --agent web-01 --secret-file key.hex -- uname -a
//   ombrix-cmd --agent web-01,web-02 --agent db-01 --secret-file key.hex -- uptime
//   ombrix-cmd --all --secret-file key.hex --json -- uname -r
//   ombrix-cmd --agent web-01 --key-file ops.key --key-id ops-1 --principal ops -- uptime
//   ombrix-cmd keygen --out ops.key --key-id ops-1 --principal ops
//
// With one agent the remote standard output and error are written to ours
// as they are. With several (or --all, which takes the agents whose
// heartbeat arrives within --listen seconds) every output line is prefixed
// with the agent's id and ": ", each agent's answer printed whole as it
// arrives. --json prints one JSON object per agent and line instead. What
// an agent sends goes to a terminal with its control characters shown as
// cat -v shows them, unless --raw asks for the bytes as they are.
//
// The exit status is the remote exit code, or: 124 timed out, 125 rejected
// by the agent's policy, 126 the agent could not start the command, 128
// ended by a signal, 69 no answer in time (or no agent found), 64 usage
// error, 1 other local failure; each of these says why on standard error,
// and --json tells them from remote exit codes of the same value. With several agents it is 0 when every
// command succeeded, else the status of the first agent (in the order
// given; --all: sorted by id) whose command did not.
//
// The HMAC key, the Ed25519 key and the broker token are read from files,
// never from the command line, where other users could see them. With
// --key-file or --signed-form v2 each request is signed in the second form,
// for its own agent and valid for --ttl seconds.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/encoding.h"
#include "common/gotext.h"
#include "nats/library.h"
#include "tools/ombrix-cmd/client.h"
#include "tools/ombrix-cmd/keygen.h"
#include "tools/ombrix-cmd/signer.h"
#include "tools/ombrix-cmd/terminal_text.h"
#include "version/version.h"

namespace {

using ombrix::Error;
using ombrix::Result;
namespace cmd = ombrix::cmd;

Result<std::string> ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return ombrix::Fail("read " + path + ": cannot open");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// data as lines, each after prefix; a last line without a line feed gets one.
std::string Prefixed(const std::string& prefix, const std::string& data) {
  std::string out;
  for (size_t pos = 0; pos < data.size();) {
    const size_t nl = data.find('\n', pos);
    const size_t end = nl == std::string::npos ? data.size() : nl;
    out.append(prefix).append(data, pos, end - pos).append("\n");
    pos = end + 1;
  }
  return out;
}

// What the agent said besides the command's output.
std::string Notes(const cmd::Outcome& o) {
  if (!o.response) return "ombrix-cmd: " + o.error.message() + "\n";
  const auto& r = *o.response;
  std::string notes;
  if (r.Rejected) notes += "ombrix-cmd: rejected: " + r.RejectReason + "\n";
  if (!r.Error.empty()) notes += "ombrix-cmd: " + r.Error + "\n";
  if (r.TimedOut) notes += "ombrix-cmd: timed out after " + std::to_string(r.DurationMs) + " ms\n";
  if (cmd::ExitStatus(r) == cmd::kExitSignalled) {
    notes += r.Signal > 0 ? "ombrix-cmd: ended by signal " + std::to_string(r.Signal) + "\n"
                          : "ombrix-cmd: ended by a signal the agent did not name\n";
  }
  if (r.StdoutTruncated) notes += "ombrix-cmd: standard output was truncated by the agent\n";
  if (r.StderrTruncated) notes += "ombrix-cmd: standard error was truncated by the agent\n";
  return notes;
}

enum class Output { Plain, Prefixed, JSON };

// Where an agent's text goes: a terminal sees it escaped unless --raw.
struct Sink {
  int fd;
  bool escape;
  void Write(const std::string& text) const { WriteAll(fd, escape ? cmd::EscapeForTerminal(text) : text); }
};

void Print(Output mode, const Sink& out, const Sink& err, const cmd::Outcome& o) {
  switch (mode) {
    case Output::JSON:
      WriteAll(STDOUT_FILENO, cmd::OutcomeJSON(o) + "\n");
      return;
    case Output::Plain:
      if (o.response) {
        out.Write(o.response->Stdout);
        err.Write(o.response->Stderr);
      }
      err.Write(Notes(o));
      return;
    case Output::Prefixed: {
      const std::string prefix = o.agent_id + ": ";
      if (o.response) {
        out.Write(Prefixed(prefix, o.response->Stdout));
        err.Write(Prefixed(prefix, o.response->Stderr));
      }
      err.Write(Prefixed(prefix, Notes(o)));
      return;
    }
  }
}

// What --all heard besides the agents it takes, on standard error.
void ReportDiscovery(const cmd::Discovery& d) {
  if (d.ignored > 0) {
    std::fprintf(stderr,
                 "ombrix-cmd: --all ignored %s%zu agent ids heard once its share of %zu ids was taken; the "
                 "heartbeat subject is not authenticated: name the agents with --agent\n",
                 d.ignored_capped ? "more than " : "", d.ignored, cmd::kMaxDiscoveredAgents);
  }
  if (d.forged_looking > 0) {
    std::fprintf(stderr,
                 "ombrix-cmd: --all ignored %zu heartbeats no agent can send (not decodable, or an id that is "
                 "not one subject token of printable ASCII)\n",
                 d.forged_looking);
  }
}

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "ombrix-cmd: %s\n", message.c_str());
  return cmd::kExitUsage;
}

// How the command line asks for requests to be signed.
struct SigningFlags {
  std::string secret_file;  // the shared HMAC key, hexadecimal
  std::string key_file;     // an Ed25519 private key, PEM
  std::string key_id;
  std::string form;  // "v1", "v2" or empty: v2 with key_file, else v1
  int64_t ttl_seconds = 60;

  void Add(CLI::App& app) {
    app.add_option("--secret-file", secret_file, "file holding the hexadecimal HMAC key (unsigned when absent)");
    app.add_option("--key-file", key_file, "file holding an Ed25519 private key (PEM, mode 0600): signs the second form");
    app.add_option("--key-id", key_id, "the id the agents trust --key-file under (default: its fingerprint)");
    app.add_option("--signed-form", form, "v1 or v2 (default: v2 with --key-file, else v1)")
        ->check(CLI::IsMember({"v1", "v2"}));
    app.add_option("--ttl", ttl_seconds, "second form: seconds each request stays valid")->capture_default_str();
  }

  // The signer asked for; the error is a usage error's text.
  Result<cmd::Signer> Signer() const {
    cmd::SignerOptions opts;
    opts.v2 = form.empty() ? !key_file.empty() : form == "v2";
    opts.ttl = std::chrono::seconds(ttl_seconds);
    if (!key_id.empty() && key_file.empty()) return ombrix::Fail("--key-id names the key of --key-file");
    if (!secret_file.empty() && !key_file.empty()) return ombrix::Fail("give either --secret-file or --key-file");
    if (!secret_file.empty()) {
      auto hex = ReadTrimmed(secret_file);
      if (!hex) return ombrix::Fail(hex.error());
      auto key = ombrix::HexDecode(*hex);
      if (!key) return ombrix::Fail(secret_file + ": not hex: " + key.error().message());
      opts.hmac_key = *key;
    }
    if (!key_file.empty()) {
      auto key = cmd::ReadPrivateKeyFile(key_file);
      if (!key) return ombrix::Fail(key.error());
      opts.ed25519 = std::move(*key);
      opts.key_id = key_id;
    }
    auto signer = cmd::NewSigner(std::move(opts));
    if (!signer) return ombrix::Fail(ombrix::Wrap("signing", signer.error()));
    return signer;
  }
};

int RunKeygen(cmd::KeygenOptions opts) {
  auto text = cmd::Keygen(opts);
  if (!text) {
    std::fprintf(stderr, "ombrix-cmd: keygen: %s\n", text.error().message().c_str());
    return cmd::kExitLocalFailure;
  }
  WriteAll(STDOUT_FILENO, *text);
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app("Run one command on ombrix agents and show their answers", "ombrix-cmd");
  cmd::Broker broker;
  cmd::Command command;
  std::vector<std::string> agent_args, env_pairs, argv_words;
  std::string token_file;
  SigningFlags signing;
  cmd::KeygenOptions keygen_opts;
  double wait_seconds = 0, listen_seconds = 35;
  bool all = false, json = false, raw = false;
  app.add_option("--server", broker.server, "broker URL")->capture_default_str();
  app.add_option("--cluster", broker.cluster, "cluster name")->capture_default_str();
  app.add_option("--agent", agent_args, "agent id; repeat it or give a comma list for several")
      ->delimiter(',')
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--all", all, "every agent whose heartbeat arrives within --listen");
  app.add_option("--listen", listen_seconds,
                 "with --all: seconds to listen for heartbeats (at least the agents' heartbeat interval)")
      ->capture_default_str();
  app.add_option("--principal", command.principal, "principal sending the command");
  signing.Add(app);
  app.add_option("--token-file", token_file, "file holding the broker token");
  app.add_option("--creds", broker.credentials, "broker credentials file");
  app.add_option("--nkey", broker.nkey_seed_file, "NKey seed file of the operator's broker identity");
  app.add_option("--tls-ca", broker.tls_ca, "PEM file of the authorities that sign the broker's certificate");
  app.add_option("--tls-cert", broker.tls_cert, "PEM client certificate presented to the broker (with --tls-key)");
  app.add_option("--tls-key", broker.tls_key, "PEM private key of --tls-cert");
  app.add_option("--tls-server-name", broker.tls_server_name, "name the broker's certificate must carry");
  app.add_option("--timeout", command.timeout_seconds, "command time limit in seconds (0: the agent's default)");
  app.add_option("--wait", wait_seconds, "seconds to wait for the answers (default: timeout + 30)");
  app.add_option("--dir", command.working_dir, "working directory on the agent");
  app.add_option("--user", command.user, "account to run as on the agent");
  app.add_option("--env", env_pairs, "NAME=VALUE for the command (repeatable)");
  app.add_flag("--json", json, "print one JSON object per agent instead of the output");
  app.add_flag("--raw", raw, "write the agents' output as it is, control characters included, also to a terminal");
  app.add_option("command", argv_words, "program and arguments (after --)");
  app.set_version_flag("--version", "");
  CLI::App* keygen = app.add_subcommand("keygen", "write a new Ed25519 private key and print how to trust it");
  keygen->fallthrough();  // --principal names the principal to trust it for
  keygen->add_option("--out", keygen_opts.out, "private key file to create (mode 0600)")->required();
  keygen->add_option("--key-id", keygen_opts.key_id, "the id agents will trust it under (default: its fingerprint)");
  // Everything after the first "--" is the command, split off before CLI11
  // sees it: CLI11 2.1 parses the words after "--" as options again once a
  // list option such as --agent was given.
  std::vector<std::string> words(argv + 1, argv + argc);
  std::vector<std::string> after_dashes;
  if (auto dashes = std::find(words.begin(), words.end(), "--"); dashes != words.end()) {
    after_dashes.assign(dashes + 1, words.end());
    words.erase(dashes, words.end());
  }
  try {
    std::reverse(words.begin(), words.end());  // CLI11 takes them back to front
    app.parse(words);
  } catch (const CLI::CallForVersion&) {
    WriteAll(STDOUT_FILENO, ombrix::version::Text("ombrix-cmd"));
    return 0;
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : cmd::kExitUsage;
  }
  if (keygen->parsed()) {
    keygen_opts.principal = command.principal;
    return RunKeygen(keygen_opts);
  }
  if (!after_dashes.empty() && !argv_words.empty()) return Usage("give the command either before or after --");
  if (!after_dashes.empty()) argv_words = std::move(after_dashes);
  if (argv_words.empty()) return Usage("give the command to run after --");

  std::vector<std::string> agents;
  for (const std::string& id : agent_args) {
    if (!cmd::ValidAgentID(id)) return Usage("invalid agent id " + ombrix::Quote(id));
    if (std::find(agents.begin(), agents.end(), id) == agents.end()) agents.push_back(id);
  }
  if (agents.empty() == !all) return Usage("give either --agent or --all");
  if (!(listen_seconds > 0)) return Usage("--listen must be more than 0 seconds");
  command.command = argv_words.front();
  command.args.assign(argv_words.begin() + 1, argv_words.end());
  for (const auto& pair : env_pairs) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return Usage("--env " + pair + ": want NAME=VALUE");
    command.env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  auto signer = signing.Signer();
  if (!signer) return Usage(signer.error().message());
  command.sign = std::move(*signer);
  if (!token_file.empty()) {
    auto token = ReadTrimmed(token_file);
    if (!token) return Usage(token.error().message());
    broker.token = *token;
  }
  const double wait =
      wait_seconds > 0 ? wait_seconds : static_cast<double>(std::max<int64_t>(command.timeout_seconds, 0)) + 30;

  auto log = ombrix::logging::New("error", "text", std::make_shared<ombrix::logging::FdSink>(STDERR_FILENO));
  auto transport = cmd::Connect(broker, *log);
  if (!transport) {
    std::fprintf(stderr, "ombrix-cmd: %s\n", transport.error().message().c_str());
    return cmd::kExitLocalFailure;
  }
  if (all) {
    auto found = cmd::DiscoverAgents(**transport, Millis(listen_seconds));
    if (!found) {
      std::fprintf(stderr, "ombrix-cmd: %s\n", found.error().message().c_str());
      return cmd::kExitLocalFailure;
    }
    ReportDiscovery(*found);
    if (found->agents.empty()) {
      std::fprintf(stderr, "ombrix-cmd: no agent sent a heartbeat within %s\n",
                   ombrix::FormatDuration(Millis(listen_seconds)).c_str());
      return cmd::kExitNoAnswer;
    }
    agents = std::move(found->agents);
  }
  const Output mode = json ? Output::JSON : (all || agents.size() > 1 ? Output::Prefixed : Output::Plain);
  const Sink out{STDOUT_FILENO, !raw && isatty(STDOUT_FILENO) == 1};
  const Sink err{STDERR_FILENO, !raw && isatty(STDERR_FILENO) == 1};
  const auto outcomes = cmd::RunOn(**transport, command, agents, Millis(wait),
                                   [&](const cmd::Outcome& o) { Print(mode, out, err, o); });
  return cmd::CombinedStatus(outcomes);
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);
  ombrix::nats::LibraryShutdown(std::chrono::seconds(5));
  return rc;
}
