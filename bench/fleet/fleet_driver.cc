// ombrix-fleet: the control plane's side of the fleet run (bench/fleet/run.sh).
//
//   ombrix-fleet heartbeats --server URL --cluster C --agents N --timeout S --out FILE
//     Prints "ready" once subscribed, then waits until each of node-0001 ...
//     node-N has sent a heartbeat (counted from the subscription on) and
//     writes "<agent id> <arrival, Unix ns>" per agent to FILE.
//
//   ombrix-fleet fanout --server URL --cluster C --agents N --secret-file F
//                       --principal P --wait S --out FILE -- PROGRAM ARGS...
//     Signs one request per agent, publishes them back to back and writes
//     "<agent id> <latency µs> <exit status> <run ms>" per agent to FILE,
//     where the latency runs from that agent's publish to the arrival of its
//     answer (-1: no answer) and the run time is the command's duration as
//     the agent reports it. Prints one summary line.
//
//   ombrix-fleet burst --server URL --cluster C --agent ID --count N --secret-file F
//                      --principal P --wait S --out FILE [--js-publish]
//                      [--responses-stream NAME] -- PROGRAM ARGS...
//     Signs N requests to the one agent ID, prints "publishing" and publishes
//     them back to back, then waits until each is answered (or S seconds
//     passed after the last publish and nothing new came for 2 s). Writes
//     "<message id> <answers> <exit status>" per request to FILE and the
//     arrival times of the agent's heartbeats ("hb <steady ns>") to FILE.hb,
//     and prints "sent N unsent U answered A twice T missing M ok K
//     max_hb_gap_ms G live_twice L notices D".
//     --js-publish: each request goes through JetStream with its message id
//     as Nats-Msg-Id and is re-sent until the stream acknowledges it (or S
//     seconds passed); unsent counts those never acknowledged.
//     --responses-stream NAME: answers are counted from the agent's responses
//     stored in stream NAME during the run, not from the live subscription,
//     which still decides when the wait ends. Either way "duplicate" answers
//     (a redelivered command the agent had run) count as notices; without the
//     stream they count among the answers too, as they always did.
//     live_twice counts requests the live subscription saw answered more than
//     once, notices left out.
//
// All exit 0 when every agent (every request) answered once (with status
// 0), 1 otherwise, 64 on a usage error.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "bench/fleet/jetstream_link.h"
#include "common/mutex.h"
#include "messages/signing.h"
#include "nats/library.h"
#include "tools/ombrix-cmd/client.h"

namespace {

using ombrix::Error;
namespace cmd = ombrix::cmd;
using Clock = std::chrono::steady_clock;

std::string AgentID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "node-%04d", i);
  return buf;
}

