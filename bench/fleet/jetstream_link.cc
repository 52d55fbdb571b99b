#include "bench/fleet/jetstream_link.h"

#include <thread>
#include <unordered_map>

#include "common/mutex.h"
#include "nats/client.h"

namespace ombrix::fleet {
namespace {

// Publishes awaiting their acknowledgement at once; a publish beyond them
// waits up to kStallWait for room.
constexpr int64_t kMaxPending = 256;
constexpr auto kStallWait = std::chrono::milliseconds(1000);
// How long an acknowledgement may take before its record goes out again: a
// stream that lost its leader answers once a new one is elected.
constexpr auto kAckWait = std::chrono::milliseconds(2000);
// The pause after a failure before records go out again, doubling while
// rounds keep failing, so a broker that refuses at once is not asked in a
// tight loop; an acknowledgement resets it.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr auto kMaxRetryPause = std::chrono::milliseconds(1000);
// Attempts to fetch one stored message before the read gives up.
constexpr int kGetAttempts = 5;
constexpr auto kGetPause = std::chrono::milliseconds(200);

enum class Fate : uint8_t { kToSend, kInFlight, kAcknowledged };

// What the acknowledgement callback (on the client's delivery thread) and
// the publishing thread share. Handed to nats.c as the callback's closure,
// so it lives until the library shuts down.
struct AckBoard {
  Mutex mu;
  CondVar cv;
  std::unordered_map<std::string, size_t> index GUARDED_BY(mu);
  std::vector<Fate> fate GUARDED_BY(mu);
  size_t acknowledged GUARDED_BY(mu) = 0;
  size_t to_send GUARDED_BY(mu) = 0;
  int duplicates GUARDED_BY(mu) = 0;
  std::string first_error GUARDED_BY(mu);
  JetStreamLink::Clock::time_point retry_at GUARDED_BY(mu);
  std::chrono::milliseconds pause GUARDED_BY(mu) = kRetryPause;

  // The first failure after the last pause ended starts the next one.
  void Fail(const std::string& why) REQUIRES(mu) {
    if (first_error.empty()) first_error = why;
    const auto now = JetStreamLink::Clock::now();
    if (now < retry_at) return;
    retry_at = now + pause;
    pause = std::min(pause * 2, kMaxRetryPause);
  }
  // Puts an in-flight record back among those to send.
  void Requeue(size_t k) REQUIRES(mu) {
    if (fate[k] != Fate::kInFlight) return;
    fate[k] = Fate::kToSend;
    ++to_send;
  }
};

void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* board = static_cast<AckBoard*>(closure);
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
    MutexLock lock(board->mu);
    if (const auto it = board->index.find(id); it != board->index.end()) {
      const size_t k = it->second;
      if (pa != nullptr) {
        if (board->fate[k] == Fate::kToSend) --board->to_send;
        if (board->fate[k] != Fate::kAcknowledged) ++board->acknowledged;
        board->fate[k] = Fate::kAcknowledged;
        board->duplicates += pa->Duplicate;
        board->pause = kRetryPause;
      } else {
        const char* text = pae != nullptr && pae->ErrText != nullptr && *pae->ErrText != '\0'
                               ? pae->ErrText
                               : natsStatus_GetText(pae != nullptr ? pae->Err : NATS_ERR);
        board->Fail(text);
        board->Requeue(k);
      }
      board->cv.NotifyAll();
    }
  }
  natsMsg_Destroy(msg);
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(' ') + 1);
    if (!part.empty()) out.push_back(std::move(part));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

struct JetStreamLink::State {
  AckBoard* board = nullptr;  // owned by nats::Closures
  std::unique_ptr<nats::Connection> conn;
  nats::JetStreamPtr js;
};

JetStreamLink::JetStreamLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
JetStreamLink::~JetStreamLink() = default;

Result<std::unique_ptr<JetStreamLink>> JetStreamLink::Connect(const std::string& url) {
  const std::vector<std::string> urls = SplitCommas(url);
  if (urls.empty()) return Fail("jetstream: no server URL");
  std::vector<const char*> ptrs;
  for (const std::string& u : urls) ptrs.push_back(u.c_str());
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return Fail(Wrap("jetstream", nats::StatusError(s)));
  nats::OptionsPtr opts(raw);
  // Reconnecting without limit keeps the link through the death of any node.
  for (natsStatus s : {natsOptions_SetServers(opts.get(), ptrs.data(), static_cast<int>(ptrs.size())),
                       natsOptions_SetName(opts.get(), "ombrix-fleet"), natsOptions_SetMaxReconnect(opts.get(), -1),
                       natsOptions_SetReconnectWait(opts.get(), 100)}) {
    if (s != NATS_OK) return Fail(Wrap("jetstream: options", nats::StatusError(s)));
  }
  natsConnection* nc = nullptr;
  if (natsStatus s = natsConnection_Connect(&nc, opts.get()); s != NATS_OK) {
    return Fail(Wrap("jetstream: connect", nats::StatusError(s)));
  }
  auto state = std::make_unique<State>();
  state->conn = std::make_unique<nats::Connection>(nc);
  state->board = nats::Closures::Keep(std::make_unique<AckBoard>());
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = kMaxPending;
  jo.PublishAsync.StallWait = kStallWait.count();
  jo.PublishAsync.AckHandler = OnAck;
  jo.PublishAsync.AckHandlerClosure = state->board;
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, nc, &jo); s != NATS_OK) {
    return Fail(Wrap("jetstream: context", nats::StatusError(s)));
  }
  state->js.reset(js);
  return std::unique_ptr<JetStreamLink>(new JetStreamLink(std::move(state)));
}

