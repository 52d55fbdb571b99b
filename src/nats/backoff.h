// Reconnect back-off: exponential, capped, with random jitter.
//
// reconnectDelay gives the wait before a reconnect pass. Pcg64 is the small
// jitter generator the connection manager owns: a permuted congruential
// generator with 128 bits of state (multiplier and increment of the
// reference 128-bit PCG), whose output is the DXSM ("double xorshift
// multiply") permutation of the state after each step. Not thread-safe: one
// owner at a time.
#pragma once

#include <cstdint>

#include "common/time.h"

namespace ombrix::nats {

class Pcg64 {
 public:
  // The state is seed1 (high half) and seed2 (low half).
  Pcg64(uint64_t seed1, uint64_t seed2) : state_((static_cast<unsigned __int128>(seed1) << 64) | seed2) {}
  uint64_t Next();

 private:
  unsigned __int128 state_;
};

// Attempt n < 1: the base wait b as it is. Otherwise min(b * 2^(n-1), cap),
// then, when rng is given and jitter is not 0, spread uniformly over
// [1 - jitter, 1 + jitter) times that (u from the low 53 bits of one draw),
// truncated to whole nanoseconds and never negative. A cap of 0 makes every
// delay from attempt 1 on 0.
Duration reconnectDelay(int64_t attempt, Duration base, Duration cap, Pcg64* rng, double jitter);

}  // namespace ombrix::nats
