// The exported VELTRA_ functions live here; none is offered yet.
#include "veltrane.h"
