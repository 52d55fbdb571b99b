// ombrix-cmd: run one command on one agent, several, or every live agent,
// and show the answers.
//
//   ombrix-cmd --agent web-01 --secret-file key.hex -- uname -a
//   ombrix-cmd --agent web-01,web-02 --agent db-01 --secret-file key.hex -- uptime
//   ombrix-cmd --all --secret-file key.hex --json -- uname -r
//   ombrix-cmd --agent web-01 --key-file ops.key --key-id ops-1 --principal ops -- uptime
//   ombrix-cmd keygen --out ops.key --key-id ops-1 --principal ops
//   ombrix-cmd --agent web-01 --follow --secret-file key.hex -- journalctl -f -n 20
//   ombrix-cmd cancel --agent web-01 --secret-file key.hex 5c8a4f1e-3a55-4d7e-9d59-2f6c0e4b1a77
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
// --follow asks the agents for the output as it comes: it is printed as it
// arrives (prefixed per agent with several), a gap in it is reported, and
// each answer then adds only its notes and status. Ctrl-C sends a cancel for
// every command not answered yet and waits for the answers ("cancelled":
// status 130); a second Ctrl-C leaves at once with status 131.
//
// The HMAC key, the Ed25519 key and the broker token are read from files,
// never from the command line, where other users could see them. With
// --key-file or --signed-form v2 each request is signed in the second form,
// for its own agent and valid for --ttl seconds.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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
  if (r.Status == ombrix::messages::kStatusCancelled) {
    notes += "ombrix-cmd: cancelled by " + r.CancelledBy + " after " + std::to_string(r.DurationMs) + " ms\n";
  }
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

// Prints live output as it arrives: each agent's bytes as they come (with
// several agents, whole lines after the agent's prefix), and what is
// missing. Runs on RunOn's thread.
class FollowPrinter {
 public:
  FollowPrinter(Output mode, const Sink& out, const Sink& err) : mode_(mode), out_(out), err_(err) {}

  void OnOutput(const std::string& agent, const ombrix::messages::CommandOutput& o) {
    State& st = state_[agent];
    st.seen = true;
    if (o.Seq > st.next) {
      Note(agent, "live output: " + std::to_string(o.Seq - st.next) + " pieces missing\n");
    }
    st.next = std::max(st.next, o.Seq + 1);
    if (o.Last) {
      Flush(agent, st);
      if (o.DroppedChunks > 0) {
        Note(agent, "live output: the agent dropped " + std::to_string(o.DroppedChunks) + " pieces (" +
                        std::to_string(o.DroppedBytes) + " bytes): the broker was slower than the output\n");
      }
      return;
    }
    const bool is_err = o.Stream == ombrix::messages::kStreamStderr;
    if (mode_ == Output::Plain) {
      (is_err ? err_ : out_).Write(o.Data);
      return;
    }
    std::string& partial = is_err ? st.err : st.out;
    partial += o.Data;
    const size_t nl = partial.rfind('\n');
    if (nl == std::string::npos) return;
    (is_err ? err_ : out_).Write(Prefixed(agent + ": ", partial.substr(0, nl + 1)));
    partial.erase(0, nl + 1);
  }

  // Whether live output came from agent: its answer then adds only notes.
  bool Followed(const std::string& agent) {
    auto it = state_.find(agent);
    if (it == state_.end() || !it->second.seen) return false;
    Flush(agent, it->second);
    return true;
  }

 private:
  struct State {
    int64_t next = 1;
    bool seen = false;
    std::string out, err;  // the start of a line not yet printed
  };
  void Flush(const std::string& agent, State& st) {
    if (!st.out.empty()) out_.Write(Prefixed(agent + ": ", st.out));
    if (!st.err.empty()) err_.Write(Prefixed(agent + ": ", st.err));
    st.out.clear();
    st.err.clear();
  }
  void Note(const std::string& agent, const std::string& text) {
    err_.Write(mode_ == Output::Plain ? "ombrix-cmd: " + text : Prefixed(agent + ": ", "ombrix-cmd: " + text));
  }

  Output mode_;
  Sink out_, err_;
  std::map<std::string, State> state_;
};

