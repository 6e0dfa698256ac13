// The page's HTTP library is loaded when the page is asked for, not when norq starts: a single
// box and a line without --http load no web or TLS library at all.
#pragma once
#include <string>

// Loads libmicrohttpd (once; later calls return the first answer). false with *error set to a
// message for the operator when it cannot be had; the page may not be started then.
bool LoadPageLibrary(std::string* error);
