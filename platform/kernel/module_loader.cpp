// The module loader: insmod and rmmod of modules built as shared objects, their
// parameters and reference counts, and what is known of their code after they go.
//
// Each load maps a private copy of the object file, so every load starts with fresh
// globals.  A module is never unmapped: after it is gone its address ranges stay
// known, so that a call through a pointer into it is caught (sim::check_call) instead
// of running stale code, and what it left behind is reported.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <sstream>

#include "kernel/module.h"
#include "kernel/printk.h"
#include "platform/kernel/core.h"

struct sim_module {
  enum State { Loading, Live, Going, Gone };
  std::string name;
  void* handle = nullptr;
  module* mod = nullptr;
  initcall_t init = nullptr;
  exitcall_t exit = nullptr;
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> image;  // mapped segments
  std::vector<std::pair<std::string, int*>> params;
  std::atomic<int> state{Loading};
};

namespace kcore {
namespace {

struct Modules {
  std::shared_mutex m;  // guards `list`
  std::vector<sim_module*> list;  // the modules of this boot, loaded or gone
  std::vector<std::unique_ptr<sim_module>> records;  // every record ever: pointers stay valid
  std::atomic<int> count{0};
  std::atomic<int> gone{0};
  std::mutex load_m;  // one load or unload at a time
  std::mutex dir_m;
  std::string dir = KVAT_MODULE_DIR;
  // Parameters registered by the constructors of an object being mapped.
  std::mutex param_m;
  bool collecting = false;
  std::vector<std::tuple<module*, std::string, int*>> pending;
  std::atomic<unsigned> copies{0};
};
Modules& modules() {
  static Modules m;
  return m;
}

struct GoneHooks {
  std::mutex m;
  std::vector<std::function<void(const sim_module*)>> fns;
};
GoneHooks& gone_hooks() {
  static GoneHooks h;
  return h;
}

std::string hex(std::uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, v);
  return buf;
}

std::string demangled(const char* sym) {
  int status = 0;
  char* d = abi::__cxa_demangle(sym, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : sym;
  std::free(d);
  return out;
}

sim_module* find_loaded(std::string_view name) {
  for (sim_module* m : modules().list)
    if (m->name == name && m->state.load() != sim_module::Gone) return m;
  return nullptr;
}

void mark_gone(sim_module* m) {
  m->state = sim_module::Gone;
  modules().gone.fetch_add(1);
}

// A private copy of the object file, so that the dynamic loader maps it afresh.  It
// goes next to the original (where code may be mapped), else to the temporary folder.
std::string private_copy(const std::string& path, const std::string& stem) {
  namespace fs = std::filesystem;
  std::string unique = "." + stem + "." + std::to_string(getpid()) + "." +
                       std::to_string(modules().copies.fetch_add(1)) + ".XXXXXX";
  std::error_code ec;
  for (fs::path dir : {fs::path(path).parent_path(), fs::temp_directory_path(ec)}) {
    std::string tmpl = (dir / unique).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) continue;
    close(fd);
    if (fs::copy_file(path, tmpl, fs::copy_options::overwrite_existing, ec)) return tmpl;
    unlink(tmpl.c_str());
  }
  return {};
}

struct Segments {
  std::uintptr_t bias;
  const char* name;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>>* out;
};

int collect_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto* s = static_cast<Segments*>(data);
  if (info->dlpi_addr != s->bias || !info->dlpi_name || std::strcmp(info->dlpi_name, s->name) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    s->out->emplace_back(start, start + ph.p_memsz);
  }
  return 1;
}

// Parameter names match with '-' and '_' taken as equal, as in the kernel.
bool param_name_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '-' ? '_' : a[i], y = b[i] == '-' ? '_' : b[i];
    if (x != y) return false;
  }
  return true;
}

int apply_params(sim_module* m, std::string_view params) {
  std::istringstream in{std::string(params)};
  std::string tok;
  while (in >> tok) {
    std::size_t eq = tok.find('=');
    std::string key = tok.substr(0, eq);
    int* target = nullptr;
    for (auto& [name, value] : m->params)
      if (param_name_eq(name, key)) target = value;
    if (!target) {
      printk("%s: Unknown parameter `%s'\n", m->name.c_str(), key.c_str());
      return -ENOENT;
    }
    std::string val = eq == std::string::npos ? std::string() : tok.substr(eq + 1);
    char* end = nullptr;
    errno = 0;
    long v = val.empty() ? 0 : std::strtol(val.c_str(), &end, 0);
    if (val.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      printk("%s: `%s' invalid for parameter `%s'\n", m->name.c_str(), val.c_str(), key.c_str());
      return -EINVAL;
    }
    *target = static_cast<int>(v);
  }
  return 0;
}

}  // namespace

