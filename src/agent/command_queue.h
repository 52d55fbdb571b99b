// Where checked commands wait for a run slot, run, and can be cancelled.
//
// The queue has Slots run slots and Places waiting places. A command
// reserves a place before it is checked (Reserve) and is submitted once
// checked (Submit); a reservation dropped without Submit frees its place.
// With Places 0 there is no waiting place of the queue's own: Reserve
// waits until a slot is free, so further commands wait undelivered in the
// transport, as they always did. With Places above 0 Reserve never waits:
// when every slot and place is taken it refuses (kBusy), so whoever
// delivers commands is never held up and nothing is queued without bound.
//
// Submitted commands run in submission order, each on a worker thread of
// the queue (one per slot), with a context that ends when the command is
// cancelled or the queue's base context ends. One slot and no places is
// the serial case: no workers, Submit runs the command on the calling
// thread and returns when it is done.
//
// Cancel finds the commands of a message id: one still waiting leaves the
// queue at once (its `cancelled` function answers it, on the caller's
// thread); a running one has its context ended and records who cancelled
// it (Running::cancelledBy). Stop refuses further commands, wakes a waiting
// Reserve, and hands back the commands still waiting, unrun.
//
// All operations may be called from any thread. The destructor stops the
// queue and joins the workers, which first finish the commands they run.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"

namespace ombrix::agent {

// "agent: busy": every run slot and waiting place is taken.
const Error& ErrQueueFull();
// "agent: no running or queued command with this message id".
const Error& ErrNoSuchCommand();

class CommandQueue;

// A submitted command as it runs.
class Running {
 public:
  // Ends when the command is cancelled or the queue's base context ends.
  const Context& ctx() const { return ctx_; }
  // The principal whose cancel ended the command; empty when none did.
  std::string cancelledBy() const;
  // The command has ended and is about to be answered: from now on a
  // cancel finds no command of its id. Returns cancelledBy().
  std::string Ended();

 private:
  friend class CommandQueue;
  Running(CommandQueue* q, void* entry, Context ctx) : q_(q), entry_(entry), ctx_(std::move(ctx)) {}
  CommandQueue* q_;
  void* entry_;  // the queue's Entry
  Context ctx_;
};

struct CommandJob {
  std::string message_id;
  std::string principal;                                 // who sent it: who may cancel it
  std::function<void(Running&)> run;                     // runs the command and answers it
  std::function<void(const std::string& by)> cancelled;  // answers it when cancelled before it ran
};

class CommandQueue {
 public:
  // slots: at least 1.
  CommandQueue(size_t slots, size_t places, Context base);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // A place held for one command until it is submitted or dropped.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : q_(std::exchange(other.q_, nullptr)) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();

   private:
    friend class CommandQueue;
    explicit Reservation(CommandQueue* q) : q_(q) {}
    CommandQueue* q_;
  };

  enum class Refusal { kBusy, kStopped };
  // A place, or why there is none.
  std::variant<Reservation, Refusal> Reserve() EXCLUDES(mu_);

  // Queues job on its reservation; false (job dropped, unrun) once stopped.
  bool Submit(Reservation r, CommandJob job) EXCLUDES(mu_);

  // The principal of a waiting or running command of this id, else ErrNoSuchCommand.
  Result<std::string> Principal(const std::string& message_id) EXCLUDES(mu_);

  // Cancels the commands of this id on behalf of principal `by`; false
  // when there is none.
  bool Cancel(const std::string& message_id, const std::string& by) EXCLUDES(mu_);

  // Refuses further commands and returns those still waiting, unrun.
  std::vector<CommandJob> Stop() EXCLUDES(mu_);

  // Whether Submit runs commands on the calling thread.
  bool serial() const { return workers_.empty(); }

 private:
  friend class Running;
  struct Entry {
    CommandJob job;
    bool running = false;
    bool ended = false;  // being answered: no longer cancellable
    CancelFunc cancel;  // while running
    std::string cancelled_by;
  };

  void release() EXCLUDES(mu_);
  void work() EXCLUDES(mu_);
  void runEntry(std::list<Entry>::iterator it) EXCLUDES(mu_);
  bool hasRoom() const REQUIRES(mu_);

  const size_t slots_;
  const size_t places_;
  const Context base_;
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  size_t reserved_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  std::list<Entry> entries_ GUARDED_BY(mu_);            // waiting and running
  std::list<std::list<Entry>::iterator> waiting_ GUARDED_BY(mu_);  // in submission order
  std::vector<std::thread> workers_;
};

}  // namespace ombrix::agent
