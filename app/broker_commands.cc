#include "app/broker_commands.h"

#include <iostream>
#include <memory>

#include "app/daemon.h"
#include "common/gotext.h"
#include "config/start_check.h"
#include "identity/nkey.h"
#include "identity/seed_file.h"
#include "nats/permissions.h"

namespace ombrix::app {
namespace {

struct identityFlags {
  std::string out = std::string(identity::kDefaultSeedFile);
  std::string seed = std::string(identity::kDefaultSeedFile);
};

struct permissionFlags {
  std::string cluster;
  std::string agent_id;
  bool operator_role = false;
  bool provision = false;
  bool command_stream = false;
  bool response_stream = false;
  std::string nkey;
  std::string user;
};

Error createIdentity(const identityFlags& f) {
  Result<std::string> pub = identity::CreateSeedFile(f.out);
  if (!pub) return Wrap("identity create", pub.error());
  std::cout << *pub << std::endl;
  std::cerr << "wrote the NKey seed to " << f.out << " (mode 0600); it stays on this host\n"
            << "give the broker the public key above, for example with: ombrix-agent broker-permissions "
               "--cluster CLUSTER --agent-id ID --nkey "
            << *pub << "\n";
  return Error();
}

Error showIdentity(const identityFlags& f) {
  Result<std::string> pub = identity::SeedFilePublicKey(f.seed);
  if (!pub) return Wrap("identity show", Wrap(f.seed, pub.error()));
  std::cout << *pub << std::endl;
  return Error();
}

// A user name goes into a double-quoted string of the broker's
// configuration: control characters would end it.
Error checkUserName(const std::string& name) {
  if (name.empty()) return Error::New("--user must not be empty");
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return Error::New("--user " + Quote(name) + " holds a control character");
  }
  return Error();
}

Error printPermissions(const permissionFlags& f) {
  auto fail = [](const Error& err) { return Wrap("broker-permissions", err); };
  if (Error err = config::CheckClusterName(f.cluster)) return fail(err);
  if (f.operator_role == !f.agent_id.empty()) return fail(Error::New("give either --agent-id or --operator"));
  if (!f.operator_role) {
    if (Error err = config::CheckAgentID(f.agent_id)) return fail(err);
  } else if (f.command_stream) {
    return fail(Error::New("--command-stream is for an agent's entry"));
  } else if (f.response_stream) {
    return fail(Error::New("--response-stream is for an agent's entry"));
  }
  if (f.nkey.empty() == f.user.empty()) return fail(Error::New("give either --nkey or --user"));
  if (!f.nkey.empty()) {
    if (auto raw = identity::DecodeUserPublicKey(f.nkey); !raw) return fail(Wrap("--nkey", raw.error()));
  } else if (Error err = checkUserName(f.user)) {
    return fail(err);
  }
  Result<nats::SubjectBuilder> subjects = nats::SubjectBuilder::New(f.cluster);
  if (!subjects) return fail(subjects.error());
  nats::Permissions rights = f.operator_role ? nats::OperatorPermissions(*subjects)
                                             : nats::AgentPermissions(*subjects, f.agent_id);
  std::string comment = f.operator_role ? "ombrix operator of cluster " + Quote(f.cluster)
                                        : "ombrix agent " + Quote(f.agent_id) + " of cluster " + Quote(f.cluster);
  if (f.provision) {
    rights = nats::WithStreamProvisioning(std::move(rights), *subjects, f.response_stream);
    comment += ", with stream provisioning";
  }
  if (f.command_stream) {
    rights = nats::WithCommandStream(std::move(rights), *subjects, f.agent_id);
    comment += ", reading its commands from the commands stream";
  }
  if (f.response_stream) {
    rights = nats::WithResponseStream(std::move(rights), f.agent_id);
    comment += ", publishing its responses into the responses stream";
  }
  std::cout << nats::AuthorizationEntry(nats::BrokerUser{f.nkey, f.user}, rights, comment) << std::flush;
  return Error();
}

}  // namespace

void addBrokerCommands(cli::RootCommand& root) {
  auto ids = std::make_shared<identityFlags>();
  CLI::App* group = root.App().add_subcommand("identity", "Create or show this agent's NKey identity on the broker");
  group->fallthrough();  // --config belongs to the root
  CLI::App* create = group->add_subcommand(
      "create", "Generate an NKey seed (written 0600, never printed) and print its public key");
  create->add_option("--out", ids->out, "where to write the seed (must not exist)")->capture_default_str();
  root.SetAction(create, [ids] { return createIdentity(*ids); });
  CLI::App* show = group->add_subcommand("show", "Print the public key of an existing NKey seed file");
  show->add_option("--seed", ids->seed, "the seed file")->capture_default_str();
  root.SetAction(show, [ids] { return showIdentity(*ids); });

  auto perms = std::make_shared<permissionFlags>();
  CLI::App* bp = root.App().add_subcommand(
      "broker-permissions",
      "Print the nats-server authorization entry that limits one agent (or an operator) to its own subjects");
  bp->fallthrough();
  bp->add_option("--cluster", perms->cluster, "the cluster name")->required();
  bp->add_option("--agent-id", perms->agent_id, "the agent the entry is for");
  bp->add_flag("--operator", perms->operator_role,
               "an entry for an operator: publish commands, read responses, state and heartbeats");
  bp->add_flag("--provision", perms->provision,
               "also the rights to create and update the cluster's streams (for the one identity that keeps "
               "nats.jetstream.provision on)");
  bp->add_flag("--command-stream", perms->command_stream,
               "also the rights to read the agent's commands from the commands stream through its own durable "
               "consumer (agent.commandsource: stream)");
  bp->add_flag("--response-stream", perms->response_stream,
               "also the rights to receive the responses stream's acknowledgements "
               "(nats.jetstream.responsestream: true; with --provision, to manage that stream too)");
  bp->add_option("--nkey", perms->nkey, "the identity's NKey public key (from identity create)");
  bp->add_option("--user", perms->user, "a broker user name instead of an NKey");
  root.SetAction(bp, [perms] { return printPermissions(*perms); });
}

}  // namespace ombrix::app
