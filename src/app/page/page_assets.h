// The page's files, built into the program from src/app/page: nothing is served from the disk.
#pragma once
#include <string_view>

std::string_view PageHtml();
std::string_view PageCss();
std::string_view PageScript();
