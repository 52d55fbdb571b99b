#include "bootstrap/state.h"

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "common/atomic_file.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/mkdir_all.h"
#include "common/path.h"
#include "common/url_redact.h"
#include "common/utf8.h"
#include "platform/read_file.h"

namespace ombrix::bootstrap {
namespace {

using json::PrettyWriter;

// RFC 3339 has four year digits: 0000-01-01T00:00:00Z up to the end of 9999.
constexpr int64_t kFirstWritableSecond = -62167219200;
constexpr int64_t kLastWritableSecond = 253402300799;

class StateWriter {
 public:
  explicit StateWriter(PrettyWriter& w) : w_(w) {}

  Error Write(const State& s) {
    w_.StartObject();
    Key("version");
    w_.Int64(s.Version);
    String("phase", s.Phase);
    if (Error err = Time("started_at", s.StartedAt)) return err;
    if (Error err = Time("updated_at", s.UpdatedAt)) return err;
    if (s.CompletedAt) {
      if (Error err = Time("completed_at", *s.CompletedAt)) return err;
    }
    if (s.Detection) Detection(*s.Detection);
    if (s.Config) Config(*s.Config);
    if (s.Validation) Checks("validation", s.Validation->Checks);
    if (s.Install) Install(*s.Install);
    if (s.Verify) Checks("verify", s.Verify->Checks);
    if (!s.LastError.empty()) String("last_error", s.LastError);
    w_.EndObject();
    return Error();
  }

 private:
  void Key(std::string_view k) { w_.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }

  void Text(std::string_view v) {
    // Strings from the OS or an operator may hold other bytes than UTF-8.
    if (utf8::Valid(v)) {
      w_.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    } else {
      const std::string valid = utf8::ToValid(v);
      w_.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    }
  }

  void String(std::string_view k, std::string_view v) {
    Key(k);
    Text(v);
  }
  void StringOmitEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) String(k, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    w_.Bool(v);
  }

  Error Time(std::string_view k, ombrix::Time t) {
    if (t.UnixSeconds() < kFirstWritableSecond || t.UnixSeconds() > kLastWritableSecond) {
      return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
    }
    String(k, FormatRFC3339NanoUTC(t));
    return Error();
  }

  void Detection(const DetectionResult& d) {
    Key("detection");
    w_.StartObject();
    String("os", d.OS);
    StringOmitEmpty("distro", d.Distro);
    StringOmitEmpty("distro_version", d.DistroVersion);
    StringOmitEmpty("kernel_version", d.KernelVersion);
    StringOmitEmpty("architecture", d.Architecture);
    StringOmitEmpty("init_system", d.InitSystem);
    StringOmitEmpty("package_manager", d.PackageManager);
    Bool("agent_installed", d.AgentInstalled);
    StringOmitEmpty("agent_config_path", d.AgentConfigPath);
    w_.EndObject();
  }

  void Config(const Configuration& c) {
    Key("config");
    w_.StartObject();
    String("mode", c.Mode);
    String("cluster_name", c.ClusterName);
    String("agent_id", c.AgentID);
    StringOmitEmpty("node_role", c.NodeRole);
    // The secret of the join URL's user information is not written either;
    // a stored URL that lacks it is asked for again (Engine::Run).
    StringOmitEmpty("join_url", RedactURL(c.JoinURL));
    // join_token is never written: it is a secret no later phase needs.
    String("config_path", c.ConfigPath);
    if (c.GenerateCerts) Bool("generate_certs", true);
    if (c.DryRun) Bool("dry_run", true);
    // Public material only: the operator's public key, never anything that signs.
    StringOmitEmpty("trusted_key_file", c.TrustedKeyFile);
    StringOmitEmpty("trusted_key_id", c.TrustedKeyID);
    StringOmitEmpty("trusted_public_key", c.TrustedPublicKey);
    StringOmitEmpty("trusted_principal", c.TrustedPrincipal);
    if (c.CreateIdentity) Bool("create_identity", true);
    w_.EndObject();
  }

