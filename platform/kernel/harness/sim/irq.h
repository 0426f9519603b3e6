// Interrupt lines for simulated hardware: a controller raises its interrupt with a
// handler, which the simulated kernel runs in hard-interrupt context on the line's own
// thread (inline, in order, in the deterministic schedule; after random delays and in
// random order across lines in the stress schedule).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sim {

class InterruptLine {
 public:
  explicit InterruptLine(std::string name);
  ~InterruptLine();  // runs what is still pending, then stops the thread
  InterruptLine(const InterruptLine&) = delete;
  InterruptLine& operator=(const InterruptLine&) = delete;

  void raise(std::function<void()> handler);
  // Waits until every raised handler has run.
  void drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
