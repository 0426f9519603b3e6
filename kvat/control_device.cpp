// The control device: registration, the checks and dispatch of its requests, the copies
// across the user boundary, and the requests that only report the driver's state.
//
// The device has no state of its own and the dispatcher takes no lock: requests of
// several processes run side by side, the queries read the device lists under list_lock
// like every other walk of them, and raw accesses to one disk wait for each other
// (device_requests).
#include "abi/sector.h"
#include "kvat/control_device.h"

#include <kernel/module.h>
#include <kernel/sched.h>
#include <kernel/slab.h>
#include <kernel/uaccess.h>

#include "kvat/device.h"
#include "kvat/device_removal.h"
#include "kvat/device_requests.h"
#include "kvat/diskettes.h"
#include "kvat/kelvatra.h"
#include "kvat/startup.h"

static int minor = 233;
module_param(minor, int, 0);
MODULE_PARM_DESC(minor, "minor number of kelvatra character device 'kvat' (major=10)");

// Opening and closing need no state, and all exchanges are ioctls.
const struct file_operations kelvatra_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .ioctl = kv_ioctl,
    .open = nullptr,
    .release = nullptr,
};

struct miscdevice kelvatra_miscdev = {0, "kvat", &kelvatra_fops};

int kv_initDevice(void) {
  kelvatra_miscdev.minor = minor;
  if (misc_register(&kelvatra_miscdev) != 0) {
    kvat_generic.device_minor = 0;
    return 1;
  }
  kvat_generic.device_minor = minor;
  return 0;
}