  void Checks(std::string_view k, const std::vector<Check>& checks) {
    Key(k);
    w_.StartObject();
    Key("checks");
    w_.StartArray();
    for (const Check& c : checks) {
      w_.StartObject();
      String("name", c.Name);
      Bool("ok", c.OK);
      StringOmitEmpty("detail", c.Detail);
      w_.EndObject();
    }
    w_.EndArray();
    w_.EndObject();
  }

  void Install(const InstallResult& r) {
    Key("install");
    w_.StartObject();
    String("config_path", r.ConfigPath);
    Key("bytes_written");
    w_.Int64(r.BytesWritten);
    Bool("created", r.Created);
    Bool("updated", r.Updated);
    w_.EndObject();
  }

  PrettyWriter& w_;
};

// Decodes an optional nested record: a JSON object fills a fresh value.
template <typename T, typename Register>
std::function<Error(const rapidjson::Value&)> Nested(std::string_view what, std::optional<T>* out, Register reg) {
  return [what, out, reg](const rapidjson::Value& v) {
    T value;
    json::ObjectDecoder dec(what);
    reg(dec, value);
    if (Error err = dec.Decode(v)) return err;
    *out = std::move(value);
    return Error();
  };
}

void RegisterDetection(json::ObjectDecoder& d, DetectionResult& r) {
  d.String("os", &r.OS);
  d.String("distro", &r.Distro);
  d.String("distro_version", &r.DistroVersion);
  d.String("kernel_version", &r.KernelVersion);
  d.String("architecture", &r.Architecture);
  d.String("init_system", &r.InitSystem);
  d.String("package_manager", &r.PackageManager);
  d.Bool("agent_installed", &r.AgentInstalled);
  d.String("agent_config_path", &r.AgentConfigPath);
}

void RegisterConfig(json::ObjectDecoder& d, Configuration& c) {
  d.String("mode", &c.Mode);
  d.String("cluster_name", &c.ClusterName);
  d.String("agent_id", &c.AgentID);
  d.String("node_role", &c.NodeRole);
  d.String("join_url", &c.JoinURL);
  d.String("join_token", &c.JoinToken);  // read from older files, never written
  d.String("config_path", &c.ConfigPath);
  d.Bool("generate_certs", &c.GenerateCerts);
  d.Bool("dry_run", &c.DryRun);
  d.String("trusted_key_file", &c.TrustedKeyFile);
  d.String("trusted_key_id", &c.TrustedKeyID);
  d.String("trusted_public_key", &c.TrustedPublicKey);
  d.String("trusted_principal", &c.TrustedPrincipal);
  d.Bool("create_identity", &c.CreateIdentity);
}

void RegisterInstall(json::ObjectDecoder& d, InstallResult& r) {
  d.String("config_path", &r.ConfigPath);
  d.Int64("bytes_written", &r.BytesWritten);
  d.Bool("created", &r.Created);
  d.Bool("updated", &r.Updated);
}

void RegisterCheck(json::ObjectDecoder& d, Check& c) {
  d.String("name", &c.Name);
  d.Bool("ok", &c.OK);
  d.String("detail", &c.Detail);
}

// A "checks" list: each element an object (null gives an empty check).
void RegisterChecks(json::ObjectDecoder& d, std::string_view what, std::vector<Check>& checks) {
  d.Custom("checks", [what, &checks](const rapidjson::Value& v) {
    if (!v.IsArray()) {
      return Error::New(
          fmt::format("json: cannot unmarshal {} into {} field \"checks\" of type []Check", json::TypeName(v), what));
    }
    std::vector<Check> list;
    list.reserve(v.Size());
    for (const auto& item : v.GetArray()) {
      Check c;
      if (!item.IsNull()) {
        json::ObjectDecoder dec("Check");
        RegisterCheck(dec, c);
        if (Error err = dec.Decode(item)) return err;
      }
      list.push_back(std::move(c));
    }
    checks = std::move(list);
    return Error();
  });
}

}  // namespace

