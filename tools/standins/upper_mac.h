// Where the upper MAC's printing stand-ins write (default: standard output).
#pragma once

namespace standins {
extern void (*g_upperMacSink)(const char* line);
}
