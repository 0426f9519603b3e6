// The 16-byte one-way functions built from the extended DES, and the library's
// pseudo-random generator that runs on them.
#pragma once

#include <array>

// The generator's state; one per process (per thread in the simulated machine).
using kvat_random_state = std::array<unsigned char, 16>;

// output := OWF of input under the system's four built-in keys, which the pre-boot
// loader shares: user files depend on them.  output may be input.
void kvat_owf128(unsigned char output[16], const unsigned char input[16]);

// The same construction under the generator's own four keys; output may be input.
void kvat_owf128Step(unsigned char output[16], const unsigned char input[16]);

// Writes the next 16 generator bytes and advances the state.  Returns 0.
int kvat_randomNextBlock(unsigned char output[16]);

// Fills `length` bytes from fresh generator blocks (each call starts a new block; the
// rest of the last block is discarded).  Nothing for length <= 0.  Returns 0.
int kvat_randomBytes(int length, unsigned char* output);

// The calling process's generator state.
kvat_random_state& kvat_randomState();

// Puts the generator back to its built-in initial state, as at program start.
void kvat_randomReset();
