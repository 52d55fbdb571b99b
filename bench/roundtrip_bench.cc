// End-to-end costs of the daemon, each set against its floor in the same run:
//
//   command round trip of /bin/true   vs  bare request/reply echo + bare spawn of /bin/true
//   command printing 1 MiB            vs  the same floor + moving 1.4 MB through the broker
//   rejected request (bad signature)  vs  bare request/reply echo
//   idle resident memory after a minute, and its growth over 1,000 commands
//
// It starts its own nats-server on a free loopback port and the built agent,
// and talks to them with the plain client library, as a control plane would.
//   build/bench/roundtrip_bench [rounds] [idle-seconds]
#include <fcntl.h>
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "messages/signing.h"
#include "common/encoding.h"
#include "envelope/envelope.h"
#include "messages/messages.h"
#include "bare_spawn.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace ombrix;

const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99;
};
Stats Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool WaitForText(const std::string& path, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int FreePort() {
  for (int port = 20000 + getpid() % 20000;; ++port) {
    const std::string probe = "/dev/tcp/127.0.0.1/" + std::to_string(port);
    // A port with nothing listening refuses the connection at once.
    if (std::system(("bash -c 'exec 3<>" + probe + "' 2>/dev/null").c_str()) != 0) return port;
  }
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A bare spawn of /bin/true with both pipes read to end of file.
double BareSpawnMs() {
  const auto start = Steady::now();
  bench::BareSpawn({"/bin/true"});
  return Ms(Steady::now() - start);
}

class Client {
 public:
  explicit Client(const std::string& url) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetSendAsap(opts, true);
    if (natsConnection_Connect(&nc_, opts) != NATS_OK) {
      std::fprintf(stderr, "connect %s failed\n", url.c_str());
      std::exit(1);
    }
    natsOptions_Destroy(opts);
  }
  ~Client() { natsConnection_Destroy(nc_); }
  natsConnection* nc() { return nc_; }

  // Publishes body on subject and waits for the next message on the
  // subscription; returns the elapsed time and the reply.
  std::pair<double, std::string> RoundTrip(natsSubscription* sub, const std::string& subject, const std::string& body) {
    const auto start = Steady::now();
    natsConnection_Publish(nc_, subject.c_str(), body.data(), static_cast<int>(body.size()));
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, 30000) != NATS_OK) return {-1, ""};
    const double ms = Ms(Steady::now() - start);
    std::string data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return {ms, data};
  }

 private:
  natsConnection* nc_ = nullptr;
};

void Echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