State NewState(Time now) {
  State s;
  s.Version = kStateVersion;
  s.Phase = std::string(kPhaseDetect);
  s.StartedAt = now;
  s.UpdatedAt = now;
  return s;
}

Result<std::string> MarshalState(const State& state) {
  rapidjson::StringBuffer buf;
  PrettyWriter w(buf);
  w.SetIndent(' ', 2);
  StateWriter writer(w);
  if (Error err = writer.Write(state)) return Fail(err);
  return std::string(buf.GetString(), buf.GetSize());
}

Result<State> UnmarshalState(std::string_view data) {
  auto doc = json::ParseBounded(data, kMaxStateNesting);
  if (!doc) return Fail(doc.error());
  State s;
  if (doc->IsNull()) return s;  // "null" decodes to the zero state

  std::optional<ombrix::Time> completed;
  json::ObjectDecoder d("State");
  d.Int64("version", &s.Version);
  d.String("phase", &s.Phase);
  d.Time("started_at", &s.StartedAt);
  d.Time("updated_at", &s.UpdatedAt);
  d.Custom("completed_at", [&completed](const rapidjson::Value& v) {
    if (!v.IsString()) {
      return Error::New(
          fmt::format("json: cannot unmarshal {} into State field \"completed_at\" of type time", json::TypeName(v)));
    }
    auto parsed = ParseRFC3339(std::string_view(v.GetString(), v.GetStringLength()));
    if (!parsed) return parsed.error();
    completed = *parsed;
    return Error();
  });
  d.Custom("detection", Nested<DetectionResult>("DetectionResult", &s.Detection, RegisterDetection));
  d.Custom("config", Nested<Configuration>("Configuration", &s.Config, RegisterConfig));
  d.Custom("validation",
           Nested<ValidationResult>("ValidationResult", &s.Validation, [](json::ObjectDecoder& n, ValidationResult& r) {
             RegisterChecks(n, "ValidationResult", r.Checks);
           }));
  d.Custom("install", Nested<InstallResult>("InstallResult", &s.Install, RegisterInstall));
  d.Custom("verify", Nested<VerifyResult>("VerifyResult", &s.Verify, [](json::ObjectDecoder& n, VerifyResult& r) {
             RegisterChecks(n, "VerifyResult", r.Checks);
           }));
  d.String("last_error", &s.LastError);
  if (Error err = d.Decode(*doc)) return Fail(err);
  s.CompletedAt = completed;
  return s;
}

Result<std::optional<State>> LoadState(const std::string& path) {
  auto data = platform::ReadFileIfExists(path, kMaxStateFileBytes);
  if (!data)
    return Fail(Error::Wrapped("bootstrap: read state " + Quote(path) + ": " + data.error().message(), data.error()));
  if (!*data) return std::optional<State>();
  auto state = UnmarshalState(**data);
  if (!state) {
    return Fail(
        Error::Wrapped("bootstrap: parse state " + Quote(path) + ": " + state.error().message(), state.error()));
  }
  if (state->Version > kStateVersion) {
    return Fail(
        fmt::format("bootstrap: state {} has version {} (this binary supports up to {}) \xe2\x80\x94 upgrade "
                    "ombrix-agent or remove the state file",
                    Quote(path), state->Version, kStateVersion));
  }
  return std::optional<State>(std::move(*state));
}

Error State::Save(const std::string& path) const {
  if (path.empty()) return Error::New("bootstrap: state path is empty");
  if (Error err = MkdirAll(ParentDir(path), 0750)) return Wrap("bootstrap: state dir", err);
  auto data = MarshalState(*this);
  if (!data) return Wrap("bootstrap: marshal state", data.error());
  const ReplaceOutcome out = ReplaceFileAtomicallyDetailed(path, *data, 0600, UmaskRule::kApply);
  if (out.err) {
    if (out.rename_failed) return Wrap("bootstrap: rename temp into place", out.err);
    return Error::Wrapped("bootstrap: write temp " + Quote(out.temp_path) + ": " + out.err.message(), out.err);
  }
  return Error();
}

}  // namespace ombrix::bootstrap
