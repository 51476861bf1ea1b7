#include "neb_os_adapter.h"