std::string CommandEnvelope(const std::string& command, std::vector<std::string> args, bool good_signature) {
  envelope::Envelope env = envelope::New("", "ombrix.bench");
  messages::CommandRequest req;
  req.MessageID = env.MessageID;
  req.Principal = "bench";
  req.Command = command;
  req.Args = std::move(args);
  req.Signature = messages::SignRequest(good_signature ? *HexDecode(kKeyHex) : "wrong", req);
  env.Payload = *messages::Marshal(req);
  return *envelope::Marshal(env);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const fs::path dir = fs::temp_directory_path() / ("ombrix-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const int port = FreePort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  std::ofstream((dir / "nats.conf").string()) << "max_payload: 4MB\n";
  const pid_t nats_pid = Spawn({"nats-server", "-c", (dir / "nats.conf").string(), "-a", "127.0.0.1", "-p",
                                std::to_string(port), "-js", "-sd", (dir / "js").string()},
                               (dir / "nats.log").string());
  if (!WaitForText((dir / "nats.log").string(), "Server is ready", 30)) {
    std::fprintf(stderr, "nats-server did not start\n");
    return 1;
  }
  std::ofstream((dir / "agent.yaml").string())
      << "nats:\n  mode: external\n  urls: [\"" << url << "\"]\n  clustername: bench\n"
      << "agent:\n  id: bench-node\n"
      << "security:\n  hmacsecret: " << kKeyHex << "\n  commandallowglobs: [\"/bin/*\", head]\n";
  const std::string agent_log = (dir / "agent.log").string();
  const pid_t agent_pid = Spawn({OMBRIX_AGENT_BINARY, "--config", (dir / "agent.yaml").string()}, agent_log);
  if (!WaitForText(agent_log, "agent: started", 30)) {
    std::fprintf(stderr, "agent did not start; see %s\n", agent_log.c_str());
    return 1;
  }

  // Idle memory first: a minute after start, before any command.
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long idle = RssKiB(agent_pid);

  Client client(url), responder(url);
  natsSubscription* echo_sub = nullptr;
  natsConnection_Subscribe(&echo_sub, responder.nc(), "bench.echo", Echo, nullptr);
  natsConnection_Flush(responder.nc());
  natsSubscription* reply_sub = nullptr;
  natsConnection_SubscribeSync(&reply_sub, client.nc(), "bench.reply");
  natsSubscription* resp_sub = nullptr;
  natsConnection_SubscribeSync(&resp_sub, client.nc(), "ombrix.bench.agent.bench-node.response");
  natsConnection_Flush(client.nc());

  const std::string cmd_subject = "ombrix.bench.agent.bench-node.command";
  const std::string small(330, 'x');
  std::vector<double> echo, spawn, command, rejected, big, big_move;
  // The floor goes through the same path as a command: publish, then take
  // the answer from a subscription.
  auto echo_once = [&](const std::string& body, std::vector<double>& into) {
    const auto start = Steady::now();
    natsConnection_PublishRequest(client.nc(), "bench.echo", "bench.reply", body.data(), static_cast<int>(body.size()));
    natsMsg* reply = nullptr;
    if (natsSubscription_NextMsg(&reply, reply_sub, 30000) == NATS_OK) natsMsg_Destroy(reply);
    into.push_back(Ms(Steady::now() - start));
  };
  // Moving 1.4 MB through the broker once, as a large answer does.
  auto move_once = [&](const std::string& body, std::vector<double>& into) {
    const auto start = Steady::now();
    natsConnection_Publish(client.nc(), "bench.reply", body.data(), static_cast<int>(body.size()));
    natsMsg* got = nullptr;
    if (natsSubscription_NextMsg(&got, reply_sub, 30000) == NATS_OK) natsMsg_Destroy(got);
    into.push_back(Ms(Steady::now() - start));
  };
  const std::string moved(1400 * 1000, 'm');
  // Blocks of one kind at a time (a block of 25, kinds in turn) so that each
  // kind runs warm, and the noise of the machine is spread over all kinds.
  auto block = [&](int n, auto&& fn) {
    for (int i = 0; i < n; ++i) fn();
  };
  const int per_block = 25;
  std::vector<double> sink;
  block(20, [&] { client.RoundTrip(resp_sub, cmd_subject, CommandEnvelope("/bin/true", {}, true)); });
  for (int done = 0; done < rounds; done += per_block) {
    block(per_block, [&] { echo_once(small, echo); });
    block(per_block, [&] { rejected.push_back(client.RoundTrip(resp_sub, cmd_subject, CommandEnvelope("/bin/true", {}, false)).first); });
    block(per_block, [&] { spawn.push_back(BareSpawnMs()); });
    block(per_block, [&] { command.push_back(client.RoundTrip(resp_sub, cmd_subject, CommandEnvelope("/bin/true", {}, true)).first); });
    block(per_block / 5, [&] { move_once(moved, big_move); });
    block(per_block / 5, [&] {
      auto [ms, body] = client.RoundTrip(resp_sub, cmd_subject, CommandEnvelope("head", {"-c", "1048576", "/dev/zero"}, true));
      big.push_back(ms);
      if (body.find("\"stdout_truncated\":false") == std::string::npos) std::fprintf(stderr, "warning: the 1 MiB response was cut\n");
    });
  }
  const Stats e = Percentiles(echo), s = Percentiles(spawn), c = Percentiles(command), r = Percentiles(rejected),
              b = Percentiles(big), m = Percentiles(big_move);
  std::printf("rounds: %d\n", rounds);
  std::printf("floor: request/reply echo       p50 %.3f ms  p99 %.3f ms\n", e.p50, e.p99);
  std::printf("floor: spawn /bin/true + pipes  p50 %.3f ms  p99 %.3f ms\n", s.p50, s.p99);
  std::printf("command /bin/true               p50 %.3f ms  p99 %.3f ms  ratio p50 to floor %.2f\n", c.p50, c.p99,
              c.p50 / (e.p50 + s.p50));
  std::printf("floor: 1.4 MB through the broker p50 %.3f ms\n", m.p50);
  std::printf("command printing 1 MiB          p50 %.3f ms  p99 %.3f ms  ratio p50 to floor %.2f\n", b.p50, b.p99,
              b.p50 / (e.p50 + s.p50 + m.p50));
  std::printf("rejected request                p50 %.3f ms  p99 %.3f ms  ratio p50 to echo %.2f\n", r.p50, r.p99,
              r.p50 / e.p50);

  const long after_workload = RssKiB(agent_pid);
  for (int i = 0; i < 1000; ++i) client.RoundTrip(resp_sub, cmd_subject, CommandEnvelope("/bin/true", {}, true));
  const long after = RssKiB(agent_pid);
  std::printf("resident memory: idle after %d s %.2f MiB; after the runs above %.2f MiB; after 1,000 more "
              "commands %.2f MiB (growth %ld KiB)\n",
              idle_seconds, idle / 1024.0, after_workload / 1024.0, after / 1024.0, after - after_workload);

  natsSubscription_Destroy(echo_sub);
  natsSubscription_Destroy(reply_sub);
  natsSubscription_Destroy(resp_sub);
  kill(agent_pid, SIGTERM);
  waitpid(agent_pid, nullptr, 0);
  kill(nats_pid, SIGTERM);
  waitpid(nats_pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