const sim_module* module_at(const void* addr) {
  Modules& ms = modules();
  if (ms.count.load(std::memory_order_acquire) == 0 || !addr) return nullptr;
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::shared_lock lk(ms.m);
  for (sim_module* m : ms.list)
    for (const auto& [start, end] : m->image)
      if (a >= start && a < end) return m;
  return nullptr;
}

bool module_contains(const sim_module* m, const void* addr) {
  if (!m || !addr) return false;
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  for (const auto& [start, end] : m->image)
    if (a >= start && a < end) return true;
  return false;
}

std::string module_name(const sim_module* m) { return m ? m->name : "kernel"; }

std::string describe_address(const void* addr) {
  if (!addr) return "NULL";
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::string where;
  Dl_info info{};
  bool known = dladdr(addr, &info) != 0;
  if (const sim_module* m = module_at(addr)) {
    where = m->name + "+" + hex(a - m->bias);
  } else if (known && info.dli_fname) {
    const char* base = std::strrchr(info.dli_fname, '/');
    where = std::string(base ? base + 1 : info.dli_fname) + "+" +
            hex(a - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  } else {
    return hex(a);
  }
  if (known && info.dli_sname && info.dli_saddr)
    where += " (" + demangled(info.dli_sname) + "+" + hex(a - reinterpret_cast<std::uintptr_t>(info.dli_saddr)) + ")";
  return where;
}

void on_module_gone(std::function<void(const sim_module*)> fn) {
  GoneHooks& h = gone_hooks();
  std::lock_guard lk(h.m);
  h.fns.push_back(std::move(fn));
}

void run_module_gone_checks(const sim_module* m) {
  std::vector<std::function<void(const sim_module*)>> fns;
  {
    GoneHooks& h = gone_hooks();
    std::lock_guard lk(h.m);
    fns = h.fns;
  }
  for (auto& fn : fns) fn(m);  // kernel threads first: they may still free memory
  report_module_tasklets(m);
  report_module_leaks(m);
}

void modules_release() {
  Modules& ms = modules();
  std::unique_lock lk(ms.m);
  ms.list.clear();
  ms.count = 0;
  ms.gone = 0;
}

}  // namespace kcore

// ---------------------------------------------------------------------------------
// Kernel side

void __register_module_param(struct module* owner, const char* name, int* value) {
  kcore::Modules& ms = kcore::modules();
  std::lock_guard lk(ms.param_m);
  // Outside a load (a module linked into a test program) the parameter simply keeps
  // its initial value.
  if (ms.collecting) ms.pending.emplace_back(owner, name, value);
}

void __module_get(struct module* mod) {
  if (mod) mod->refcount.fetch_add(1);
}

int try_module_get(struct module* mod) {
  if (!mod) return 1;
  if (mod->sim) {
    int s = mod->sim->state.load();
    if (s == sim_module::Going || s == sim_module::Gone) return 0;
  }
  mod->refcount.fetch_add(1);
  return 1;
}

void module_put(struct module* mod) {
  if (!mod) return;
  if (mod->refcount.fetch_sub(1) <= 0) {
    mod->refcount.fetch_add(1);
    kcore::report("module", std::string(mod->name ? mod->name : "?") + ": module_put without a reference, from " +
                                kcore::describe_address(__builtin_return_address(0)));
  }
}

int module_refcount(struct module* mod) { return mod ? mod->refcount.load() : 0; }

// ---------------------------------------------------------------------------------
// Harness side