// The index of a fleet agent's id ("node-0042" -> 41), -1 for any other.
int AgentIndex(const std::string& id, int agents) {
  if (id.size() < 6 || id.compare(0, 5, "node-") != 0) return -1;
  int n = 0;
  for (size_t i = 5; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9' || n > agents) return -1;
    n = n * 10 + (id[i] - '0');
  }
  return n >= 1 && n <= agents ? n - 1 : -1;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a subscription handler and the main thread share.
struct Board {
  explicit Board(int n)
      : arrival(static_cast<size_t>(n), -1), status(static_cast<size_t>(n), -1), run_ms(static_cast<size_t>(n), -1) {}
  ombrix::Mutex mu;
  ombrix::CondVar cv;
  std::vector<int64_t> arrival GUARDED_BY(mu);  // ns: Unix time (heartbeats) or steady time (answers)
  std::vector<int> status GUARDED_BY(mu);
  std::vector<int64_t> run_ms GUARDED_BY(mu);
  int count GUARDED_BY(mu) = 0;

  // Records the first arrival of index i.
  void Mark(int i, int64_t at, int st, int64_t ms = -1) {
    ombrix::MutexLock lock(mu);
    if (arrival[static_cast<size_t>(i)] >= 0) return;
    arrival[static_cast<size_t>(i)] = at;
    status[static_cast<size_t>(i)] = st;
    run_ms[static_cast<size_t>(i)] = ms;
    ++count;
    cv.NotifyAll();
  }
  // Waits until every index has arrived or the deadline passes.
  bool WaitAll(Clock::time_point deadline) {
    ombrix::MutexLock lock(mu);
    while (count < static_cast<int>(arrival.size()) && Clock::now() < deadline) cv.WaitUntil(lock, deadline);
    return count == static_cast<int>(arrival.size());
  }
};

std::unique_ptr<cmd::Transport> ConnectOrDie(const std::string& server, const std::string& cluster) {
  cmd::Broker broker;
  broker.server = server;
  broker.cluster = cluster;
  auto log = ombrix::logging::New("error", "text", std::make_shared<ombrix::logging::FdSink>(STDERR_FILENO));
  auto t = cmd::Connect(broker, *log);
  if (!t) {
    std::fprintf(stderr, "ombrix-fleet: %s\n", t.error().message().c_str());
    return nullptr;
  }
  return std::move(*t);
}

int Heartbeats(const std::string& server, const std::string& cluster, int agents, double timeout,
               const std::string& out) {
  auto t = ConnectOrDie(server, cluster);
  if (!t) return 1;
  auto board = std::make_shared<Board>(agents);
  auto sub = t->Subscribe(t->Subjects().AgentHeartbeat(),
                          [board, agents](const ombrix::Context&, const std::string&,
                                          const ombrix::envelope::Envelope& env) -> Error {
                            const int64_t at = UnixNanos();
                            auto hb = ombrix::messages::UnmarshalHeartbeat(env.Payload);
                            if (!hb) return Error();
                            if (const int i = AgentIndex(hb->AgentID, agents); i >= 0) board->Mark(i, at, 0);
                            return Error();
                          });
  if (!sub) {
    std::fprintf(stderr, "ombrix-fleet: subscribe: %s\n", sub.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const bool all = board->WaitAll(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000)));
  (*sub)->Unsubscribe();
  std::ofstream f(out);
  ombrix::MutexLock lock(board->mu);
  for (int i = 0; i < agents; ++i) f << AgentID(i + 1) << ' ' << board->arrival[static_cast<size_t>(i)] << '\n';
  std::printf("heartbeats %d/%d\n", board->count, agents);
  return all ? 0 : 1;
}

int Fanout(const std::string& server, const std::string& cluster, int agents, const std::string& secret_file,
           const std::string& principal, double wait, const std::string& out, const std::vector<std::string>& argv) {
  std::ifstream kf(secret_file);
  std::string hex;
  kf >> hex;
  auto key = ombrix::HexDecode(hex);
  if (!key || key->empty()) {
    std::fprintf(stderr, "ombrix-fleet: %s: no hexadecimal key\n", secret_file.c_str());
    return 64;
  }
  auto t = ConnectOrDie(server, cluster);
  if (!t) return 1;
  const auto& subjects = t->Subjects();

  // Requests are built and signed before the first publish, so the
  // publish loop measures the broker and the agents, not the signing.
  std::vector<ombrix::envelope::Envelope> requests(static_cast<size_t>(agents));
  auto ids = std::make_shared<std::map<std::string, int, std::less<>>>();
  for (int i = 0; i < agents; ++i) {
    auto& env = requests[static_cast<size_t>(i)];
    env = ombrix::envelope::New("", subjects.Prefix());
    ombrix::messages::CommandRequest cr;
    cr.MessageID = env.MessageID;
    cr.Principal = principal;
    cr.Command = argv.front();
    cr.Args.assign(argv.begin() + 1, argv.end());
    cr.Signature = ombrix::messages::SignRequest(*key, cr);
    auto body = ombrix::messages::Marshal(cr);
    if (!body) {
      std::fprintf(stderr, "ombrix-fleet: encode request: %s\n", body.error().message().c_str());
      return 1;
    }
    env.Payload = std::move(*body);
    ids->emplace(env.MessageID, i);
  }
  auto board = std::make_shared<Board>(agents);
  auto sub = t->Subscribe(subjects.AgentResponsePattern(),
                          [board, ids](const ombrix::Context&, const std::string&,
                                       const ombrix::envelope::Envelope& got) -> Error {
                            const int64_t at = Clock::now().time_since_epoch().count();
                            const auto it = ids->find(got.CorrelationID);
                            if (it == ids->end()) return Error();
                            auto resp = ombrix::messages::UnmarshalCommandResponse(got.Payload);
                            if (resp) {
                              board->Mark(it->second, at, cmd::ExitStatus(*resp), resp->DurationMs);
                            } else {
                              board->Mark(it->second, at, 1);
                            }
                            return Error();
                          });
  if (!sub) {
    std::fprintf(stderr, "ombrix-fleet: subscribe: %s\n", sub.error().message().c_str());
    return 1;
  }
  std::vector<int64_t> sent(static_cast<size_t>(agents), -1);
  int unsent = 0;
  const auto publish_start = Clock::now();
  for (int i = 0; i < agents; ++i) {
    sent[static_cast<size_t>(i)] = Clock::now().time_since_epoch().count();
    if (Error err = t->Publish(subjects.AgentCommand(AgentID(i + 1)), requests[static_cast<size_t>(i)])) {
      if (unsent++ == 0) std::fprintf(stderr, "ombrix-fleet: publish: %s\n", err.message().c_str());
    }
  }
  const auto publish_end = Clock::now();
  board->WaitAll(publish_end + std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)));
  (*sub)->Unsubscribe();

  std::ofstream f(out);
  std::vector<int64_t> lat;
  int ok = 0;
  ombrix::MutexLock lock(board->mu);
  for (int i = 0; i < agents; ++i) {
    const size_t k = static_cast<size_t>(i);
    const int64_t us = board->arrival[k] < 0 ? -1 : (board->arrival[k] - sent[k]) / 1000;
    f << AgentID(i + 1) << ' ' << us << ' ' << board->status[k] << ' ' << board->run_ms[k] << '\n';
    if (us >= 0) lat.push_back(us);
    if (board->status[k] == 0) ++ok;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&lat](double p) -> double {
    if (lat.empty()) return -1;
    return static_cast<double>(lat[std::min(lat.size() - 1, static_cast<size_t>(p * static_cast<double>(lat.size())))]) /
           1000.0;
  };
  const double publish_ms = std::chrono::duration<double, std::milli>(publish_end - publish_start).count();
  std::printf("answered %zu/%d ok %d unsent %d publish_ms %.1f p50_ms %.1f p99_ms %.1f max_ms %.1f\n", lat.size(),
              agents, ok, unsent, publish_ms, pct(0.50), pct(0.99), lat.empty() ? -1.0 : lat.back() / 1000.0);
  return ok == agents ? 0 : 1;
}

