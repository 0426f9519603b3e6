// Reading the loader's hand-over block, building the key contexts and wiping the keys.
#include "kvat/handover.h"

#include <kernel/io.h>
#include <kernel/printk.h>
#include <kernel/slab.h>

#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/sector_cipher.h"

kvat_generic_data kvat_generic;
_KELVATRA_INFO* kv_info;
void* hd_crypt_parameter;
void* fd_crypt_parameter;
void* rd_crypt_parameter;

// Every key context takes an allocation of the same size, so that one that is freed
// can be wiped whole without knowing which cipher it served.
static constexpr size_t kv_keyContextSize =
    sizeof(aes_context) > sizeof(extended_des_kontext) ? sizeof(aes_context)
                                                       : sizeof(extended_des_kontext);

static u16 kv_readLowWord(unsigned long phys) {
  u16 value;
  memcpy(&value, __va(phys), sizeof(value));
  return value;
}

// The value bytes a record of the two types the driver reads must hold at least.
static u32 kv_minimumValueLength(u16 tag) {
  switch (tag) {
    case KELVATRA_TAG_BASE_INFO:
      return sizeof(_KELVATRA_TLV_BASE_INFO) - sizeof(_TAG_LENGTH_HEADER);
    case KELVATRA_TAG_POLICY_INFORMATION:
      return sizeof(_KELVATRA_TLV_POLICY_INFO) - sizeof(_TAG_LENGTH_HEADER);
    default:
      return 0;
  }
}

// The block comes from outside the kernel, so the walk trusts no length: a record is
// taken only when its header and value lie inside the extent the block declares, and
// the walk ends at the first record that runs past it.  The extent is at most 64 KiB
// beyond a vector that itself lies below 1 MiB + 64 KiB, so it never leaves low
// memory.  Every step advances by at least the 4-byte header.
_TAG_LENGTH_HEADER* kv_getTlvPointer(u16 tag) {
  if (!kv_info) return nullptr;
  u8* block = reinterpret_cast<u8*>(kv_info);
  const u32 extent_end = offsetof(_KELVATRA_INFO, tl_all) + kv_info->tl_all.length;
  const u32 minimum = kv_minimumValueLength(tag);
  u32 pos = offsetof(_KELVATRA_INFO, base_info);
  while (pos + sizeof(_TAG_LENGTH_HEADER) <= extent_end) {
    _TAG_LENGTH_HEADER* record = reinterpret_cast<_TAG_LENGTH_HEADER*>(block + pos);
    const u32 value_end = pos + sizeof(_TAG_LENGTH_HEADER) + record->length;
    if (value_end > extent_end) break;
    if (record->tag == tag && record->length >= minimum) return record;
    pos = value_end;
  }
  return nullptr;
}

_KELVATRA_TLV_BASE_INFO* kv_getBaseInfo(void) {
  return reinterpret_cast<_KELVATRA_TLV_BASE_INFO*>(kv_getTlvPointer(KELVATRA_TAG_BASE_INFO));
}

_KELVATRA_TLV_BASE_INFO* kv_readInitData(void) {
  const unsigned long offset = kv_readLowWord(KVAT_HANDOVER_VECTOR);
  const unsigned long segment = kv_readLowWord(KVAT_HANDOVER_VECTOR + 2);
  _KELVATRA_INFO* block = static_cast<_KELVATRA_INFO*>(__va(segment * 16 + offset));

  if (block->signature[0] != KELVATRA_INFO_SIGNATURE_0 ||
      block->signature[1] != KELVATRA_INFO_SIGNATURE_1) {
    kvat_generic.driver_status |= KVAT_STATUS_MISSING_SIGNATURE;
    return nullptr;
  }
  kv_info = block;

  if (block->tl_all.tag != KELVATRA_TAG_INFO) {
    kvat_generic.driver_status |= KVAT_STATUS_TAG_MISMATCH;
    return nullptr;
  }

  _KELVATRA_TLV_BASE_INFO* base_info = kv_getBaseInfo();
  if (!base_info) {
    kvat_generic.driver_status |= KVAT_STATUS_NO_BASE_INFO;
    return nullptr;
  }

  const u8 hd_algorithm = base_info->hd_algorithm_id;
  if (!kv_sectorCipherOf(hd_algorithm)) {
    kvat_generic.driver_status |= KVAT_STATUS_ALGORITHM_NOT_SUPPORTED;
    kvat_generic.status_argument = hd_algorithm;
    return nullptr;
  }

  _KELVATRA_TLV_POLICY_INFO* policy = reinterpret_cast<_KELVATRA_TLV_POLICY_INFO*>(
      kv_getTlvPointer(KELVATRA_TAG_POLICY_INFORMATION));
  if (!policy) {
    kvat_generic.driver_status |= KVAT_STATUS_NO_POLICY;
    return nullptr;
  }

  kvat_generic_flags& flags = kvat_generic.flags;
  flags.deinstallation_allowed = policy->a.deinstallation_allowed;
  flags.change_diskette_encryption_allowed = policy->a.change_diskette_encryption_allowed;
  flags.diskette_is_encrypted_at_boot_time = policy->a.diskette_is_encrypted_at_boot_time;
  flags.change_removable_media_encryption_allowed =
      policy->a.change_removable_media_encryption_allowed;
  flags.removable_media_is_encrypted_at_boot_time =
      policy->a.removable_media_is_encrypted_at_boot_time;
  flags.trevomi_disabled = policy->a.trevomi_disabled;
  return base_info;
}

