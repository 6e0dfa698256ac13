// The sizes, rates and times a person reads on the console, the board and the summary.
#pragma once
#include <string>

// 1234 B, 12.1 KiB, 3.4 MiB.
std::string HumanBytes(double bytes);
// 0:05, 12:34: a time left.
std::string MinutesSeconds(double seconds);