int kv_releaseDevice(void) {
  if (kvat_generic.device_minor != 0) {
    misc_deregister(&kelvatra_miscdev);
    kvat_generic.device_minor = 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------------
// Open files of the calling process

struct file* cd_getFileStructByFd(int fd) {
  if (fd < 0) return nullptr;
  return fget(static_cast<unsigned int>(fd));
}

struct dentry* kv_getDentryByFd(int fd, struct file** file) {
  *file = cd_getFileStructByFd(fd);
  return *file ? (*file)->f_dentry : nullptr;
}

struct inode* kv_getInodeByFd(int fd, struct file** file) {
  struct dentry* dentry = kv_getDentryByFd(fd, file);
  return dentry ? dentry->d_inode : nullptr;
}

struct super_block* kv_getSbByFd(int fd, struct file** file) {
  struct dentry* dentry = kv_getDentryByFd(fd, file);
  return dentry ? dentry->d_sb : nullptr;
}

static void kv_putFile(struct file* file) {
  if (file) fput(file);
}

// ---------------------------------------------------------------------------------
// Copies of the caller's data area

void* kv_getKernelBuffer(const kvat_ioctl_buffer* buffer) {
  if (buffer->size == 0) return nullptr;
  if (!access_ok(VERIFY_READ, buffer->data, buffer->size)) return nullptr;
  void* copy = kmalloc(buffer->size, GFP_KERNEL);
  if (!copy) return nullptr;
  if (copy_from_user(copy, buffer->data, buffer->size) != 0) {
    kfree(copy);
    return nullptr;
  }
  return copy;
}

int kv_putKernelBuffer(const void* kernel_data, const kvat_ioctl_buffer* buffer) {
  if (buffer->size == 0) return -1;
  if (!access_ok(VERIFY_WRITE, buffer->data, buffer->size)) return -1;
  return copy_to_user(buffer->data, kernel_data, buffer->size) != 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------------
// Queries

static u32 kv_hdStateBit(u8 encryption_status) {
  switch (encryption_status) {
    case KELVATRA_HD_PLAIN:
      return KVAT_STATUS_HD_PLAIN;
    case KELVATRA_HD_ENCRYPTION_REQUESTED:
      return KVAT_STATUS_HD_ENCRYPTION_REQUESTED;
    case KELVATRA_HD_DECRYPTION_REQUESTED:
      return KVAT_STATUS_HD_DECRYPTION_REQUESTED;
    case KELVATRA_HD_CRYPTED:
      return KVAT_STATUS_HD_CRYPTED;
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED:
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS:
      return KVAT_STATUS_HD_BACKGROUND_ENCRYPTION;
    case KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED:
    case KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS:
      return KVAT_STATUS_HD_BACKGROUND_DECRYPTION;
    default:
      return KVAT_STATUS_HD_INVALID;
  }
}

u32 kv_getDriverStatus(void) {
  u32 status = kvat_generic.driver_status;
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  if (list_empty(&kvat_hd_device_head)) status |= KVAT_STATUS_NO_HD_DEVICES;
  kvat_device* cdev;
  list_for_each_entry(cdev, &kvat_hd_device_head, device_list) {
    // USB disks come and go with the removable-media thread; they say nothing of the
    // installation's hard disks.
    if (cdev->type != KVAT_DEV_TYPE_USB_STORAGE) status |= kv_hdStateBit(kv_getEncryptionStatus(cdev));
  }
  list_for_each_entry(cdev, &kvat_fd_device_head, device_list) {
    const kvat_device_flags device_flags = kv_getFlags(cdev);
    if (!device_flags.is_floppy) continue;
    status |= device_flags.is_plain ? KVAT_STATUS_FLOPPY_PLAIN : KVAT_STATUS_FLOPPY_ENCRYPTED;
  }
  spin_unlock_irqrestore(&list_lock, flags);
  if (kv_getGenericFlags().deinstallation_allowed) status |= KVAT_STATUS_DEINSTALLATION_ALLOWED;
  return status;
}

int kv_getDriverInfo(kvat_driver_info* info) {
  info->state = kv_getDriverStatus();
  info->driver_version_low = KVAT_DRIVER_VERSION_LOW;
  info->driver_version_high = KVAT_DRIVER_VERSION_HIGH;
  info->loader_version = kvat_generic.product_release;
  info->product_type = kvat_generic.product_type;
  info->installation_type = kvat_generic.installation_type;
  memcpy(info->installation_id, kvat_generic.installation_id, sizeof(info->installation_id));
  const kvat_generic_flags flags = kv_getGenericFlags();
  info->generic_flags = kv_genericFlagsWord(&flags);
  return 0;
}

u32 kv_getInstallDevice(void) {
  u32 device = 0;
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  kvat_device* cdev;
  list_for_each_entry(cdev, &kvat_hd_device_head, device_list) {
    if (kv_getFlags(cdev).is_installation_disk) {
      device = ((cdev->hd_major & 0xFF) << 8) | (cdev->hd_minor & 0xFF);
      break;
    }
  }
  spin_unlock_irqrestore(&list_lock, flags);
  return device;
}

static unsigned int kv_nodeMajor(const struct inode* inode) { return MAJOR(inode->i_rdev); }
static unsigned int kv_nodeMinor(const struct inode* inode) { return inode->i_rdev & 0xFFFF; }

static int kv_checkNode(const struct inode* inode) {
  if (!inode) return -1;
  // Every diskette node belongs to a drive the driver manages as a whole.
  if (kv_nodeMajor(inode) == 2) return KVAT_DEVICE_MANAGED;
  if (!inode->i_bdev || !inode->i_bdev->bd_disk) return -1;
  if (static_cast<int>(kv_nodeMinor(inode)) != inode->i_bdev->bd_disk->first_minor)
    return KVAT_DEVICE_PARTITION;
  // The record is read with removals held off: a USB disk's may go at any time.
  kv_lockDeviceRemoval();
  kvat_device* cdev = kv_selectHdFd(kv_nodeMajor(inode), kv_nodeMinor(inode));
  const int device_class = !cdev ? KVAT_DEVICE_NOT_MANAGED
                           : kv_getFlags(cdev).is_installation_disk ? KVAT_DEVICE_INSTALLATION_DISK
                                                                     : KVAT_DEVICE_MANAGED;
  kv_unlockDeviceRemoval();
  return device_class;
}

int kv_checkDevice(int fd) {
  struct file* file;
  const int device_class = kv_checkNode(kv_getInodeByFd(fd, &file));
  kv_putFile(file);
  return device_class;
}

static void kv_fillCryptDeviceInfo(kvat_device* cdev, kvat_crypt_device_info* info) {
  const kvat_device_flags device_flags = kv_getFlags(cdev);
  u32 flag_word;
  memcpy(&flag_word, &device_flags, sizeof(flag_word));
  info->flags = flag_word & 0xFF;
  info->type = cdev->type;
  info->hd_major = static_cast<u16>(cdev->hd_major);
  info->hd_minor = static_cast<u16>(cdev->hd_minor);
  info->hd_minor_mask = static_cast<u16>(cdev->hd_minor_mask);
  info->sector_size = static_cast<u32>(cdev->sector_size);
  info->encryption_status = kv_getEncryptionStatus(cdev);
  info->algorithm_id = cdev->crypt.algorithm_id;
  info->is_mounted = kv_isMounted(cdev);
  // Field by field: the IDE and SCSI records hold kernel pointers, and no kernel
  // address may reach the reader of the control device.
  memset(info->private_, 0, sizeof(info->private_));
  switch (cdev->type) {
    case KVAT_DEV_TYPE_USB_STORAGE:
      static_assert(sizeof(cdev->private_.usb) == sizeof(info->private_));
      memcpy(info->private_, &cdev->private_.usb, sizeof(info->private_));
      break;
    case KVAT_DEV_TYPE_IDE:
      info->private_[0] = cdev->private_.ide.valid;
      info->private_[1] = cdev->private_.ide.media_type;
      break;
    case KVAT_DEV_TYPE_SCSI:
      info->private_[0] = cdev->private_.scsi.valid;
      info->private_[1] = cdev->private_.scsi.type;
      break;
    default:
      break;
  }
}

int kv_getCryptDeviceInfo(int fd, kvat_crypt_device_info* info) {
  struct file* file;
  struct inode* inode = kv_getInodeByFd(fd, &file);
  int result = -1;
  if (inode && info) {
    result = kv_checkNode(inode);
    if (result == KVAT_DEVICE_INSTALLATION_DISK || result == KVAT_DEVICE_MANAGED) {
      kv_lockDeviceRemoval();
      kvat_device* cdev = kv_selectHdFd(kv_nodeMajor(inode), kv_nodeMinor(inode));
      if (cdev) {
        kv_fillCryptDeviceInfo(cdev, info);
        result = KVAT_CDI_VALID;
      } else {
        result = KVAT_CDI_NOT_MANAGED;
      }
      kv_unlockDeviceRemoval();
    }
  }
  kv_putFile(file);
  return result;
}

// 1 when a file system is mounted on exactly this device number.
static int kv_isMountedDev(dev_t dev) {
  struct block_device* bdev = bdget(dev);
  if (!bdev) return 0;
  struct super_block* sb = get_super(bdev);
  bdput(bdev);
  if (!sb) return 0;
  drop_super(sb);
  return 1;
}

int kv_isMounted(kvat_device* cdev) {
  if (!cdev) return -1;
  if (kv_isMountedDev(MKDEV(cdev->hd_major, cdev->hd_minor))) return 1;

  const kvat_device_flags device_flags = kv_getFlags(cdev);
  if (device_flags.is_floppy && !device_flags.is_removable_device) {
    // The drive's format minors: first + 4 i.
    for (unsigned int i = 0; i <= 30; i++) {
      if (kv_isMountedDev(MKDEV(cdev->hd_major, cdev->hd_minor + 4 * i))) return 1;
    }
    return 0;
  }
  if (device_flags.may_have_partitions) {
    if (!cdev->disk) return -1;
    const int first = static_cast<int>(cdev->hd_minor);
    for (int m = first; m < first + static_cast<int>(cdev->hd_minors); m++) {
      if (kv_isMountedDev(MKDEV(cdev->hd_major, m))) return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------
// Requests

static int kv_copyWordOut(void __user* user, u32 word) {
  return copy_to_user(user, &word, sizeof(word)) != 0 ? -EFAULT : 0;
}

static int kv_ioctlCheckDevice(void __user* user) {
  int fd;
  if (copy_from_user(&fd, user, sizeof(fd)) != 0) return -EFAULT;
  const int device_class = kv_checkDevice(fd);
  if (device_class < 0) return -EINVAL;
  return kv_copyWordOut(user, static_cast<u32>(device_class));
}

// Hands the data copy back to the caller, then the argument record; frees the copy.
static int kv_finishBufferRequest(void __user* user, kvat_ioctl_buffer* buffer, void* copy) {
  const bool failed = kv_putKernelBuffer(copy, buffer) != 0 ||
                      copy_to_user(user, buffer, sizeof(*buffer)) != 0;
  kfree(copy);
  return failed ? -EFAULT : 0;
}

static int kv_ioctlDriverInfo(void __user* user) {
  kvat_ioctl_buffer buffer;
  if (copy_from_user(&buffer, user, sizeof(buffer)) != 0) return -EFAULT;
  if (buffer.size < sizeof(kvat_driver_info)) return -EINVAL;
  void* copy = kv_getKernelBuffer(&buffer);
  if (!copy) return -EFAULT;
  kv_getDriverInfo(static_cast<kvat_driver_info*>(copy));
  return kv_finishBufferRequest(user, &buffer, copy);
}

static int kv_ioctlCryptDeviceInfo(void __user* user) {
  kvat_ioctl_buffer buffer;
  if (copy_from_user(&buffer, user, sizeof(buffer)) != 0) return -EFAULT;
  if (buffer.size < sizeof(kvat_crypt_device_info)) return -EINVAL;
  void* copy = kv_getKernelBuffer(&buffer);
  if (!copy) return -EFAULT;
  buffer.arg1 = static_cast<u32>(kv_getCryptDeviceInfo(static_cast<int>(buffer.arg1),
                                                       static_cast<kvat_crypt_device_info*>(copy)));
  return kv_finishBufferRequest(user, &buffer, copy);
}

// Switches a disk's encryption off for every user of it: for the administrator only.
static int kv_ioctlDisableProtection(void __user* user) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  int fd;
  if (copy_from_user(&fd, user, sizeof(fd)) != 0) return -EFAULT;
  const int result = kv_disableProtection(fd);
  if (result == -EBUSY) return result;
  return result != 0 ? -EINVAL : 0;
}

static int kv_copyBufferIn(void __user* user, kvat_ioctl_buffer* buffer) {
  return copy_from_user(buffer, user, sizeof(*buffer)) != 0 ? -EFAULT : 0;
}

static int kv_ioctlCheckFileData(void __user* user) {
  kvat_ioctl_buffer buffer;
  if (kv_copyBufferIn(user, &buffer) != 0) return -EFAULT;
  void* copy = kv_getKernelBuffer(&buffer);
  if (!copy) return -EFAULT;
  const int result = kv_checkFileData(static_cast<int>(buffer.arg1), buffer.arg2, buffer.arg3,
                                      copy, buffer.size);
  kfree(copy);
  if (result < 0) return -EINVAL;
  buffer.arg2 = static_cast<u32>(result);
  return copy_to_user(user, &buffer, sizeof(buffer)) != 0 ? -EFAULT : 0;
}

// Exactly the 8 bytes of the value reach the caller, whatever else `size` says.
static int kv_ioctlSectorOffset(void __user* user) {
  kvat_ioctl_buffer buffer;
  if (kv_copyBufferIn(user, &buffer) != 0) return -EFAULT;
  if (buffer.size < sizeof(u64)) return -EINVAL;
  const u64 offset = kv_getSectorOffset(static_cast<int>(buffer.arg1));
  if (offset == 0) return -EINVAL;
  if (!access_ok(VERIFY_WRITE, buffer.data, sizeof(offset)) ||
      copy_to_user(buffer.data, &offset, sizeof(offset)) != 0) {
    return -EFAULT;
  }
  return 0;
}

static int kv_ioctlReadSector(void __user* user) {
  kvat_ioctl_buffer buffer;
  if (kv_copyBufferIn(user, &buffer) != 0) return -EFAULT;
  if (buffer.size < KVAT_SECTOR_SIZE) return -EINVAL;
  void* copy = kv_getKernelBuffer(&buffer);
  if (!copy) return -EFAULT;
  if (kv_getSectorData(static_cast<int>(buffer.arg1), buffer.arg2, copy) != 0) {
    kfree(copy);
    return -EINVAL;
  }
  buffer.size = KVAT_SECTOR_SIZE;
  return kv_finishBufferRequest(user, &buffer, copy);
}

static int kv_ioctlWriteSector(void __user* user) {
  kvat_ioctl_buffer buffer;
  if (kv_copyBufferIn(user, &buffer) != 0) return -EFAULT;
  if (buffer.size < KVAT_SECTOR_SIZE) return -EINVAL;
  void* copy = kv_getKernelBuffer(&buffer);
  if (!copy) return -EFAULT;
  const int result = kv_putSectorData(static_cast<int>(buffer.arg1), buffer.arg2, copy);
  kfree(copy);
  if (result != 0) return -EINVAL;
  return copy_to_user(user, &buffer, sizeof(buffer)) != 0 ? -EFAULT : 0;
}

static int kv_ioctlFileLocation(void __user* user, int kind) {
  kvat_ioctl_buffer buffer;
  if (kv_copyBufferIn(user, &buffer) != 0) return -EFAULT;
  return kv_updateKelvatraTable(static_cast<int>(buffer.arg1), kind, buffer.arg2, buffer.size,
                                buffer.arg3) != 0
             ? -EINVAL
             : 0;
}

static int kv_ioctlCryptDeviceState(void __user* user) {
  kvat_ioctl_buffer buffer;
  if (kv_copyBufferIn(user, &buffer) != 0) return -EFAULT;
  if (kv_modifyCryptDeviceState(static_cast<int>(buffer.arg1), buffer.arg2) != 0) return -EFAULT;
  return copy_to_user(user, &buffer, sizeof(buffer)) != 0 ? -EFAULT : 0;
}

// Requests that write past the encryption and the protection, move the protected
// ranges, change which files may change, or take disks over are the administrator's:
// the node's permissions alone would hand them to anyone who may open it.  So is the
// comparison of a file's sectors: the file the caller opened names only the file
// system, and the blocks compared may be anyone's, so that guesses grown a byte at a
// time would read files the caller may not.
static bool kv_isAdministratorRequest(unsigned int cmd) {
  switch (cmd) {
    case KVAT_IOC_SET_FILE_IMMUTABLE:
    case KVAT_IOC_CLEAR_FILE_IMMUTABLE:
    case KVAT_IOC_CHECK_FILE_DATA:
    case KVAT_IOC_WRITE_SECTOR:
    case KVAT_IOC_SET_CODE_FILE_LOCATION:
    case KVAT_IOC_SET_LOGO_FILE_LOCATION:
    case KVAT_IOC_SET_USER_FILE_LOCATION:
#if KVAT_DRIVER_VERSION_LOW >= 8
    case KVAT_IOC_RESCAN_DISKS:
#endif
      return true;
    default:
      return false;
  }
}

// The bytes of the caller's argument a request uses.  The request numbers carry the
// size of the 32-bit build's buffer record (20); the record as this build copies it is
// the native one.
static unsigned long kv_argumentSize(unsigned int cmd) {
  const unsigned long encoded = (cmd >> 16) & 0x3FFF;
  return encoded == KVAT_IOC_BUFFER_SIZE ? sizeof(kvat_ioctl_buffer) : encoded;
}

int kv_ioctl(struct inode* /*inode*/, struct file* /*file*/, unsigned int cmd, unsigned long arg) {
  if (((cmd >> 8) & 0xFF) != KVAT_IOC_TYPE || (cmd & 0xFF) > 0x40) return -ENOTTY;
  void __user* user = reinterpret_cast<void __user*>(arg);
  if ((cmd & 0xC0000000u) != 0 && !access_ok(VERIFY_WRITE, user, kv_argumentSize(cmd)))
    return -EFAULT;
  if (kv_isAdministratorRequest(cmd) && !capable(CAP_SYS_ADMIN)) return -EPERM;

  switch (cmd) {
    case KVAT_IOC_SET_FILE_IMMUTABLE:
      kv_fileImmutable(static_cast<int>(arg), 1);
      return 0;
    case KVAT_IOC_CLEAR_FILE_IMMUTABLE:
      kv_fileImmutable(static_cast<int>(arg), 0);
      return 0;
    case KVAT_IOC_CHECK_FILE_DATA:
      return kv_ioctlCheckFileData(user);
    case KVAT_IOC_GET_SECTOR_OFFSET:
      return kv_ioctlSectorOffset(user);
    case KVAT_IOC_READ_SECTOR:
      return kv_ioctlReadSector(user);
    case KVAT_IOC_WRITE_SECTOR:
      return kv_ioctlWriteSector(user);
    case KVAT_IOC_SET_CODE_FILE_LOCATION:
      return kv_ioctlFileLocation(user, 1);
    case KVAT_IOC_SET_LOGO_FILE_LOCATION:
      return kv_ioctlFileLocation(user, 2);
    case KVAT_IOC_SET_USER_FILE_LOCATION:
      return kv_ioctlFileLocation(user, 4);
    case KVAT_IOC_SET_CRYPT_DEVICE_STATE:
      return kv_ioctlCryptDeviceState(user);
    case KVAT_IOC_GET_DRIVER_STATUS:
      return kv_copyWordOut(user, kv_getDriverStatus());
    case KVAT_IOC_GET_INSTALL_DEVICE:
      return kv_copyWordOut(user, kv_getInstallDevice());
    case KVAT_IOC_CHECK_DEVICE:
      return kv_ioctlCheckDevice(user);
    case KVAT_IOC_GET_DRIVER_INFO:
      return kv_ioctlDriverInfo(user);
    case KVAT_IOC_GET_CRYPT_DEVICE_INFO:
      return kv_ioctlCryptDeviceInfo(user);
    case KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION:
      return kv_enableFloppyEncryption() < 0 ? -EINVAL : 0;
    case KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION:
      return kv_disableFloppyEncryption() < 0 ? -EINVAL : 0;
#if KVAT_DRIVER_VERSION_LOW >= 8
    // Version 0.6 and older have no rescan request.
    case KVAT_IOC_RESCAN_DISKS:
      return kv_rescanDisks() != 0 ? -EFAULT : 0;
#endif
    case KVAT_IOC_DISABLE_PROTECTION:
      return kv_ioctlDisableProtection(user);
    default:
      return -ENOTTY;
  }
}
