// The kernel's build constants.
#include "kernel_build.h"