JetStreamLink::PublishTally JetStreamLink::PublishAll(const std::string& subject, const std::vector<Record>& records,
                                                      Clock::time_point deadline) {
  AckBoard& b = *state_->board;
  {
    MutexLock lock(b.mu);
    b.index.clear();
    for (size_t k = 0; k < records.size(); ++k) b.index.emplace(records[k].id, k);
    b.fate.assign(records.size(), Fate::kToSend);
    b.acknowledged = b.duplicates = 0;
    b.to_send = records.size();
    b.first_error.clear();
    b.retry_at = Clock::now();
    b.pause = kRetryPause;
  }
  std::vector<bool> sent_once(records.size(), false);
  int resent = 0;
  for (;;) {
    std::vector<size_t> batch;
    {
      MutexLock lock(b.mu);
      // Until every record is acknowledged or the deadline passes, each
      // round sends what is waiting once the pause after a failure is over.
      for (;;) {
        const auto now = Clock::now();
        if (b.acknowledged == records.size() || now >= deadline) break;
        if (b.to_send > 0 && now >= b.retry_at) break;
        b.cv.WaitUntil(lock, b.to_send > 0 ? std::min(deadline, b.retry_at) : deadline);
      }
      if (b.acknowledged == records.size() || Clock::now() >= deadline) break;
      for (size_t k = 0; k < records.size(); ++k) {
        if (b.fate[k] != Fate::kToSend) continue;
        b.fate[k] = Fate::kInFlight;  // before the send: its acknowledgement may come first
        batch.push_back(k);
      }
      b.to_send = 0;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const size_t k = batch[i];
      const Record& r = records[k];
      natsMsg* msg = nullptr;
      natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, r.data.data(), static_cast<int>(r.data.size()));
      if (s == NATS_OK) {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = r.id.c_str();
        po.MaxWait = kAckWait.count();
        s = js_PublishMsgAsync(state_->js.get(), &msg, &po);
      }
      natsMsg_Destroy(msg);  // nothing when the library took it
      if (s != NATS_OK) {
        // Full, or the connection is down: this record and the rest of the
        // batch wait for the next round.
        const Error err = nats::StatusError(s);
        MutexLock lock(b.mu);
        b.Fail(err.message());
        for (size_t j = i; j < batch.size(); ++j) b.Requeue(batch[j]);
        break;
      }
      resent += sent_once[k];
      sent_once[k] = true;
    }
  }
  PublishTally tally;
  MutexLock lock(b.mu);
  tally.acknowledged.reserve(records.size());
  for (const Fate f : b.fate) tally.acknowledged.push_back(f == Fate::kAcknowledged);
  tally.duplicates = b.duplicates;
  tally.resent = resent;
  tally.first_error = b.first_error;
  return tally;
}

Result<uint64_t> JetStreamLink::LastSequence(const std::string& stream) {
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&raw, state_->js.get(), stream.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND) return 0;
  if (s != NATS_OK) return Fail(Wrap("jetstream: stream " + stream, nats::StatusError(s)));
  nats::StreamInfoPtr info(raw);
  return info->State.Msgs == 0 ? 0 : info->State.LastSeq;
}

Result<std::vector<std::string>> JetStreamLink::Read(const std::string& stream, const std::string& subject,
                                                     uint64_t after) {
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsStatus s = js_GetStreamInfo(&raw, state_->js.get(), stream.c_str(), nullptr, &code); s != NATS_OK) {
    return Fail(Wrap("jetstream: stream " + stream, nats::StatusError(s)));
  }
  nats::StreamInfoPtr info(raw);
  std::vector<std::string> out;
  if (info->State.Msgs == 0) return out;
  for (uint64_t seq = std::max(after + 1, info->State.FirstSeq); seq <= info->State.LastSeq; ++seq) {
    natsMsg* msg = nullptr;
    natsStatus s = NATS_OK;
    for (int attempt = 1; attempt <= kGetAttempts; ++attempt) {
      s = js_GetMsg(&msg, state_->js.get(), stream.c_str(), seq, nullptr, &code);
      if (s == NATS_OK || s == NATS_NOT_FOUND) break;  // not found: deleted
      if (attempt < kGetAttempts) std::this_thread::sleep_for(kGetPause);
    }
    if (s == NATS_NOT_FOUND) continue;
    if (s != NATS_OK) {
      return Fail(Wrap("jetstream: stream " + stream + " sequence " + std::to_string(seq), nats::StatusError(s)));
    }
    if (const char* data = natsMsg_GetData(msg); data != nullptr && subject == natsMsg_GetSubject(msg)) {
      out.emplace_back(data, static_cast<size_t>(natsMsg_GetDataLength(msg)));
    }
    natsMsg_Destroy(msg);
  }
  return out;
}

}  // namespace ombrix::fleet
