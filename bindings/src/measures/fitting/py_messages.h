// Message table of the distribution-fit bindings. The kernels' texts live
// in core/src/measures/fitting/messages.h.
#pragma once

#include "measures/fitting/messages.h"
#include "utils/py_messages.h"
