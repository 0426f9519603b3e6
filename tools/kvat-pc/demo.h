// `kvat-pc demo`: a guided walk through the simulated PC for newcomers.
#pragma once

#include <functional>
#include <string_view>

namespace kvatpc {

// Builds a machine in a temporary folder, walks through the steps, printing what each
// one shows, and removes the folder.  0 when every step went as it should.
int runDemo(const std::function<void(std::string_view)>& out);

}  // namespace kvatpc
