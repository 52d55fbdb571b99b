// The requester of the side-by-side comparison (bench/side_by_side.sh starts
// the broker, the daemon and the bare responders it talks to).
//
// In every round it measures each figure over the same stretch of time, in
// short alternating blocks, so the machine's noise falls on all of them:
//   agent   a signed /bin/true command to the daemon, until its response
//   echo    a request/reply through the broker to the C echo responder
//   spawn   posix_spawn of /bin/true from this small process, both pipes read
//           to their end, reaped
//   bare    a request to the C responder that spawns /bin/true the same way
// The floor of a command is echo + spawn. Each round gives its medians and
// their ratios; the result is the median of the rounds' ratios.
//
// Given an Ed25519 private key the daemon trusts (as "bench", for principal
// "bench"), it also measures, in the same interleaved blocks:
//   agent-v2   the same command in the second signed form, bound to the
//              daemon and signed with that key
//   agent-v2h  the same in the second form signed with the shared HMAC key
// and reports their ratios to the first form's HMAC-signed command.
//
// Given the id of a second daemon on the same broker (another build, as
// "bench-base"), it also measures
//   base       the first form's command to that daemon
// and reports agent/base: the cost of one build against another, paired.
//
//   side_by_side URL HMAC-KEY-HEX [rounds] [samples-per-round] [ED25519-KEY-FILE|-] [BASE-AGENT-ID]
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "envelope/envelope.h"
#include "messages/messages.h"
#include "bare_spawn.h"
#include "messages/ed25519.h"
#include "messages/signing.h"
#include "platform/read_file.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace ombrix;

constexpr const char* kAgentID = "bench-node";
constexpr const char* kEchoSubject = "bench.echo";
constexpr const char* kSpawnSubject = "bench.spawn";
constexpr const char* kInbox = "bench.reply";
// Consecutive samples of one kind before the next kind's turn.
constexpr int kBlock = 10;
constexpr int kWarmup = 50;
constexpr int64_t kReplyTimeoutMs = 30000;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, int percent) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(percent) / 100)];
}

[[noreturn]] void Die(const char* what, natsStatus s) {
  std::fprintf(stderr, "side_by_side: %s: %s\n", what, natsStatus_GetText(s));
  std::exit(1);
}

// The floor's spawn: what any program must do to run /bin/true and see it end.
double BareSpawnMs() {
  const auto start = Steady::now();
  bench::BareSpawn({"/bin/true"});
  return Ms(Steady::now() - start);
}

std::string SignedTrue(const std::string& key) {
  envelope::Envelope env = envelope::New("", "ombrix.bench");
  messages::CommandRequest req;
  req.MessageID = env.MessageID;
  req.Principal = "bench";
  req.Command = "/bin/true";
  req.Signature = messages::SignRequest(key, req);
  env.Payload = *messages::Marshal(req);
  return *envelope::Marshal(env);
}

// The same command in the second form, for the daemon "bench-node" of
// cluster "bench", signed with the operator key trusted as "bench".
// With an Ed25519 key when ed25519 is set, else with the shared key.
std::string SignedTrueV2(const messages::Ed25519PrivateKey* ed25519, const std::string& hmac_key) {
  envelope::Envelope env = envelope::New("", "ombrix.bench");
  messages::CommandRequest req;
  req.MessageID = env.MessageID;
  req.Principal = "bench";
  req.Command = "/bin/true";
  const Time now = SystemNow();
  req.TargetCluster = "bench";
  req.TargetAgentID = "bench-node";
  req.IssuedAt = messages::FormatRequestTime(now);
  req.ExpiresAt = messages::FormatRequestTime(now.Add(std::chrono::seconds(60)));
  if (ed25519 != nullptr) {
    req.KeyID = "bench";
    req.Algorithm = messages::kAlgorithmEd25519;
    req.Signature = HexEncode(ed25519->Sign(messages::CanonicalFormV2(req)));
  } else {
    req.KeyID = messages::HMACKeyID(hmac_key);
    req.Algorithm = messages::kAlgorithmHMACSHA256;
    req.Signature = messages::SignRequestV2HMAC(hmac_key, req);
  }
  env.Payload = *messages::Marshal(req);
  return *envelope::Marshal(env);
}

