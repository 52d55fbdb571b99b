#include "nats/permissions.h"

#include <algorithm>

#include "nats/streams.h"

namespace ombrix::nats {
namespace {

// A double-quoted string of the broker's configuration format.
std::string ConfString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

void AllowList(std::string& out, std::string_view verb, const std::vector<std::string>& subjects) {
  out.append("    ").append(verb).append(": {\n      allow: [\n");
  for (size_t i = 0; i < subjects.size(); ++i) {
    out.append("        ").append(ConfString(subjects[i])).append(i + 1 < subjects.size() ? ",\n" : "\n");
  }
  out.append("      ]\n    }\n");
}

void AddOnce(std::vector<std::string>& list, std::string subject) {
  if (std::find(list.begin(), list.end(), subject) == list.end()) list.push_back(std::move(subject));
}

}  // namespace

Permissions AgentPermissions(const SubjectBuilder& subjects, std::string_view agent_id) {
  return Permissions{
      {subjects.AgentResponse(agent_id), subjects.AgentState(agent_id), subjects.BootstrapRegister(agent_id),
       subjects.AgentHeartbeat(), subjects.AgentOutput(agent_id)},
      {subjects.AgentCommand(agent_id), subjects.AgentCancel(agent_id)},
  };
}

Permissions OperatorPermissions(const SubjectBuilder& subjects) {
  return Permissions{
      {subjects.AgentCommand("*"), subjects.AgentCancel("*")},
      {subjects.AgentResponsePattern(), subjects.AgentState("*"), subjects.BootstrapRegisterPattern(),
       subjects.AgentHeartbeat(), subjects.AgentOutput("*")},
  };
}

Permissions WithStreamProvisioning(Permissions p, const SubjectBuilder& subjects, bool response_stream) {
  config::JetStreamConfig js;
  js.ResponseStream = response_stream;
  for (const StreamDef& def : DefaultStreamDefs(subjects, js)) {
    for (const char* request : {"INFO", "CREATE", "UPDATE"}) {
      p.publish.push_back(std::string("$JS.API.STREAM.") + request + "." + def.Name);
    }
  }
  p.subscribe.push_back("_INBOX.>");
  return p;
}

std::string AgentInboxPrefix(std::string_view agent_id) { return "_INBOX_" + std::string(agent_id); }

Permissions WithCommandStream(Permissions p, const SubjectBuilder& subjects, std::string_view agent_id) {
  const std::string sc = CommandsStreamName(subjects) + "." + CommandConsumerName(agent_id);
  for (const std::string& api : {"INFO." + sc, "CREATE." + sc, "CREATE." + sc + ".>", "DURABLE.CREATE." + sc,
                                 "MSG.NEXT." + sc}) {
    p.publish.push_back("$JS.API.CONSUMER." + api);
  }
  p.publish.push_back("$JS.ACK." + sc + ".>");
  AddOnce(p.subscribe, AgentInboxPrefix(agent_id) + ".>");
  return p;
}

Permissions WithResponseStream(Permissions p, std::string_view agent_id) {
  AddOnce(p.subscribe, AgentInboxPrefix(agent_id) + ".>");
  return p;
}

std::string AuthorizationEntry(const BrokerUser& who, const Permissions& p, std::string_view comment) {
  std::string out;
  out.append("# ").append(comment).append("\n{\n");
  if (!who.nkey.empty()) {
    out.append("  nkey: ").append(ConfString(who.nkey)).append("\n");
  } else {
    out.append("  user: ").append(ConfString(who.user)).append("\n");
  }
  out.append("  permissions: {\n");
  AllowList(out, "publish", p.publish);
  AllowList(out, "subscribe", p.subscribe);
  out.append("  }\n}\n");
  return out;
}

}  // namespace ombrix::nats
