#include "nats/streams.h"

#include <fmt/format.h>

#include "common/gotext.h"
#include "nats/streams_internal.h"

namespace ombrix::nats {

Error JetStreamError(natsStatus s, jsErrCode code) {
  Error err = StatusError(s);
  if (code == 0) return err;
  return Error::Wrapped(fmt::format("{} (jetstream error {})", err.message(), static_cast<int>(code)), err);
}

std::string sanitizeStreamToken(std::string_view cluster) {
  std::string out(cluster);
  for (char& ch : out) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_';
    if (!keep) ch = '_';
  }
  return out;
}

std::string CommandsStreamName(const SubjectBuilder& subjects) {
  return "OMBRIX_COMMANDS_" + sanitizeStreamToken(subjects.Cluster());
}

std::string ResponsesStreamName(const SubjectBuilder& subjects) {
  return "OMBRIX_RESPONSES_" + sanitizeStreamToken(subjects.Cluster());
}

std::string CommandConsumerName(std::string_view agent_id) { return "agent-" + std::string(agent_id); }

std::vector<StreamDef> DefaultStreamDefs(const SubjectBuilder& subjects, const config::JetStreamConfig& js) {
  const std::string c = sanitizeStreamToken(subjects.Cluster());
  const std::string& p = subjects.Prefix();
  auto make = [&](std::string name, std::string description, std::string subject) {
    StreamConfig cfg{name, std::move(description), {std::move(subject)}, js.StreamMaxAge,
                     js.StreamMaxBytes, js.StreamMaxMsgs, js.StreamReplicas};
    return StreamDef{std::move(name), std::move(cfg)};
  };
  std::vector<StreamDef> defs{
      make(CommandsStreamName(subjects), "Ombrix commands stream (Epic 05 task 8)", p + ".agent.*.command"),
      make("OMBRIX_EVENTS_" + c, "Ombrix events stream (Epic 11 task 3) \xE2\x80\x94 ombrix.<cluster>.events.>",
           p + ".events.>"),
  };
  if (js.ResponseStream) {
    defs.push_back(make(ResponsesStreamName(subjects),
                        "Ombrix responses stream \xE2\x80\x94 ombrix.<cluster>.agent.*.response",
                        subjects.AgentResponsePattern()));
  }
  return defs;
}

Error upsertStream(jsCtx* js, const StreamDef& def) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  std::vector<const char*> subjects;
  for (const std::string& s : def.Config.Subjects) subjects.push_back(s.c_str());
  cfg.Name = def.Config.Name.c_str();
  cfg.Description = def.Config.Description.c_str();
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardNew;
  cfg.Storage = js_FileStorage;
  cfg.MaxAge = def.Config.MaxAge.count();
  cfg.MaxBytes = def.Config.MaxBytes;
  cfg.MaxMsgs = def.Config.MaxMsgs;
  cfg.Replicas = def.Config.Replicas;

  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&raw, js, def.Name.c_str(), nullptr, &code);
  StreamInfoPtr info(raw);
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    code = static_cast<jsErrCode>(0);
    s = js_AddStream(&raw, js, &cfg, nullptr, &code);
    StreamInfoPtr added(raw);
    if (s != NATS_OK) return Wrap("add", JetStreamError(s, code));
    return Error();
  }
  if (s != NATS_OK) return Wrap("info", JetStreamError(s, code));
  code = static_cast<jsErrCode>(0);
  raw = nullptr;
  s = js_UpdateStream(&raw, js, &cfg, nullptr, &code);
  StreamInfoPtr updated(raw);
  if (s != NATS_OK) return Wrap("update", JetStreamError(s, code));
  return Error();
}

Error ensureStreams(const Context& ctx, const std::shared_ptr<Connection>& conn, const SubjectBuilder& subjects,
                    const config::JetStreamConfig& js, const logging::LoggerPtr& log) {
  if (!conn) return Error::New("nats: ensureStreams: no active connection");
  jsCtx* raw = nullptr;
  if (natsStatus s = natsConnection_JetStream(&raw, conn->get(), nullptr); s != NATS_OK) {
    return Wrap("nats: ensureStreams: jetstream context", StatusError(s));
  }
  JetStreamPtr jsctx(raw);
  for (const StreamDef& def : DefaultStreamDefs(subjects, js)) {
    if (Error err = upsertStream(jsctx.get(), def)) {
      // A refused JetStream request is only a timeout to the client; the
      // broker's refusal names what was denied.
      if (Error denied = LastPermissionViolation(conn->get())) {
        err = Error::Wrapped(fmt::format("{} ({}; an identity without the right to manage streams needs "
                                         "nats.jetstream.provision: false)",
                                         err.message(), denied.message()),
                             err);
      }
      return Wrap("nats: ensureStreams: stream " + Quote(def.Name), err);
    }
    log->Info(ctx, "nats jetstream ensured", {{"stream", def.Name}, {"subjects", def.Config.Subjects}});
  }
  return Error();
}

}  // namespace ombrix::nats
