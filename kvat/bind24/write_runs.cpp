// The run machine of a cut write.
#include "kvat/bind24/write_runs.h"

namespace {

// kStart holds only before sector 0. Every other state is the kind of the run that is open, which
// began at `begin`.
enum RunState { kStart, kNormal, kRedirect, kIgnore };

// Whether sector i is the next recorded one of its list; advances past it when it is.
bool takes(const u8* list, u8 number, unsigned* position, unsigned i) {
  // The list is ascending, so only the entry at *position can match i. Once all `number` entries
  // are taken, nothing more matches.
  if (*position >= number || list[*position] != i) return false;
  ++*position;
  return true;
}

struct Cutter {
  struct kvat_write_run* runs;
  int count = 0;

  // Each call closes a run that does not overlap an earlier one, so at most `sectors` runs (at
  // most 8) are written. A run that is not redirected gets target 0.
  void add(unsigned begin, unsigned end, bool redirected, u32 target) {
    runs[count++] = {static_cast<u8>(begin), static_cast<u8>(end), static_cast<u8>(redirected),
                     redirected ? target : 0};
  }
};

}  // namespace

int kv_cutWrite(const struct kvat_extra_handling* extra, unsigned sectors,
                struct kvat_write_run runs[KVAT_BH_MAX_SECTORS], int* ends_dropped) {
  if (sectors > KVAT_BH_MAX_SECTORS) sectors = KVAT_BH_MAX_SECTORS;
  const u8 redirects = extra->redirect_number < KVAT_BH_MAX_SECTORS ? extra->redirect_number : KVAT_BH_MAX_SECTORS;
  const u8 ignores = extra->ignore_number < KVAT_BH_MAX_SECTORS ? extra->ignore_number : KVAT_BH_MAX_SECTORS;
  Cutter cut{runs};
  RunState state = kStart;
  unsigned begin = 0;
  unsigned redirect_at = 0;
  unsigned ignore_at = 0;
  u32 target = 0;

  for (unsigned i = 0; i < sectors; ++i) {
    // This is read before takes() advances redirect_at, so redirect_to[redirect_index] is the
    // target recorded for sector i.
    const unsigned redirect_index = redirect_at;
    switch (state) {
      case kStart:
        begin = i;
        if (takes(extra->ignore, ignores, &ignore_at, i)) {
          state = kIgnore;
        } else if (takes(extra->redirect, redirects, &redirect_at, i)) {
          state = kRedirect;
          target = extra->redirect_to[redirect_index];
        } else {
          state = kNormal;
        }
        break;
      case kNormal:
        if (takes(extra->redirect, redirects, &redirect_at, i)) {
          cut.add(begin, i - 1, false, 0);
          state = kRedirect;
          begin = i;
          target = extra->redirect_to[redirect_index];
        } else if (takes(extra->ignore, ignores, &ignore_at, i)) {
          cut.add(begin, i - 1, false, 0);
          state = kIgnore;
          begin = i;
        }
        break;
      case kRedirect:
        if (takes(extra->redirect, redirects, &redirect_at, i)) {
          // A redirect run grows only while its targets follow each other.
          if (extra->redirect_to[redirect_index] != target + (i - begin)) {
            // Example: a run opened at sector 2 with target 100 goes on at sector 3 with target
            // 101. A target of 200 at sector 4 closes [2, 3] at 100 and opens a run at 4 with
            // target 200.
            cut.add(begin, i - 1, true, target);
            begin = i;
            target = extra->redirect_to[redirect_index];
          }
        } else if (takes(extra->ignore, ignores, &ignore_at, i)) {
          cut.add(begin, i - 1, true, target);
          state = kIgnore;
          begin = i;
        } else {
          cut.add(begin, i - 1, true, target);
          state = kNormal;
          begin = i;
        }
        break;
      // A dropped run is never added: leaving it only moves `begin`.
      case kIgnore:
        if (takes(extra->redirect, redirects, &redirect_at, i)) {
          state = kRedirect;
          begin = i;
          target = extra->redirect_to[redirect_index];
        } else if (!takes(extra->ignore, ignores, &ignore_at, i)) {
          state = kNormal;
          begin = i;
        }
        break;
    }
  }
  *ends_dropped = state == kStart || state == kIgnore;
  // Example: 8 sectors with ignore {6, 7} end in kIgnore, so the runs hold only [0, 5]. With 0
  // sectors the state stays kStart, no run is added and *ends_dropped is set.
  if (!*ends_dropped) cut.add(begin, sectors - 1, state == kRedirect, target);
  return cut.count;
}
