// Where the block layer meets the simulated kernel's reports, ledger, fault injection
// and boot cycle.
#include "platform/kernel/block_internal.h"
#include "platform/kernel/core.h"

namespace sim::blk {

void report(const char* kind, const std::string& text) { kcore::report(kind, text); }

bool bio_alloc_should_fail(gfp_t gfp, const void* caller) {
  return kcore::inject_failure(sim::AllocKind::Bio, "bio", kcore::owner_for(caller), (gfp & __GFP_WAIT) != 0);
}

void ledger_add_bio(const void* bio, std::size_t size, const void* caller) {
  kcore::LedgerEntry entry;
  entry.kind = sim::AllocKind::Bio;
  entry.size = size;
  entry.owner = kcore::owner_for(caller);
  entry.caller = caller;
  entry.site = "bio";
  entry.release = [](void* memory, const void*) { ::operator delete(memory); };
  kcore::ledger_add(bio, std::move(entry));
}

void ledger_remove_bio(const void* bio) { kcore::ledger_remove(bio, sim::AllocKind::Bio); }

void forget_all() {
  forget_bios();
  forget_bdevs();
  forget_disks();
}

namespace {
// Every piece's state starts afresh with each boot; what a test left behind goes with
// the ledger at shutdown.
const bool hooked = [] {
  kcore::on_shutdown(forget_all);
  return true;
}();
}  // namespace

}  // namespace sim::blk
