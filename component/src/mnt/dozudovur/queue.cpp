#include "dozudovur_internal.h"
