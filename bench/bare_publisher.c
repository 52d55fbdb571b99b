/* The floor of live output (bench/live_output.sh), in C against the plain
 * client library with nothing of ours: publishes BYTES zero bytes in
 * messages of CHUNK bytes on SUBJECT, as fast as the library takes them,
 * while a second connection subscribed to SUBJECT counts what arrives.
 * Prints the bytes received, the messages lost (a slow consumer) and the
 * throughput from the first publish to the last message received.
 *
 *   bare_publisher URL SUBJECT BYTES CHUNK */
#include <nats/nats.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile int64_t g_received;
static volatile int64_t g_messages;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void Count(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure) {
  (void)nc;
  (void)sub;
  (void)closure;
  g_received += natsMsg_GetDataLength(msg);
  g_messages++;
  natsMsg_Destroy(msg);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: bare_publisher URL SUBJECT BYTES CHUNK\n");
    return 2;
  }
  const int64_t total = atoll(argv[3]);
  const int chunk = atoi(argv[4]);
  natsConnection *pub = NULL, *recv = NULL;
  natsSubscription* sub = NULL;
  if (natsConnection_ConnectTo(&pub, argv[1]) != NATS_OK || natsConnection_ConnectTo(&recv, argv[1]) != NATS_OK) {
    fprintf(stderr, "bare_publisher: connect failed\n");
    return 1;
  }
  if (natsConnection_Subscribe(&sub, recv, argv[2], Count, NULL) != NATS_OK ||
      natsSubscription_SetPendingLimits(sub, -1, -1) != NATS_OK || natsConnection_Flush(recv) != NATS_OK) {
    fprintf(stderr, "bare_publisher: subscribe failed\n");
    return 1;
  }
  char* data = calloc(1, (size_t)chunk);
  const int64_t count = (total + chunk - 1) / chunk;
  const double start = Now();
  for (int64_t i = 0; i < count; i++) {
    const int n = (int)(i + 1 < count ? chunk : total - i * chunk);
    if (natsConnection_Publish(pub, argv[2], data, n) != NATS_OK) {
      fprintf(stderr, "bare_publisher: publish failed\n");
      return 1;
    }
  }
  natsConnection_Flush(pub);
  const double deadline = Now() + 60;
  while (g_messages < count && Now() < deadline) nats_Sleep(1);
  const double took = Now() - start;
  int64_t dropped = 0;
  natsSubscription_GetDropped(sub, &dropped);
  printf("bare publisher: %lld bytes in %lld messages of %d, received %lld bytes, dropped %lld, %.3f s, %.1f MiB/s\n",
         (long long)total, (long long)count, chunk, (long long)g_received, (long long)dropped, took,
         (double)g_received / took / 1048576.0);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(pub);
  natsConnection_Destroy(recv);
  free(data);
  nats_Close();
  return 0;
}
