#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/defaults.h"
#include "config/test_support.h"

namespace ombrix::config {
namespace {

using testing::LoadError;
using testing::RuleCase;

class AgentRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AgentRuleTest, LoadReportsTheRule) {
  EXPECT_EQ(LoadError(GetParam().yaml), GetParam().want) << GetParam().yaml;
}

// Shorthands for the common file prefixes.
#define EXTERNAL_WITH(x) "nats: {mode: external, urls: ['nats://h:4222'], " x "}\n"

const RuleCase kAgentRules[] = {
    // mode
    {"mode: ''\n", "validate: mode: \"\" (must be development or production)"},
    {"mode: Production\n", "validate: mode: \"Production\" (must be development or production)"},
    {"mode: production\n", ""},
    // logging
    {"logging: {level: INFO}\n", "validate: logging: level: \"INFO\" (must be debug, info, warn, or error)"},
    {"logging: {format: xml}\n", "validate: logging: format: \"xml\" (must be json, logfmt, or text)"},
    {"logging: {level: warn, format: logfmt}\n", ""},
    // nats: mode and the two URL forms
    {"nats: {mode: External}\n", "validate: nats: mode: \"External\" (must be embedded or external)"},
    {"nats: {mode: ''}\n", "validate: nats: mode: \"\" (must be embedded or external)"},
    {"nats: {urls: ['nats://h:1']}\n", "validate: nats: urls: must be empty when mode=embedded"},
    {"nats: {endpoints: [{url: 'nats://h:1'}]}\n", "validate: nats: endpoints: must be empty when mode=embedded"},
    {"nats: {mode: external}\n", "validate: nats: urls/endpoints: at least one must be set when mode=external"},
    {"nats: {mode: external, urls: ['nats://a:1'], endpoints: [{url: 'nats://b:1'}]}\n",
     "validate: nats: urls/endpoints: mutually exclusive; pick one form"},
    {"nats: {mode: external, urls: ['nats://a:1', '']}\n", "validate: nats: urls[1]: must not be empty"},
    {"nats: {mode: external, urls: ['localhost:4222']}\n", "validate: nats: urls[0]: missing host: \"localhost:4222\""},
    {"nats: {mode: external, urls: ['127.0.0.1:4222']}\n",
     "validate: nats: urls[0]: not a valid URL \"127.0.0.1:4222\": first path segment in URL cannot contain colon"},
    {"nats: {mode: external, urls: ['nats://::1:4222']}\n",
     "validate: nats: urls[0]: unbracketed IPv6 address \"nats://::1:4222\" (use nats://[::1]:port — see "
     "PROJECT-DETAILS §4.2)"},
    {"nats: {mode: external, urls: ['nats://user:secret@host:4222']}\n",
     "validate: nats: urls[0]: unbracketed IPv6 address \"nats://user:***@host:4222\" (use nats://[::1]:port — see "
     "PROJECT-DETAILS §4.2)"},
    {"nats: {mode: external, urls: ['nats://host:abc']}\n",
     "validate: nats: urls[0]: not a valid URL \"nats://host:abc\": invalid port \":abc\" after host"},
    {"nats: {mode: external, urls: ['nats://[::1:4222']}\n",
     "validate: nats: urls[0]: not a valid URL \"nats://[::1:4222\": missing ']' in host"},
    {"nats: {mode: external, urls: ['nats://ho st:1']}\n",
     "validate: nats: urls[0]: not a valid URL \"nats://ho st:1\": invalid character \" \" in host name"},
    {"nats: {mode: external, urls: ['nats://h:1/%zz']}\n",
     "validate: nats: urls[0]: not a valid URL \"nats://h:1/%zz\": invalid URL escape \"%zz\""},
    {"nats: {mode: external, urls: ['://h:1']}\n",
     "validate: nats: urls[0]: not a valid URL \"://h:1\": missing protocol scheme"},
    {"nats: {mode: external, urls: ['nats:///path']}\n", "validate: nats: urls[0]: missing host: \"nats:///path\""},
    {"nats: {mode: external, urls: ['nats://[::1]:4222', 'nats://host', 'http://h:80/x?y#z', 'tls://u@h:1', "
     "'nats://:4222']}\n",
     ""},
    {"nats: {mode: external, endpoints: [{url: ''}]}\n", "validate: nats: endpoints[0]: url: must not be empty"},
    {"nats: {mode: external, endpoints: [{url: 'nats://a:1'}, {url: 'host:1'}]}\n",
     "validate: nats: endpoints[1]: url: missing host: \"host:1\""},
    {"nats: {mode: external, endpoints: [{url: 'nats://a:1', weight: -1}]}\n",
     "validate: nats: endpoints[0]: weight: must not be negative, got -1"},
    {"nats: {mode: external, endpoints: [{url: 'nats://a:1', priority: -5, weight: 0}]}\n", ""},
    // nats: scalar rules
    {EXTERNAL_WITH("clustername: ''"), "validate: nats: clustername: must not be empty"},
    {"nats: {maxreconnects: -2}\n", "validate: nats: maxreconnects: -2 (must be >= -1; -1 = infinite)"},
    {"nats: {maxreconnects: -1}\n", ""},
    {"nats: {reconnectwait: -1s}\n", "validate: nats: reconnectwait: must not be negative, got -1s"},
    {"nats: {maxreconnectdelay: -500ms}\n", "validate: nats: maxreconnectdelay: must not be negative, got -500ms"},
    {"nats: {maxreconnectdelay: 1s, reconnectwait: 2s}\n",
     "validate: nats: maxreconnectdelay (1s) must be >= reconnectwait (2s); cap can't be lower than base"},
    {"nats: {maxreconnectdelay: 0, reconnectwait: 2s}\n", ""},
    {"nats: {reconnectjitter: 1.5}\n", "validate: nats: reconnectjitter: 1.5 (must be in [0, 1])"},
    {"nats: {reconnectjitter: -1e-05}\n", "validate: nats: reconnectjitter: -1e-05 (must be in [0, 1])"},
    {"nats: {reconnectjitter: .nan}\n", "validate: nats: reconnectjitter: NaN (must be in [0, 1])"},
    {"nats: {reconnectjitter: 1}\n", ""},
    // nats: identity and TLS
    {"nats: {credential: /a.creds, nkeyseedfile: /a.nk}\n",
     "validate: nats: credential/nkeyseedfile: mutually exclusive; pick one identity"},
    {"nats: {tls: {certfile: /c.pem}}\n", "validate: nats: tls: certfile/keyfile: both must be set or both empty"},
    {"nats: {tls: {keyfile: /c.key}}\n", "validate: nats: tls: certfile/keyfile: both must be set or both empty"},
    {"nats: {token: t, nkeyseedfile: /a.nk, tls: {cafile: /ca.pem, certfile: /c.pem, keyfile: /c.key, "
     "servername: broker}}\n",
     ""},
    // jetstream
    {"nats: {jetstream: {enabled: false, maxstorage: -1}}\nevents: {enabled: false}\n",
     "validate: nats: jetstream: maxstorage: must not be negative, got -1"},
    {"nats: {jetstream: {enabled: false, storedir: '', streamreplicas: 0}}\nevents: {enabled: false}\n", ""},
    {"nats: {jetstream: {storedir: ''}}\n", "validate: nats: jetstream: storedir: must not be empty when enabled=true"},
    {"nats: {jetstream: {streammaxage: 0}}\n",
     "validate: nats: jetstream: streammaxage: must be positive when enabled, got 0s"},
    {"nats: {jetstream: {streammaxbytes: 0}}\n",
     "validate: nats: jetstream: streammaxbytes: must be positive when enabled, got 0"},
    {"nats: {jetstream: {streammaxmsgs: -3}}\n",
     "validate: nats: jetstream: streammaxmsgs: must be positive when enabled, got -3"},
    {"nats: {jetstream: {streamreplicas: 6}}\n", "validate: nats: jetstream: streamreplicas: must be in [1,5], got 6"},
    {"nats: {jetstream: {streamreplicas: 5}}\n", ""},
    {"nats: {jetstream: {provision: false}}\n", ""},
    // dedup
    {"nats: {dedup: {windowduration: 0}}\n", "validate: nats: dedup: windowduration: must be positive when enabled, got 0s"},
    {"nats: {dedup: {maxentries: 0}}\n", "validate: nats: dedup: maxentries: must be positive when enabled, got 0"},
    {"nats: {dedup: {cleanupinterval: -1s}}\n",
     "validate: nats: dedup: cleanupinterval: must be positive when enabled, got -1s"},
    {"nats: {dedup: {persubjectoverrides: [{prefix: a, windowduration: 1s}, {prefix: '', windowduration: 1s}]}}\n",
     "validate: nats: dedup: persubjectoverrides[1].prefix: must not be empty"},
    {"nats: {dedup: {persubjectoverrides: [{prefix: a}]}}\n",
     "validate: nats: dedup: persubjectoverrides[0].windowduration: must be positive, got 0s"},
    {"nats: {dedup: {enabled: false, maxentries: 0, persubjectoverrides: [{prefix: ''}]}}\n", ""},
    // circuit breaker
    {"nats: {circuitbreaker: {failurethreshold: 0}}\n",
     "validate: nats: circuitbreaker: failurethreshold: must be positive when enabled, got 0"},
    {"nats: {circuitbreaker: {successthreshold: -1}}\n",
     "validate: nats: circuitbreaker: successthreshold: must be positive when enabled, got -1"},
    {"nats: {circuitbreaker: {openduration: 0}}\n",
     "validate: nats: circuitbreaker: openduration: must be positive when enabled, got 0s"},
    {"nats: {circuitbreaker: {halfopenmaxattempts: 0}}\n",
     "validate: nats: circuitbreaker: halfopenmaxattempts: must be positive when enabled, got 0"},
    {"nats: {circuitbreaker: {successthreshold: 3, halfopenmaxattempts: 2}}\n",
     "validate: nats: circuitbreaker: halfopenmaxattempts (2) must be >= successthreshold (3) so the breaker can "
     "close"},
    {"nats: {circuitbreaker: {successthreshold: 3, halfopenmaxattempts: 3}}\n", ""},
    {"nats: {circuitbreaker: {enabled: false, failurethreshold: 0}}\n", ""},
    // bootstrap
    {"nats: {bootstrap: {enabled: true, psks: [{secret: aa, expiresat: 2026-01-31T00:00:00Z}]}}\n",
     "validate: nats: bootstrap: psks[0].agentid: must not be empty"},
    {"nats: {bootstrap: {enabled: true, psks: [{agentid: a, secret: aa, expiresat: 2026-01-31T00:00:00Z},"
     " {agentid: b, secret: bb, expiresat: 2026-01-31T00:00:00Z}, {agentid: a, secret: zz}]}}\n",
     "validate: nats: bootstrap: psks[2].agentid: duplicate \"a\""},
    {"nats: {bootstrap: {enabled: true, psks: [{agentid: a, expiresat: 2026-01-31T00:00:00Z}]}}\n",
     "validate: nats: bootstrap: psks[0].secret: must not be empty"},
    {"nats: {bootstrap: {enabled: true, psks: [{agentid: a, secret: abc, expiresat: 2026-01-31T00:00:00Z}]}}\n",
     "validate: nats: bootstrap: psks[0].secret: not hex: odd length hex string"},
    {"nats: {bootstrap: {enabled: true, psks: [{agentid: a, secret: 0g, expiresat: 2026-01-31T00:00:00Z}]}}\n",
     "validate: nats: bootstrap: psks[0].secret: not hex: invalid byte: U+0067 'g'"},
    {"nats: {bootstrap: {enabled: true, psks: [{agentid: a, secret: AB}]}}\n",
     "validate: nats: bootstrap: psks[0].expiresat: must not be zero"},
    {"nats: {bootstrap: {enabled: true, psks: [{agentid: a, secret: AB, expiresat: 0001-01-01T00:00:00Z}]}}\n",
     "validate: nats: bootstrap: psks[0].expiresat: must not be zero"},
    {"nats: {bootstrap: {enabled: true, psks: [{agentid: a, secret: AB, expiresat: 2001-01-01T00:00:00Z}]}}\n", ""},
    {"nats: {bootstrap: {enabled: false, psks: [{agentid: ''}]}}\n", ""},
    // outbox
    {"nats: {outbox: {maxmessages: 0}}\n", "validate: nats: outbox: maxmessages: must be positive when enabled, got 0"},
    {"nats: {outbox: {maxbytes: -1}}\n", "validate: nats: outbox: maxbytes: must be positive when enabled, got -1"},
    {"nats: {outbox: {enabled: false, maxmessages: 0, maxbytes: 0}}\n", ""},
    // embedded broker settings, checked in embedded mode only
    {"nats: {embedded: {host: ''}}\n", "validate: nats: embedded: host: must not be empty"},
    {"nats: {embedded: {port: 0}}\n", "validate: nats: embedded: port: 0 out of range [1,65535]"},
    {"nats: {embedded: {port: 65536}}\n", "validate: nats: embedded: port: 65536 out of range [1,65535]"},
    {"nats: {embedded: {maxconnections: -1}}\n", "validate: nats: embedded: maxconnections: must not be negative, got -1"},
    {"nats: {embedded: {maxmemory: -1}}\n", "validate: nats: embedded: maxmemory: must not be negative, got -1"},
    {EXTERNAL_WITH("embedded: {port: 0, host: ''}"), ""},
    // agent
    {"agent: {heartbeatinterval: -1s}\n", "validate: agent: heartbeatinterval: must not be negative, got -1s"},
    {"agent: {metadatainterval: -1m30s}\n", "validate: agent: metadatainterval: must not be negative, got -1m30s"},
    {"agent: {commandtimeout: -1s}\n", "validate: agent: commandtimeout: must not be negative, got -1s"},
    {"agent: {heartbeatinterval: 0, metadatainterval: 0, commandtimeout: 0}\n", ""},
    {"agent: {commandsource: Stream}\n", "validate: agent: commandsource: \"Stream\" (must be subject or stream)"},
    {"agent: {commandsource: '', maxcommandage: 0, commandackwait: 0}\n", ""},
    {"agent: {maxcommandage: -1s}\n", "validate: agent: maxcommandage: must not be negative, got -1s"},
    {"agent: {commandackwait: -1s}\n", "validate: agent: commandackwait: must not be negative, got -1s"},
    {"agent: {commandsource: stream, commandledger: ''}\n",
     "validate: agent: commandledger: must not be empty when commandsource=stream"},
    {"agent: {commandsource: subject, commandledger: ''}\n", ""},
    {"agent: {maxconcurrentcommands: -1}\n", "validate: agent: maxconcurrentcommands: -1 (must be 0 to 256; 0 = 1)"},
    {"agent: {maxconcurrentcommands: 257}\n", "validate: agent: maxconcurrentcommands: 257 (must be 0 to 256; 0 = 1)"},
    {"agent: {maxconcurrentcommands: 256, commandqueue: 10000}\n", ""},
    {"agent: {commandqueue: 10001}\n", "validate: agent: commandqueue: 10001 (must be 0 to 10000)"},
    {"agent: {outputinterval: -1ms}\n", "validate: agent: outputinterval: must not be negative, got -1ms"},
    {"agent: {outputchunkbytes: 1048577}\n",
     "validate: agent: outputchunkbytes: 1048577 (must be 0 to 1048576; 0 = 32768)"},
    {"agent: {outputinterval: 0, outputchunkbytes: 0}\n", ""},
    // security
    {"security: {hmacsecret: abc}\n", "validate: security: hmacsecret: not hex: odd length hex string"},
    {"security: {hmacsecret: 'x0'}\n", "validate: security: hmacsecret: not hex: invalid byte: U+0078 'x'"},
    {"security: {defaultpolicy: ALLOW}\n", "validate: security: defaultpolicy: \"ALLOW\" (must be allow or deny)"},
    {"security: {maxargsbytes: -1}\n", "validate: security: maxargsbytes: must not be negative, got -1"},
    {"security: {replaywindow: -1s}\n", "validate: security: replaywindow: must not be negative, got -1s"},
    {"security: {replaywindow: 1m}\n", ""},
    {"security: {hmacsecret: '00FFab', defaultpolicy: ''}\n", ""},
    {"security: {hmacsecret: '00', hmacsecretnext: 0x}\n",
     "validate: security: hmacsecretnext: not hex: invalid byte: U+0078 'x'"},
    {"security: {hmacsecretnext: '00'}\n", "validate: security: hmacsecretnext: set only together with hmacsecret"},
    {"security: {hmacsecret: '00', hmacsecretnext: '01'}\n", ""},
    {"security: {signedform: V2}\n", "validate: security: signedform: \"V2\" (must be v1 or v2)"},
    {"security: {signedform: v2}\n", ""},
    {"security: {signedform: ''}\n", ""},
    {"security: {clockskew: -1s}\n", "validate: security: clockskew: must not be negative, got -1s"},
    {"security: {clockskew: 0s}\n", ""},
    {"security: {maxrequestage: 0s}\n", "validate: security: maxrequestage: must be positive, got 0s"},
    {"security: {trustedkeys: [{id: a, principals: [ops]}]}\n",
     "validate: security: trustedkeys[0]: set exactly one of publickey and publickeyfile"},
    {"security: {trustedkeys: [{id: a, publickey: x}, {id: b, publickey: x, publickeyfile: /k}]}\n",
     "validate: security: trustedkeys[1]: set exactly one of publickey and publickeyfile"},
    {"security: {trustedkeys: [{id: a, principals: [ops], publickeyfile: /k}]}\n", ""},
    // the first violation in section order wins
    {"mode: x\nserver: {host: ''}\n", "validate: mode: \"x\" (must be development or production)"},
    {"logging: {level: x}\nnats: {clustername: ''}\n",
     "validate: logging: level: \"x\" (must be debug, info, warn, or error)"},
    {"agent: {commandtimeout: -1s}\nsecurity: {maxargsbytes: -1}\n",
     "validate: agent: commandtimeout: must not be negative, got -1s"},
};

INSTANTIATE_TEST_SUITE_P(Rules, AgentRuleTest, ::testing::ValuesIn(kAgentRules),
                         testing::RuleCaseName);

TEST(ValidateTest, SectionMessagesAreRelative) {
  Config cfg = defaultConfig();
  cfg.NATS.ClusterName = "";
  EXPECT_EQ(Validate(cfg.NATS).message(), "clustername: must not be empty");
  EXPECT_EQ(Validate(cfg).message(), "nats: clustername: must not be empty");
  EXPECT_EQ(ValidateMode("development").message(), "");
}

TEST(ValidateTest, ExternalURLEdgeCases) {
  EXPECT_FALSE(validateExternalURL("nats://[::1]:4222"));
  EXPECT_FALSE(validateExternalURL("nats://host"));
  EXPECT_FALSE(validateExternalURL("http://host:8080"));
  EXPECT_EQ(validateExternalURL("host:4222").message(), "missing host: \"host:4222\"");
  // The IPv6 count looks at the authority only, not the path or query.
  EXPECT_FALSE(validateExternalURL("nats://h:1/a:b:c?x=1:2"));
  // Control characters never parse.
  EXPECT_EQ(validateExternalURL("nats://h:1/\n").message(),
            "not a valid URL \"nats://h:1/\\n\": invalid control character in URL");
}

TEST(DecodedHMACSecretTest, DecodesHexOfEitherCase) {
  EXPECT_EQ(DecodedHMACSecret(SecurityConfig{}), "");
  SecurityConfig s;
  s.HMACSecret = "00FFab";
  EXPECT_EQ(DecodedHMACSecret(s), std::string("\x00\xff\xab", 3));
}

TEST(DecodedHMACSecretDeathTest, NonHexIsAnInternalFault) {
  SecurityConfig s;
  s.HMACSecret = "zz";
  EXPECT_DEATH(DecodedHMACSecret(s), "config: SecurityConfig.HMACSecret not hex: invalid byte");
  s.HMACSecretNext = "zz";
  EXPECT_DEATH(DecodedHMACSecretNext(s), "config: SecurityConfig.HMACSecretNext not hex: invalid byte");
}

}  // namespace
}  // namespace ombrix::config
