// The port record lives below the serial link, which opens a port from it; discovery fills it.
#pragma once
#include "platform/serinfo.h"