// Per-request answer counts, from the live subscription or the responses stream.
struct Answers {
  explicit Answers(int n) : count(static_cast<size_t>(n), 0), status(static_cast<size_t>(n), -1) {}
  std::vector<int> count;
  std::vector<int> status;  // of the last answer counted
  int notices = 0;          // "duplicate" answers, not counted as answers
};

struct BurstOptions {
  bool js_publish = false;
  std::string responses_stream;
};

// Counts the agent's answers stored in the responses stream (from sequence
// `after` on) per request, by correlation id.
ombrix::Result<Answers> AnswersFromStream(ombrix::fleet::JetStreamLink& link, const std::string& stream,
                                          const std::string& subject, uint64_t after,
                                          const std::map<std::string, int, std::less<>>& ids, int count) {
  auto stored = link.Read(stream, subject, after);
  if (!stored) return ombrix::Fail(stored.error());
  Answers a(count);
  int undecodable = 0;
  for (const std::string& data : *stored) {
    auto env = ombrix::envelope::Unmarshal(data);
    if (!env) {
      ++undecodable;
      continue;
    }
    const auto it = ids.find(env->CorrelationID);
    if (it == ids.end()) continue;
    auto resp = ombrix::messages::UnmarshalCommandResponse(env->Payload);
    if (resp && resp->Duplicate) {
      ++a.notices;
      continue;
    }
    const size_t k = static_cast<size_t>(it->second);
    ++a.count[k];
    a.status[k] = resp ? cmd::ExitStatus(*resp) : 1;
  }
  if (undecodable > 0) {
    std::fprintf(stderr, "ombrix-fleet: %s: %d messages not envelopes\n", stream.c_str(), undecodable);
  }
  return a;
}