namespace sim {

// A 2.4 kernel loads the module built for it, which the build puts into the folder
// "2.4" of the module directory; a module built only once serves both kernels.
static std::string module_path(const std::string& dir, std::string_view name) {
  const std::string file = std::string(name) + ".ko";
  if (kernel_version() == KernelVersion::Linux24) {
    std::string path24 = dir + "/2.4/" + file;
    if (access(path24.c_str(), R_OK) == 0) return path24;
  }
  return dir + "/" + file;
}

bool is_module_name(std::string_view name) {
  return !name.empty() && name.size() <= 55 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

bool module_available(std::string_view name) {
  if (!is_module_name(name)) return false;
  kcore::Modules& ms = kcore::modules();
  std::lock_guard lk(ms.dir_m);
  return access(module_path(ms.dir, name).c_str(), R_OK) == 0;
}

int insmod(std::string_view name, std::string_view params) {
  // Only a module of the module directory, by its name: a path (or "..") would load
  // any file of the host into the process.
  if (!is_module_name(name)) return -EINVAL;
  kcore::Modules& ms = kcore::modules();
  std::unique_lock load(ms.load_m);
  std::string path, modname(name);
  {
    std::lock_guard lk(ms.dir_m);
    path = module_path(ms.dir, name);
  }
  {
    std::shared_lock lk(ms.m);
    if (kcore::find_loaded(modname)) return -EEXIST;
  }
  if (access(path.c_str(), R_OK) != 0) return -ENOENT;
  std::string copy = kcore::private_copy(path, modname);
  if (copy.empty()) return -ENOMEM;

  {
    std::lock_guard lk(ms.param_m);
    ms.collecting = true;
    ms.pending.clear();
  }
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::vector<std::tuple<module*, std::string, int*>> registered;
  {
    std::lock_guard lk(ms.param_m);
    ms.collecting = false;
    registered.swap(ms.pending);
  }
  unlink(copy.c_str());  // the mapping stays; the name is not needed again
  if (!handle) {
    std::fprintf(stderr, "kvat-sim: insmod %s: %s\n", path.c_str(), dlerror());
    return -ENOEXEC;
  }

  auto rec = std::make_unique<sim_module>();
  sim_module* m = rec.get();
  m->name = modname;
  m->handle = handle;
  m->mod = static_cast<module*>(dlsym(handle, "__this_module"));
  auto* initp = static_cast<initcall_t*>(dlsym(handle, "__module_initcall"));
  auto* exitp = static_cast<exitcall_t*>(dlsym(handle, "__module_exitcall"));
  m->init = initp ? *initp : nullptr;
  m->exit = exitp ? *exitp : nullptr;
  link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm) {
    m->bias = lm->l_addr;
    kcore::Segments segs{lm->l_addr, lm->l_name, &m->image};
    dl_iterate_phdr(kcore::collect_segments, &segs);
  }
  for (auto& [owner, pname, value] : registered)
    if (owner == m->mod) m->params.emplace_back(pname, value);
  {
    std::unique_lock lk(ms.m);
    ms.list.push_back(m);
    ms.records.push_back(std::move(rec));
    ms.count.store(static_cast<int>(ms.list.size()), std::memory_order_release);
  }
  if (!m->mod || !m->init) {
    kcore::mark_gone(m);
    std::fprintf(stderr, "kvat-sim: insmod %s: no module record or init function\n", path.c_str());
    return -ENOEXEC;
  }
  m->mod->sim = m;
  m->mod->refcount.store(0);
  if (int err = kcore::apply_params(m, params)) {
    kcore::mark_gone(m);
    return err;
  }

  // The loader holds a reference while init runs.
  m->mod->refcount.fetch_add(1);
  int ret;
  try {
    ret = m->init();
  } catch (...) {
    m->mod->refcount.fetch_sub(1);
    kcore::mark_gone(m);
    throw;
  }
  m->mod->refcount.fetch_sub(1);
  if (ret > 0 && sim::kernel_version() == sim::KernelVersion::Linux24) ret = -EBUSY;
  if (ret < 0) {
    // A failed init gets no exit call; whatever it left behind stays behind.
    kcore::mark_gone(m);
    kcore::run_module_gone_checks(m);
    return ret;
  }
  m->state = sim_module::Live;
  return ret;  // on 2.6 a positive result loads the module all the same
}

int rmmod(std::string_view name, bool force) {
  kcore::Modules& ms = kcore::modules();
  std::unique_lock load(ms.load_m);
  sim_module* m;
  {
    std::shared_lock lk(ms.m);
    m = kcore::find_loaded(name);
  }
  if (!m || m->state.load() != sim_module::Live) return -ENOENT;
  if (!force && m->mod->refcount.load() > 0) {
    return sim::kernel_version() == sim::KernelVersion::Linux24 ? -EBUSY : -EWOULDBLOCK;
  }
  if (!force && !m->exit) return -EBUSY;
  m->state = sim_module::Going;
  if (m->exit) {
    try {
      m->exit();
    } catch (...) {
      kcore::mark_gone(m);
      throw;
    }
  }
  kcore::mark_gone(m);
  kcore::run_module_gone_checks(m);
  return 0;
}

bool module_loaded(std::string_view name) {
  kcore::Modules& ms = kcore::modules();
  std::shared_lock lk(ms.m);
  sim_module* m = kcore::find_loaded(name);
  return m && m->state.load() == sim_module::Live;
}

void set_module_dir(std::string_view dir) {
  kcore::Modules& ms = kcore::modules();
  std::lock_guard lk(ms.dir_m);
  ms.dir = dir;
}

void* module_symbol(std::string_view name, const char* symbol) {
  kcore::Modules& ms = kcore::modules();
  std::shared_lock lk(ms.m);
  sim_module* m = kcore::find_loaded(name);
  return m ? dlsym(m->handle, symbol) : nullptr;
}

bool check_call(const void* fn, const char* what) {
  kcore::Modules& ms = kcore::modules();
  if (ms.gone.load(std::memory_order_acquire) == 0 || !fn) return true;
  const sim_module* m = kcore::module_at(fn);
  if (!m || m->state.load() != sim_module::Gone) return true;
  kcore::report("unloaded-call", std::string(what) + ": call to " + kcore::describe_address(fn) + " in module " +
                                     m->name + ", which is no longer loaded");
  return false;
}

}  // namespace sim