class Requester {
 public:
  explicit Requester(const std::string& url) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) Die("connect", s);
    if ((s = natsConnection_SubscribeSync(&replies_, nc_, kInbox)) != NATS_OK) Die("subscribe", s);
    if ((s = natsConnection_SubscribeSync(&responses_, nc_, "ombrix.bench.agent.*.response")) != NATS_OK) {
      Die("subscribe", s);
    }
    if ((s = natsConnection_Flush(nc_)) != NATS_OK) Die("flush", s);
  }
  ~Requester() {
    natsSubscription_Destroy(replies_);
    natsSubscription_Destroy(responses_);
    natsConnection_Destroy(nc_);
  }

  // A request to one of the bare responders, until its reply.
  double Request(const char* subject, const std::string& body) {
    const auto start = Steady::now();
    natsConnection_PublishRequest(nc_, subject, kInbox, body.data(), static_cast<int>(body.size()));
    Await(replies_, nullptr);
    return Ms(Steady::now() - start);
  }

  // A command to the daemon, until its response. The request is signed
  // beforehand: its cost is the control plane's, not the agent's.
  double Command(const std::string& key, const std::string& agent = kAgentID) { return Send(agent, SignedTrue(key)); }
  double CommandV2(const messages::Ed25519PrivateKey& key) { return Send(kAgentID, SignedTrueV2(&key, "")); }
  double CommandV2HMAC(const std::string& key) { return Send(kAgentID, SignedTrueV2(nullptr, key)); }

 private:
  double Send(const std::string& agent, const std::string& body) {
    const std::string subject = "ombrix.bench.agent." + agent + ".command";
    const auto start = Steady::now();
    natsConnection_Publish(nc_, subject.c_str(), body.data(), static_cast<int>(body.size()));
    std::string answer;
    Await(responses_, &answer);
    const double ms = Ms(Steady::now() - start);
    if (answer.find("\"exit_code\":0") == std::string::npos) {
      std::fprintf(stderr, "side_by_side: unexpected response: %s\n", answer.c_str());
      std::exit(1);
    }
    return ms;
  }

  static void Await(natsSubscription* sub, std::string* data) {
    natsMsg* msg = nullptr;
    if (natsStatus s = natsSubscription_NextMsg(&msg, sub, kReplyTimeoutMs); s != NATS_OK) Die("no answer", s);
    if (data != nullptr) data->assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
  }

  natsConnection* nc_ = nullptr;
  natsSubscription* replies_ = nullptr;
  natsSubscription* responses_ = nullptr;
};

