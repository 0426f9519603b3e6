// Request numbers of character-device ioctls: the encoding user space shares.
#pragma once

#include "abi/ioctl.h"
