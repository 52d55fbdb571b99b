// The subject scheme of one cluster.
//
// Every subject of a cluster lies under its prefix, "ombrix." followed by the
// cluster name. SubjectBuilder forms those subjects and vets a subject before
// anything is published on it. Immutable after construction: share freely
// between threads.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::nats {

class SubjectBuilder {
 public:
  // Fails for an empty name ("nats: cluster name must not be empty") or one
  // that is not a single subject token ("nats: cluster name: %w").
  static Result<SubjectBuilder> New(std::string_view cluster);

  const std::string& Cluster() const { return cluster_; }
  const std::string& Prefix() const { return prefix_; }

  // Subjects; arguments are inserted unchanged, without vetting.
  std::string AgentCommand(std::string_view id) const { return Join(".agent.", id, ".command"); }
  std::string AgentResponse(std::string_view id) const { return Join(".agent.", id, ".response"); }
  std::string AgentHeartbeat() const { return prefix_ + ".agent.heartbeat"; }
  std::string AgentState(std::string_view id) const { return Join(".agent.", id, ".state"); }
  std::string AgentOutput(std::string_view id) const { return Join(".agent.", id, ".output"); }
  std::string AgentCancel(std::string_view id) const { return Join(".agent.", id, ".cancel"); }
  std::string BootstrapRegister(std::string_view id) const { return Join(".bootstrap.", id, ".register"); }
  std::string AgentRegister() const { return prefix_ + ".agent.register"; }
  std::string AgentResponsePattern() const { return prefix_ + ".agent.*.response"; }
  std::string ServerAnnounce() const { return prefix_ + ".server.announce"; }
  std::string ServerControl() const { return prefix_ + ".server.control"; }
  std::string BootstrapResponse(std::string_view id) const { return Join(".bootstrap.", id, ".response"); }
  std::string BootstrapRegisterPattern() const { return prefix_ + ".bootstrap.*.register"; }
  std::string Discovery() const { return prefix_ + ".discovery"; }
  std::string FilesRequest(std::string_view id) const { return Join(".files.request.", id, ""); }
  std::string FilesRequestPattern() const { return prefix_ + ".files.request.*"; }
  std::string FilesResponse(std::string_view id) const { return Join(".files.response.", id, ""); }
  std::string FilesChunk(std::string_view id) const { return Join(".files.chunk.", id, ""); }
  std::string FilesMetadata() const { return prefix_ + ".files.metadata"; }

  // Whether a subject may be published on: non-empty, under the prefix, no
  // wildcard, only bytes 33 to 126. Token shapes are not checked.
  Error Validate(std::string_view subject) const;

 private:
  SubjectBuilder(std::string cluster, std::string prefix) : cluster_(std::move(cluster)), prefix_(std::move(prefix)) {}
  std::string Join(std::string_view mid, std::string_view id, std::string_view tail) const;
  std::string cluster_;
  std::string prefix_;
};

// The single-token check applied to the cluster name.
Error validateToken(std::string_view token);

}  // namespace ombrix::nats