struct Samples {
  std::vector<double> agent, echo, spawn, bare, agent_v2, agent_v2h, base;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL HMAC-KEY-HEX [rounds] [samples-per-round] [ED25519-KEY-FILE|-] [BASE-AGENT-ID]\n",
                 argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const auto key = HexDecode(argv[2]);
  if (!key) {
    std::fprintf(stderr, "side_by_side: the key is not hexadecimal\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const int samples = argc > 4 ? std::max(kBlock, std::atoi(argv[4])) : 200;
  std::optional<messages::Ed25519PrivateKey> ed25519;
  if (argc > 5 && std::string_view(argv[5]) != "-") {
    auto pem = platform::ReadFile(argv[5], 16 * 1024);
    auto key = pem ? messages::Ed25519PrivateKey::ParsePEM(*pem) : Result<messages::Ed25519PrivateKey>(Fail(pem.error()));
    if (!key) {
      std::fprintf(stderr, "side_by_side: %s: %s\n", argv[5], key.error().message().c_str());
      return 2;
    }
    ed25519 = std::move(*key);
  }
  const std::string base = argc > 6 ? argv[6] : "";

  Requester req(url);
  const std::string small(330, 'x');  // about a command envelope's size
  for (int i = 0; i < kWarmup; ++i) {
    req.Command(*key);
    req.Request(kEchoSubject, small);
    BareSpawnMs();
    req.Request(kSpawnSubject, small);
    if (ed25519) req.CommandV2(*ed25519);
    if (ed25519) req.CommandV2HMAC(*key);
    if (!base.empty()) req.Command(*key, base);
  }

  Samples all;
  std::vector<double> ratio_agent, ratio_bare, ratio_agent_bare, ratio_v2, ratio_v2h, ratio_base;
  std::printf("round  agent p50  echo p50  spawn p50  bare p50   agent/floor  bare/floor  agent/bare\n");
  for (int r = 1; r <= rounds; ++r) {
    Samples s;
    for (int done = 0; done < samples; done += kBlock) {
      for (int i = 0; i < kBlock; ++i) s.agent.push_back(req.Command(*key));
      for (int i = 0; i < kBlock; ++i) s.echo.push_back(req.Request(kEchoSubject, small));
      for (int i = 0; i < kBlock; ++i) s.spawn.push_back(BareSpawnMs());
      for (int i = 0; i < kBlock; ++i) s.bare.push_back(req.Request(kSpawnSubject, small));
      for (int i = 0; ed25519 && i < kBlock; ++i) s.agent_v2.push_back(req.CommandV2(*ed25519));
      for (int i = 0; ed25519 && i < kBlock; ++i) s.agent_v2h.push_back(req.CommandV2HMAC(*key));
      for (int i = 0; !base.empty() && i < kBlock; ++i) s.base.push_back(req.Command(*key, base));
    }
    const double a = Quantile(s.agent, 50), e = Quantile(s.echo, 50), sp = Quantile(s.spawn, 50),
                 b = Quantile(s.bare, 50);
    ratio_agent.push_back(a / (e + sp));
    ratio_bare.push_back(b / (e + sp));
    ratio_agent_bare.push_back(a / b);
    std::printf("%5d  %9.3f  %8.3f  %9.3f  %8.3f   %11.3f  %10.3f  %10.3f\n", r, a, e, sp, b, ratio_agent.back(),
                ratio_bare.back(), ratio_agent_bare.back());
    if (ed25519) {
      const double v2 = Quantile(s.agent_v2, 50), v2h = Quantile(s.agent_v2h, 50);
      ratio_v2.push_back(v2 / a);
      ratio_v2h.push_back(v2h / a);
      std::printf("       agent-v2 p50 %.3f ms (second form, Ed25519)  agent-v2/agent %.3f\n", v2, ratio_v2.back());
      std::printf("       agent-v2h p50 %.3f ms (second form, HMAC)  agent-v2h/agent %.3f\n", v2h, ratio_v2h.back());
    }
    if (!base.empty()) {
      const double b0 = Quantile(s.base, 50);
      ratio_base.push_back(a / b0);
      std::printf("       base p50 %.3f ms (%s)  agent/base %.3f\n", b0, base.c_str(), ratio_base.back());
    }
    for (auto [from, to] : {std::pair{&s.agent, &all.agent}, {&s.echo, &all.echo}, {&s.spawn, &all.spawn},
                            {&s.bare, &all.bare}, {&s.agent_v2, &all.agent_v2}, {&s.agent_v2h, &all.agent_v2h},
                            {&s.base, &all.base}}) {
      to->insert(to->end(), from->begin(), from->end());
    }
  }
  std::printf("samples per figure: %zu (%d rounds of %d)\n", all.agent.size(), rounds, samples);
  std::printf("agent command /bin/true   p50 %.3f ms  p99 %.3f ms\n", Quantile(all.agent, 50), Quantile(all.agent, 99));
  std::printf("echo request/reply        p50 %.3f ms  p99 %.3f ms\n", Quantile(all.echo, 50), Quantile(all.echo, 99));
  std::printf("bare spawn /bin/true      p50 %.3f ms  p99 %.3f ms\n", Quantile(all.spawn, 50), Quantile(all.spawn, 99));
  std::printf("bare spawning responder   p50 %.3f ms  p99 %.3f ms\n", Quantile(all.bare, 50), Quantile(all.bare, 99));
  std::printf("median of round ratios: agent/floor %.3f  bare/floor %.3f  agent/bare %.3f\n",
              Quantile(ratio_agent, 50), Quantile(ratio_bare, 50), Quantile(ratio_agent_bare, 50));
  if (ed25519) {
    std::printf("agent-v2 command /bin/true p50 %.3f ms  p99 %.3f ms (second form, Ed25519)\n",
                Quantile(all.agent_v2, 50), Quantile(all.agent_v2, 99));
    std::printf("agent-v2h command /bin/true p50 %.3f ms  p99 %.3f ms (second form, HMAC)\n",
                Quantile(all.agent_v2h, 50), Quantile(all.agent_v2h, 99));
    std::printf("median of round ratios: agent-v2/agent %.3f (second form, Ed25519 / first form, HMAC)  "
                "agent-v2h/agent %.3f (second form, HMAC / first form, HMAC)\n",
                Quantile(ratio_v2, 50), Quantile(ratio_v2h, 50));
  }
  if (!base.empty()) {
    std::printf("base command /bin/true    p50 %.3f ms  p99 %.3f ms (%s)\n", Quantile(all.base, 50),
                Quantile(all.base, 99), base.c_str());
    std::printf("median of round ratios: agent/base %.3f\n", Quantile(ratio_base, 50));
  }
  return 0;
}