// The loader is gone once the system runs, and nothing but the driver reads the block:
// with its keys wiped the base-info record is retagged as well, so that a later load
// (after a forced unload) finds no keys instead of taking the zeros for them.  A block
// with more than one base-info record loses them all, or the next load would take the
// keys of the second.
static void kv_consumeBaseInfo(_KELVATRA_TLV_BASE_INFO* base_info) {
  kv_wipe(base_info->hd_key, sizeof(base_info->hd_key));
  kv_wipe(base_info->fd_key, sizeof(base_info->fd_key));
  kv_wipe(base_info->rd_key, sizeof(base_info->rd_key));
  base_info->tl.tag = KELVATRA_TAG_CONSUMED;
}

void kv_cleanTlvKeyData(_KELVATRA_TLV_BASE_INFO* base_info) {
  if (base_info) kv_consumeBaseInfo(base_info);
  while ((base_info = kv_getBaseInfo()) != nullptr) kv_consumeBaseInfo(base_info);
}

static bool kv_isZeroKey(const u8* key, size_t length) {
  u8 any = 0;
  for (size_t i = 0; i < length; i++) any |= key[i];
  return any == 0;
}

void* kv_prepareCrypt(const u8* key, u8 algorithm_id) {
  const kvat_cipher* cipher = kv_sectorCipherOf(algorithm_id);
  if (!cipher) {
    kvat_generic.status_argument = algorithm_id;
    kvat_generic.driver_status |= KVAT_STATUS_ALGORITHM_NOT_SUPPORTED;
    return nullptr;
  }

  // An all-zero key is a wiped one, never a key the loader handed over: a context
  // built from it would encrypt under a key anyone knows.
  if (kv_isZeroKey(key, cipher->key_bytes)) {
    printk("Kelvatra: the hand-over block holds a wiped key!\n");
    kvat_generic.driver_status |= KVAT_STATUS_NO_BASE_INFO;
    return nullptr;
  }

  void* context = kmalloc(kv_keyContextSize, GFP_KERNEL);
  if (!context) {
    kvat_generic.driver_status |= KVAT_STATUS_NO_MEMORY;
    return nullptr;
  }
  memset(context, 0, kv_keyContextSize);

  cipher->set_key(context, key);
  return context;
}

void kv_freeCryptParameter(void* parameter) {
  if (!parameter) return;
  kv_wipe(parameter, kv_keyContextSize);
  kfree(parameter);
}

// The context of the diskettes or of removable media.  An algorithm this driver does
// not know refuses that class alone and is shown with its records; the status word's
// algorithm bit stays the hard disks', which is how the loader and the library read
// it: set, the driver runs no disk at all.
static void* kv_prepareClassCrypt(const u8* key, u8 algorithm_id) {
  if (!kv_sectorCipherOf(algorithm_id)) return nullptr;
  return kv_prepareCrypt(key, algorithm_id);
}

int kv_setKeyParameter(void** hd_parameter, void** fd_parameter, void** rd_parameter,
                       _KELVATRA_TLV_BASE_INFO* base_info) {
  if (!hd_parameter || !fd_parameter || !rd_parameter || !base_info) return -1;
  int failures = 0;

  *hd_parameter = kv_prepareCrypt(base_info->hd_key, base_info->hd_algorithm_id);
  if (!*hd_parameter) {
    printk("Kelvatra: unsupported HD algorithm!\n");
    failures++;
  }

  // A class without context is refused on its own (its records pass nothing that is
  // meant to be encrypted); the hard disks keep their context whatever happens here,
  // or the encrypted boot disk would be read and written raw.
  *fd_parameter = kv_prepareClassCrypt(base_info->fd_key, base_info->fd_algorithm_id);
  if (!*fd_parameter) {
    printk("Kelvatra: unsupported FD algorithm!\n");
    failures++;
  }

  *rd_parameter = kv_prepareClassCrypt(base_info->rd_key, base_info->rd_algorithm_id);
  if (!*rd_parameter) {
    printk("Kelvatra: unsupported RD algorithm!\n");
    failures++;
  }
  return failures;
}

int kv_setCryptParameter(kvat_device* cdev, u8 algo, void* parameter) {
  cdev->crypt.algorithm_id = algo;
  cdev->crypt.parameter = parameter;
  const kvat_cipher* cipher = kv_sectorCipherOf(algo);
  if (!cipher) return 1;
  cdev->crypt.function = cipher->function;
  return 0;
}
