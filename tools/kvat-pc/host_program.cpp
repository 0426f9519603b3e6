/*
 * Finds host executables, runs one and reads a mount table for the console. hostProgram searches
 * PATH, then /usr/sbin and /sbin, for an executable and returns its full path; runHost needs such
 * a path as args[0], since posix_spawn does no search of its own. runHost captures standard output
 * and standard error together through one pipe, reading until end of file and then reaping the
 * child. mountedPart scans the table's lines for a source that is the device or one of its
 * numbered partitions.
 */
#include "host_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace kvatpc {

std::string hostProgram(const std::string& name) {
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Appended last, so a program on PATH wins over one of the same name in these folders.
  folders += ":/usr/sbin:/sbin";
  std::istringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int runHost(const std::vector<std::string>& args, std::string& output) {
  int pipe[2];
  // O_CLOEXEC keeps both ends out of the child, which gets the write end only as its copies on
  // descriptors 1 and 2.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe[1]);
  if (started != 0) {
    ::close(pipe[0]);
    return -1;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string mountedPart(const std::string& table, const std::string& device) {
  std::istringstream lines(table);
  std::string source, target, rest;
  while (lines >> source >> target && std::getline(lines, rest)) {
    if (!source.starts_with(device)) continue;
    const std::string tail = source.substr(device.size());
    // A partition's suffix is digits, after an optional 'p': for /dev/sda, /dev/sda1 leaves tail
    // "1"; for /dev/nvme0n1, /dev/nvme0n1p2 leaves "p2".
    const std::size_t digits = tail.starts_with('p') ? 1 : 0;
    if (tail.find_first_not_of("0123456789", digits) == std::string::npos) return source + " on " + target;
  }
  return {};
}

}  // namespace kvatpc