int Burst(const std::string& server, const std::string& cluster, const std::string& agent, int count,
          const std::string& secret_file, const std::string& principal, double wait, const std::string& out,
          const std::vector<std::string>& argv, const BurstOptions& opts) {
  std::ifstream kf(secret_file);
  std::string hex;
  kf >> hex;
  auto key = ombrix::HexDecode(hex);
  if (!key || key->empty()) {
    std::fprintf(stderr, "ombrix-fleet: %s: no hexadecimal key\n", secret_file.c_str());
    return 64;
  }
  auto t = ConnectOrDie(server, cluster);
  if (!t) return 1;
  const auto& subjects = t->Subjects();
  // Publishing through JetStream and reading the stream back go over a
  // plain connection of their own.
  std::unique_ptr<ombrix::fleet::JetStreamLink> link;
  uint64_t stream_start = 0;
  if (opts.js_publish || !opts.responses_stream.empty()) {
    auto l = ombrix::fleet::JetStreamLink::Connect(server);
    if (!l) {
      std::fprintf(stderr, "ombrix-fleet: %s\n", l.error().message().c_str());
      return 1;
    }
    link = std::move(*l);
  }
  if (!opts.responses_stream.empty()) {
    // Answers of earlier runs stay in the stream: only what comes after counts.
    auto last = link->LastSequence(opts.responses_stream);
    if (!last) {
      std::fprintf(stderr, "ombrix-fleet: %s\n", last.error().message().c_str());
      return 1;
    }
    stream_start = *last;
  }
  std::vector<ombrix::envelope::Envelope> requests(static_cast<size_t>(count));
  auto ids = std::make_shared<std::map<std::string, int, std::less<>>>();
  for (int i = 0; i < count; ++i) {
    auto& env = requests[static_cast<size_t>(i)];
    env = ombrix::envelope::New("", subjects.Prefix());
    ombrix::messages::CommandRequest cr;
    cr.MessageID = env.MessageID;
    cr.Principal = principal;
    cr.Command = argv.front();
    cr.Args.assign(argv.begin() + 1, argv.end());
    cr.Signature = ombrix::messages::SignRequest(*key, cr);
    env.Payload = *ombrix::messages::Marshal(cr);
    ids->emplace(env.MessageID, i);
  }
  std::vector<ombrix::fleet::JetStreamLink::Record> records;
  if (opts.js_publish) {
    for (const auto& env : requests) records.push_back({env.MessageID, *ombrix::envelope::Marshal(env)});
  }
  struct Tally {
    ombrix::Mutex mu;
    std::vector<int> answers GUARDED_BY(mu);       // every response, as it came
    std::vector<int> status GUARDED_BY(mu);
    std::vector<int> real_answers GUARDED_BY(mu);  // without "duplicate" notices
    int notices GUARDED_BY(mu) = 0;
    std::vector<int64_t> heartbeats GUARDED_BY(mu);
    Clock::time_point last GUARDED_BY(mu);
  };
  auto tally = std::make_shared<Tally>();
  {
    ombrix::MutexLock lock(tally->mu);
    tally->answers.assign(static_cast<size_t>(count), 0);
    tally->status.assign(static_cast<size_t>(count), -1);
    tally->real_answers.assign(static_cast<size_t>(count), 0);
    tally->last = Clock::now();
  }
  auto rsub = t->Subscribe(subjects.AgentResponse(agent), [tally, ids](const ombrix::Context&, const std::string&,
                                                                      const ombrix::envelope::Envelope& got) -> Error {
    const auto it = ids->find(got.CorrelationID);
    if (it == ids->end()) return Error();
    auto resp = ombrix::messages::UnmarshalCommandResponse(got.Payload);
    ombrix::MutexLock lock(tally->mu);
    const size_t k = static_cast<size_t>(it->second);
    ++tally->answers[k];
    tally->status[k] = resp ? cmd::ExitStatus(*resp) : 1;
    if (resp && resp->Duplicate) {
      ++tally->notices;
    } else {
      ++tally->real_answers[k];
    }
    tally->last = Clock::now();
    return Error();
  });
  auto hsub = t->Subscribe(subjects.AgentHeartbeat(), [tally, agent](const ombrix::Context&, const std::string&,
                                                                     const ombrix::envelope::Envelope& got) -> Error {
    auto hb = ombrix::messages::UnmarshalHeartbeat(got.Payload);
    if (!hb || hb->AgentID != agent) return Error();
    ombrix::MutexLock lock(tally->mu);
    tally->heartbeats.push_back(Clock::now().time_since_epoch().count());
    return Error();
  });
  if (!rsub || !hsub) {
    std::fprintf(stderr, "ombrix-fleet: subscribe failed\n");
    return 1;
  }
  std::printf("publishing\n");
  std::fflush(stdout);
  int unsent = 0;
  const auto wait_for = std::chrono::milliseconds(static_cast<int64_t>(wait * 1000));
  if (opts.js_publish) {
    // Stored or not at all: what the stream did not acknowledge before the
    // wait ran out counts as unsent.
    const auto publish_start = Clock::now();
    auto pub = link->PublishAll(subjects.AgentCommand(agent), records, publish_start + wait_for);
    unsent = static_cast<int>(std::count(pub.acknowledged.begin(), pub.acknowledged.end(), false));
    std::fprintf(stderr, "ombrix-fleet: jetstream: %d acknowledged (%d as duplicates), %d re-sent in %.0f ms%s%s\n",
                 count - unsent, pub.duplicates, pub.resent,
                 std::chrono::duration<double, std::milli>(Clock::now() - publish_start).count(),
                 pub.first_error.empty() ? "" : "; first failure: ", pub.first_error.c_str());
  } else {
    for (int i = 0; i < count; ++i) {
      if (Error err = t->Publish(subjects.AgentCommand(agent), requests[static_cast<size_t>(i)])) {
        if (unsent++ == 0) std::fprintf(stderr, "ombrix-fleet: publish: %s\n", err.message().c_str());
      }
    }
  }
  // Until all are answered, or the wait is over and answers stopped coming.
  const auto until = Clock::now() + wait_for;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ombrix::MutexLock lock(tally->mu);
    const bool all = std::all_of(tally->answers.begin(), tally->answers.end(), [](int a) { return a > 0; });
    if (all && Clock::now() - tally->last > std::chrono::seconds(2)) break;  // late repeats, if any
    if (Clock::now() > until && Clock::now() - tally->last > std::chrono::seconds(2)) break;
  }
  (*rsub)->Unsubscribe();
  (*hsub)->Unsubscribe();
  Answers counted(count);
  int live_twice = 0;
  std::vector<int64_t> heartbeats;
  {
    ombrix::MutexLock lock(tally->mu);
    counted.count = tally->answers;
    counted.status = tally->status;
    counted.notices = tally->notices;
    live_twice = static_cast<int>(
        std::count_if(tally->real_answers.begin(), tally->real_answers.end(), [](int a) { return a > 1; }));
    heartbeats = tally->heartbeats;
  }
  if (!opts.responses_stream.empty()) {
    // The stream may hold an answer later than the live subscription saw
    // it (the agent re-sends what a stream without a leader did not
    // acknowledge) and may be unreadable for a while (electing a leader):
    // read until every request has a stored answer and a last look 3 s
    // later finds nothing new, or the wait is over.
    ombrix::Result<Answers> stored = ombrix::Fail("not read");
    Clock::time_point complete_at{};
    for (;;) {
      auto now_stored =
          AnswersFromStream(*link, opts.responses_stream, subjects.AgentResponse(agent), stream_start, *ids, count);
      if (now_stored) {
        const bool all = std::all_of(now_stored->count.begin(), now_stored->count.end(), [](int a) { return a > 0; });
        const bool final_look = complete_at != Clock::time_point{} && Clock::now() >= complete_at;
        stored = std::move(now_stored);
        if (final_look) break;
        if (all && complete_at == Clock::time_point{}) complete_at = Clock::now() + std::chrono::seconds(3);
      } else if (!stored) {
        stored = ombrix::Fail(now_stored.error());
      }
      if (Clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!stored) {
      std::fprintf(stderr, "ombrix-fleet: %s\n", stored.error().message().c_str());
      return 1;
    }
    counted = std::move(*stored);
  }
  std::ofstream f(out);
  int answered = 0, twice = 0, missing = 0, ok = 0;
  for (int i = 0; i < count; ++i) {
    const size_t k = static_cast<size_t>(i);
    f << requests[k].MessageID << ' ' << counted.count[k] << ' ' << counted.status[k] << '\n';
    answered += counted.count[k] > 0;
    twice += counted.count[k] > 1;
    missing += counted.count[k] == 0;
    ok += counted.status[k] == 0;
  }
  std::ofstream hf(out + ".hb");
  int64_t gap = 0;
  for (size_t i = 0; i < heartbeats.size(); ++i) {
    hf << "hb " << heartbeats[i] << '\n';
    if (i > 0) gap = std::max(gap, heartbeats[i] - heartbeats[i - 1]);
  }
  std::printf("sent %d unsent %d answered %d twice %d missing %d ok %d max_hb_gap_ms %lld live_twice %d notices %d\n",
              count, unsent, answered, twice, missing, ok, static_cast<long long>(gap / 1000000), live_twice,
              counted.notices);
  return answered == count && twice == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  CLI::App app("The control plane's side of the fleet run", "ombrix-fleet");
  std::string server = "nats://127.0.0.1:4222", cluster = "fleet", out, secret_file, principal = "fleet-operator";
  int agents = 0;
  double timeout = 300, wait = 120;
  auto* hb = app.add_subcommand("heartbeats", "wait for a heartbeat of every agent");
  auto* fo = app.add_subcommand("fanout", "run one command on every agent");
  auto* bu = app.add_subcommand("burst", "send many commands to one agent at once");
  for (auto* sc : {hb, fo, bu}) {
    sc->add_option("--server", server, "broker URL");
    sc->add_option("--cluster", cluster, "cluster name");
    sc->add_option("--out", out, "result file")->required();
  }
  for (auto* sc : {hb, fo}) {
    sc->add_option("--agents", agents, "fleet size (node-0001 ...)")->required()->check(CLI::Range(1, 99999));
  }
  std::string agent;
  int count = 1000;
  bu->add_option("--agent", agent, "the agent's id")->required();
  bu->add_option("--count", count, "requests")->check(CLI::Range(1, 1000000));
  bu->add_option("--secret-file", secret_file, "hexadecimal HMAC key")->required();
  bu->add_option("--principal", principal, "principal of the requests");
  bu->add_option("--wait", wait, "seconds to wait for answers after the last publish");
  BurstOptions burst;
  bu->add_flag("--js-publish", burst.js_publish, "publish through JetStream, re-sending until stored");
  bu->add_option("--responses-stream", burst.responses_stream, "count the answers stored in this stream");
  hb->add_option("--timeout", timeout, "seconds to wait");
  fo->add_option("--secret-file", secret_file, "hexadecimal HMAC key")->required();
  fo->add_option("--principal", principal, "principal of the requests");
  fo->add_option("--wait", wait, "seconds to wait for answers after the last publish");
  std::vector<std::string> words(argv + 1, argv + argc), command;
  if (auto dashes = std::find(words.begin(), words.end(), "--"); dashes != words.end()) {
    command.assign(dashes + 1, words.end());
    words.erase(dashes, words.end());
  }
  try {
    std::reverse(words.begin(), words.end());
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 64;
  }
  if (*hb) return Heartbeats(server, cluster, agents, timeout, out);
  if (*fo || *bu) {
    if (command.empty()) {
      std::fprintf(stderr, "ombrix-fleet: give the command after --\n");
      return 64;
    }
    if (*bu) return Burst(server, cluster, agent, count, secret_file, principal, wait, out, command, burst);
    return Fanout(server, cluster, agents, secret_file, principal, wait, out, command);
  }
  std::fprintf(stderr, "%s", app.help().c_str());
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);
  ombrix::nats::LibraryShutdown(std::chrono::seconds(5));
  return rc;
}