// Watches for Ctrl-C: the first ends the context it hands out; the second
// leaves the program at once. SIGINT is blocked in every thread started
// after it (construct it first) and read from a signalfd.
class InterruptWatch {
 public:
  InterruptWatch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sig_ = signalfd(-1, &set, SFD_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    std::tie(ctx_, cancel_) = ombrix::WithCancel(ombrix::Context::Background());
    if (sig_ >= 0 && stop_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~InterruptWatch() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (sig_ >= 0) close(sig_);
    if (stop_ >= 0) close(stop_);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const ombrix::Context& ctx() const { return ctx_; }

 private:
  void run() {
    int seen = 0;
    for (;;) {
      pollfd fds[2] = {{sig_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (read(sig_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (++seen == 1) {
        WriteAll(STDERR_FILENO, "ombrix-cmd: cancelling; Ctrl-C again to leave without the answers\n");
        cancel_();
        continue;
      }
      WriteAll(STDERR_FILENO, "ombrix-cmd: interrupted; the answers were not awaited\n");
      _exit(cmd::kExitInterrupted);
    }
  }

  int sig_ = -1;
  int stop_ = -1;
  ombrix::Context ctx_;
  ombrix::CancelFunc cancel_;
  std::thread thread_;
};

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

  // The signers asked for (commands, cancels); the error is a usage error's text.
  Result<std::pair<cmd::Signer, cmd::CancelSigner>> Signers() const {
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
    auto cancel_signer = cmd::NewCancelSigner(opts);
    if (!cancel_signer) return ombrix::Fail(ombrix::Wrap("signing", cancel_signer.error()));
    auto signer = cmd::NewSigner(std::move(opts));
    if (!signer) return ombrix::Fail(ombrix::Wrap("signing", signer.error()));
    return std::make_pair(std::move(*signer), std::move(*cancel_signer));
  }
};

// ombrix-cmd cancel: 0 when the command was answered cancelled, 125 when
// the agent refused the cancel, 1 when the command ended otherwise first.
int RunCancel(const cmd::Broker& broker, const std::string& principal, const cmd::CancelSigner& sign,
              const std::string& agent, const std::string& message_id, std::chrono::milliseconds wait) {
  auto log = ombrix::logging::New("error", "text", std::make_shared<ombrix::logging::FdSink>(STDERR_FILENO));
  auto transport = cmd::Connect(broker, *log);
  if (!transport) {
    std::fprintf(stderr, "ombrix-cmd: %s\n", transport.error().message().c_str());
    return cmd::kExitLocalFailure;
  }
  const cmd::CancelOutcome got = cmd::CancelOn(**transport, principal, sign, agent, message_id, wait);
  const std::string quoted = cmd::EscapeForTerminal(message_id);
  if (got.command && got.command->Status == ombrix::messages::kStatusCancelled) {
    std::fprintf(stderr, "ombrix-cmd: %s cancelled by %s\n", quoted.c_str(),
                 cmd::EscapeForTerminal(got.command->CancelledBy).c_str());
    return 0;
  }
  if (got.command) {
    std::fprintf(stderr, "ombrix-cmd: %s ended before the cancel (exit status %d)\n", quoted.c_str(),
                 cmd::ExitStatus(*got.command));
    return cmd::kExitLocalFailure;
  }
  if (got.refusal) {
    std::fprintf(stderr, "ombrix-cmd: cancel refused: %s\n", cmd::EscapeForTerminal(got.refusal->RejectReason).c_str());
    return cmd::kExitRejected;
  }
  std::fprintf(stderr, "ombrix-cmd: %s\n", got.error.message().c_str());
  return cmd::ExitStatus(cmd::Outcome{agent, std::nullopt, got.error});
}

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
  bool all = false, json = false, raw = false, follow = false;
  std::string cancel_id;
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
  app.add_flag("--follow", follow, "print the output as it comes; Ctrl-C cancels the commands");
  app.add_flag("--raw", raw, "write the agents' output as it is, control characters included, also to a terminal");
  app.add_option("command", argv_words, "program and arguments (after --)");
  app.set_version_flag("--version", "");
  CLI::App* keygen = app.add_subcommand("keygen", "write a new Ed25519 private key and print how to trust it");
  keygen->fallthrough();  // --principal names the principal to trust it for
  keygen->add_option("--out", keygen_opts.out, "private key file to create (mode 0600)")->required();
  keygen->add_option("--key-id", keygen_opts.key_id, "the id agents will trust it under (default: its fingerprint)");
  CLI::App* cancel = app.add_subcommand("cancel", "cancel a running or queued command: --agent ID MESSAGE-ID");
  cancel->fallthrough();  // --agent, --principal, the keys and the broker's options
  cancel->add_option("message_id", cancel_id, "the message id of the command's request");
  // Everything after the first "--" is the command, split off before CLI11
  // sees it: CLI11 2.1 parses the words after "--" as options again once a
  // list option such as --agent was given.
  std::vector<std::string> words(argv + 1, argv + argc);
  std::vector<std::string> after_dashes;
  if (auto dashes = std::find(words.begin(), words.end(), "--"); dashes != words.end()) {
    after_dashes.assign(dashes + 1, words.end());
    words.erase(dashes, words.end());
  }
  // "cancel ... MESSAGE-ID": the id is taken off the end first, since an
  // option of the main command that takes a list (--agent) would take it.
  auto is_value_of_option = [&](size_t i) {
    if (i == 0) return false;
    const std::string& w = words[i - 1];
    static const std::set<std::string> kFlags = {"--all", "--json", "--raw", "--follow"};
    return w.starts_with("-") && w.find('=') == std::string::npos && !kFlags.contains(w);
  };
  bool cancelling = false;
  for (size_t i = 0; i < words.size(); ++i) cancelling = cancelling || (words[i] == "cancel" && !is_value_of_option(i));
  if (cancelling && words.size() >= 3) {
    const std::string& last = words.back();
    if (!last.starts_with("-") && !is_value_of_option(words.size() - 1)) {
      cancel_id = last;
      words.pop_back();
    }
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
  if (cancel->parsed()) {
    if (cancel_id.empty() || !argv_words.empty() || !after_dashes.empty()) {
      return Usage("cancel: give one message id");
    }
    if (agent_args.size() != 1 || all) return Usage("cancel: give one --agent");
    if (!cmd::ValidAgentID(agent_args[0])) return Usage("invalid agent id " + ombrix::Quote(agent_args[0]));
    auto signers = signing.Signers();
    if (!signers) return Usage(signers.error().message());
    if (!token_file.empty()) {
      auto token = ReadTrimmed(token_file);
      if (!token) return Usage(token.error().message());
      broker.token = *token;
    }
    return RunCancel(broker, command.principal, signers->second, agent_args[0], cancel_id,
                     Millis(wait_seconds > 0 ? wait_seconds : 30));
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
  if (follow && json) return Usage("--follow prints the output as it comes; --json does not go with it");
  auto signers = signing.Signers();
  if (!signers) return Usage(signers.error().message());
  command.sign = std::move(signers->first);
  command.sign_cancel = std::move(signers->second);
  command.follow = follow;
  if (!token_file.empty()) {
    auto token = ReadTrimmed(token_file);
    if (!token) return Usage(token.error().message());
    broker.token = *token;
  }
  const double wait =
      wait_seconds > 0 ? wait_seconds : static_cast<double>(std::max<int64_t>(command.timeout_seconds, 0)) + 30;

  // Before any thread starts, so that Ctrl-C reaches only the watch.
  InterruptWatch interrupt;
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
  if (interrupt.ctx().Done()) {
    std::fprintf(stderr, "ombrix-cmd: interrupted before the command was sent\n");
    return cmd::kExitInterrupted;
  }
  FollowPrinter printer(mode, out, err);
  cmd::RunOptions run;
  run.wait = Millis(wait);
  run.interrupt = interrupt.ctx();
  run.on_outcome = [&](const cmd::Outcome& o) {
    if (follow && printer.Followed(o.agent_id)) {
      err.Write(mode == Output::Plain ? Notes(o) : Prefixed(o.agent_id + ": ", Notes(o)));
      return;
    }
    Print(mode, out, err, o);
  };
  run.on_cancel_failed = [&](const std::string& agent, const std::string& why) {
    const std::string note = "ombrix-cmd: cancel refused: " + why + "\n";
    err.Write(mode == Output::Plain ? note : Prefixed(agent + ": ", note));
  };
  if (follow) {
    run.on_output = [&](const std::string& agent, const ombrix::messages::CommandOutput& o) {
      printer.OnOutput(agent, o);
    };
    run.on_sent = [&](const std::string& agent, const std::string& id) {
      const std::string note = "ombrix-cmd: request " + id + " sent\n";
      err.Write(mode == Output::Plain ? note : Prefixed(agent + ": ", note));
    };
  }
  const auto outcomes = cmd::RunOn(**transport, command, agents, run);
  return cmd::CombinedStatus(outcomes);
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);
  ombrix::nats::LibraryShutdown(std::chrono::seconds(5));
  return rc;
}
