/* The bare references the side-by-side comparison sets the daemon against,
 * written in C against the plain client library, with nothing of ours:
 *
 *   bare_responder URL SUBJECT echo    answers each request with its own bytes
 *   bare_responder URL SUBJECT spawn   starts /bin/true with standard output and
 *                                      error on pipes, reads both to their end,
 *                                      reaps it and answers with its exit status
 *   bare_responder URL SUBJECT idle    subscribes and does nothing: the resident
 *                                      memory of a bare client
 *
 * Requests are delivered on the library's own thread per subscription and
 * answered from it, as a straightforward subscriber would. Publishes go out
 * at once (send-asap), as the daemon's do. Runs until SIGTERM or SIGINT. */
#define _GNU_SOURCE  /* pipe2 */
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void Echo(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure) {
  (void)sub;
  (void)closure;
  natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

static void DrainToEnd(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

static void SpawnTrue(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure) {
  (void)sub;
  (void)closure;
  int out[2];
  int err[2];
  int status = -1;
  if (pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, NULL};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/true", &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    DrainToEnd(out[0]);
    DrainToEnd(err[0]);
    if (rc == 0) waitpid(pid, &status, 0);
  }
  char reply[32];
  const int n = snprintf(reply, sizeof reply, "{\"exit_code\":%d}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  natsConnection_Publish(nc, natsMsg_GetReply(msg), reply, n);
  natsMsg_Destroy(msg);
}

static void Ignore(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure) {
  (void)nc;
  (void)sub;
  (void)closure;
  natsMsg_Destroy(msg);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s URL SUBJECT echo|spawn|idle\n", argv[0]);
    return 2;
  }
  natsMsgHandler handler = NULL;
  if (strcmp(argv[3], "echo") == 0) handler = Echo;
  if (strcmp(argv[3], "spawn") == 0) handler = SpawnTrue;
  if (strcmp(argv[3], "idle") == 0) handler = Ignore;
  if (handler == NULL) {
    fprintf(stderr, "unknown mode %s\n", argv[3]);
    return 2;
  }

  /* Blocked before the library starts its threads, so only sigwait below
   * takes them. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  natsOptions* opts = NULL;
  natsConnection* nc = NULL;
  natsSubscription* sub = NULL;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, argv[1]);
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s == NATS_OK) s = natsConnection_Subscribe(&sub, nc, argv[2], handler, NULL);
  if (s == NATS_OK) s = natsConnection_Flush(nc);
  if (s != NATS_OK) {
    fprintf(stderr, "%s: %s\n", argv[0], natsStatus_GetText(s));
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  nats_Close();
  return 0;
}
