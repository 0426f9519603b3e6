// Identifiers shared by the module, the administration library and the pre-boot
// loader: hard-disk encryption states, algorithm ids, installation types and the
// direction of a cipher call.  The numeric values are stored on disk and handed over
// in low memory, so they never change.  Nothing beyond the compiler.
#pragma once

// Encryption state of a hard disk, as `hd_encryption_status` of the product table
// records it.  The loader carries out the requests at the next boot; the background
// states convert the disk while the system runs.
enum kelvatra_hd_encryption_status {
  KELVATRA_HD_PLAIN = 0,
  KELVATRA_HD_ENCRYPTION_REQUESTED = 1,
  KELVATRA_HD_DECRYPTION_REQUESTED = 2,
  KELVATRA_HD_CRYPTED = 3,
  KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED = 4,
  KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED = 5,
  KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS = 6,
  KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS = 7,
};

// Sector cipher of a disk class.  The module encrypts with EXT_DES, AES_128 and
// AES_256 only; the other ids exist in the loader's numbering.
enum kelvatra_algo_id {
  KELVATRA_ALGO_ID_NONE = 0,
  KELVATRA_ALGO_ID_EXT_DES = 1,
  KELVATRA_ALGO_ID_3_DES_2_KEYS = 2,
  KELVATRA_ALGO_ID_3_DES_3_KEYS = 3,
  KELVATRA_ALGO_ID_SCA = 4,
  KELVATRA_ALGO_ID_AES_128 = 5,
  KELVATRA_ALGO_ID_AES_256 = 6,
};

// Who administers the installation: a single local user or the central
// administration (the loader also knows the expert and installer types).
enum kelvatra_installation_type {
  KELVATRA_INSTALLATION_TYPE_LOCAL = 0,
  KELVATRA_INSTALLATION_TYPE_ADMIN = 1,
  KELVATRA_INSTALLATION_TYPE_EXPERT = 2,
  KELVATRA_INSTALLATION_TYPE_INSTALLER = 3,
};

// The edition an installation, a driver or a user file belongs to: the token (hardware)
// edition or the software edition.
enum kelvatra_product_type {
  KELVATRA_PRODUCT_TYPE_HARDWARE = 0,
  KELVATRA_PRODUCT_TYPE_SOFTWARE = 1,
};

// Direction of a cipher call: the sector ciphers take it as their mode argument, the
// library's block modes as bit 0 of their flags.
enum kvat_crypt_direction {
  KVAT_CRYPT_ENCRYPT = 0,
  KVAT_CRYPT_DECRYPT = 1,
};
