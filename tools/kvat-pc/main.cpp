// kvat-pc: makes simulated PCs and drives them from a console.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "central_files_command.h"
#include "console.h"
#include "demo.h"
#include "machine_folder.h"

namespace {

constexpr std::string_view kUsage = R"(Usage:
  kvat-pc new DIR [OPTIONS]   make a machine in DIR (which must be new or empty)
  kvat-pc run DIR [SCRIPT]    run console commands on the machine in DIR, from SCRIPT
                              or standard input ("-")
  kvat-pc demo                a guided walk through a machine in a temporary folder
  kvat-pc help                this text

Options of new:
  --hostname=NAME      host name (pc1)
  --size=SIZE          size of the boot disk hda (128M)
  --second=SIZE        size of its second partition hda2 (a quarter of the disk)
  --second-mount=DIR   where hda2 is mounted at boot (/boot)
  --disk=NAME[:SIZE]   a further blank disk: hdb..hdt (IDE) or sda.. (SCSI); 64M
  --floppy             a diskette drive fd0 with an ext2 1.44 MB diskette
  --usb=NAME[:SIZE]    a USB stick NAME on a UHCI host; 64M
  --usb-later=NAME[:SIZE]
                       the same, out of its port until the console plugs it
  --line=TEXT          a further line for the description, as it stands
SIZE is sectors, or bytes with a K, M, G or T suffix.  DIR gets machine.conf (the
description; edit it to change the machine), the sparse disk images, and "host",
the host folder the machine sees read only at /host.  hda holds an MBR, the root
file system on hda1 and a second file system on hda2 (ext2, 4096-byte blocks).

run: the machine is off at first.  "boot" powers it on; any command that needs it
running boots it first.  Each command line is shown after "kvat-pc> " unless you
type at a terminal.  A command that fails prints the error and the console goes on.
At the end the machine is powered off.  The exit status is 0, or 1 when the machine
failed (a kernel panic, or a fault the simulated kernel reported: the transcript
says which) or could not be started; 2 for a wrong command line.

)";

void show(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "kvat-pc: %s\n(see \"kvat-pc help\")\n", message.c_str());
  return 2;
}

// "NAME[:SIZE]"
template <class T>
T namedSize(const std::string& value) {
  T item;
  const std::size_t colon = value.find(':');
  item.name = value.substr(0, colon);
  if (colon != std::string::npos) item.size = value.substr(colon + 1);
  return item;
}

int commandNew(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("new: which folder?");
  kvatpc::NewMachineOptions options;
  std::string folder;
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    const bool hasValue = eq != std::string::npos && !value.empty();
    if (!arg.starts_with("--")) {
      if (!folder.empty()) return usageError("new: one folder only");
      folder = arg;
    } else if (key == "--floppy" && eq == std::string::npos) {
      options.floppy = true;
    } else if (!hasValue) {
      return usageError("new: " + arg + ": unknown option or missing value");
    } else if (key == "--hostname") {
      options.hostname = value;
    } else if (key == "--size") {
      options.hdaSize = value;
    } else if (key == "--second") {
      options.secondSize = value;
    } else if (key == "--second-mount") {
      options.secondMount = value;
    } else if (key == "--disk") {
      options.disks.push_back(namedSize<kvatpc::ExtraDisk>(value));
    } else if (key == "--usb" || key == "--usb-later") {
      options.usb.push_back(namedSize<kvatpc::UsbStick>(value));
      options.usb.back().plugged = key == "--usb";
    } else if (key == "--line") {
      options.extraLines.push_back(value);
    } else {
      return usageError("new: " + arg + ": unknown option");
    }
  }
  if (folder.empty()) return usageError("new: which folder?");
  try {
    kvatpc::createMachine(folder, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvat-pc: new: %s\n", e.what());
    return 1;
  }
  std::printf("Made machine %s in %s.\n", options.hostname.c_str(), folder.c_str());
  return 0;
}

int commandRun(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return usageError("run: DIR [SCRIPT]");
  sim::PcConfig config;
  try {
    config = kvatpc::loadMachine(args[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvat-pc: run: %s\n", e.what());
    return 1;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  bool terminal = false;
  if (args.size() == 2 && args[1] != "-") {
    file.open(args[1]);
    if (!file) {
      std::fprintf(stderr, "kvat-pc: run: %s: cannot read\n", args[1].c_str());
      return 1;
    }
    in = &file;
  } else {
    terminal = ::isatty(STDIN_FILENO) != 0;
  }

  auto console = std::make_unique<kvatpc::Console>(std::move(config), show);
  if (terminal) {
    show("kvat-pc console; \"help\" lists the commands.\n");
    std::string line;
    while (!console->stopped()) {
      show("kvat-pc> ");
      if (!std::getline(*in, line)) {
        show("\n");
        break;
      }
      console->execute(line);
    }
  } else {
    console->runScript(*in, true);
  }
  if (console->stopped()) {
    // A stopped machine may hold threads that never end: leave without taking it down.
    std::fflush(stdout);
    std::_Exit(1);
  }
  console->shutdown();
  return console->failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(std::string(kUsage).c_str(), stderr);
    return 2;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "help" || command == "--help" || command == "-h") {
    show(kUsage);
    show(std::string("Files of the central administration for a machine:") + kvatpc::kCentralFilesUsage + "\n");
    show(kvatpc::commandHelp());
    return 0;
  }
  if (command == "new") return commandNew(rest);
  if (command == "run") return commandRun(rest);
  if (command == "user-file") return kvatpc::commandUserFile(rest);
  if (command == "update-file") return kvatpc::commandUpdateFile(rest);
  if (command == "demo") {
    if (!rest.empty()) return usageError("demo takes no arguments");
    try {
      return kvatpc::runDemo(show);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kvat-pc: demo: %s\n", e.what());
      return 1;
    }
  }
  return usageError(command + ": unknown command");
}
