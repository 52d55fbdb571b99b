// upsertStream, for the stream provisioning and its tests (includes nats.c).
#pragma once

#include "nats/client.h"
#include "nats/streams.h"

namespace ombrix::nats {

// Asks for the stream's information; creates it when the stream does not
// exist ("add: %w"), updates it to def otherwise ("update: %w"); any other
// failure of the information request is "info: %w".
Error upsertStream(jsCtx* js, const StreamDef& def);

// nats.c's text for a failed JetStream request, with the API error code when
// the server gave one: "<text> (jetstream error <code>)".
Error JetStreamError(natsStatus s, jsErrCode code);

}  // namespace ombrix::nats
