// The kit's address record lives with the platform layer; this name stays for the ESP side.
#pragma once

#include "kit/platform/ipaddr.h"
